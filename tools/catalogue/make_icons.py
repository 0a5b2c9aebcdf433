#!/usr/bin/env python3
"""Writes the SVG icons of resources/icons/: dark pictograms on a transparent ground.

Usage: make_icons.py [output folder]   (default: resources/icons beside this tree)

Angles are in degrees, 0 = front (up in the picture), positive to the listener's right.
Files shorter than their fixed or minimum size are padded with an XML comment.
"""
import math
import os
import sys

INK = "#1a1a1a"
MIN_BYTES = 804
EXACT_BYTES = {"icon-HIDIR.svg": 1896, "icon-tql3.svg": 4776}


def f1(v):
    s = "%.1f" % v
    return "0.0" if s == "-0.0" else s


def at(cx, cy, r, deg):
    a = math.radians(deg)
    return cx + r * math.sin(a), cy - r * math.cos(a)


def polar_path(gain, scale=40.0, cx=50.0, cy=50.0, rot=0.0, steps=96):
    """Closed outline of |gain(theta)| around (cx, cy), theta in radians from the front."""
    pts = []
    for i in range(steps):
        t = 2 * math.pi * i / steps
        r = abs(gain(t)) * scale
        pts.append(at(cx, cy, r, math.degrees(t) + rot))
    d = "M" + " L".join("%s %s" % (f1(x), f1(y)) for x, y in pts) + " Z"
    return '<path d="%s" fill="none" stroke="%s" stroke-width="3" stroke-linejoin="round"/>' % (d, INK)


def pattern(curves, dots=((0.0, 0.0, 5.0),), box=84.0):
    """Polar curves [(gain, rot_deg, x0, y0)] in unit coordinates, scaled and centred to fill box;
    dots are (x, y, radius) marks in the same unit coordinates (radius in picture units)."""
    steps = 96
    sets = []
    for gain, rot, x0, y0 in curves:
        pts = []
        for i in range(steps):
            t = 2 * math.pi * i / steps
            pts.append(at(x0, y0, abs(gain(t)), math.degrees(t) + rot))
        sets.append(pts)
    xs = [x for pts in sets for x, _ in pts] + [d[0] for d in dots]
    ys = [y for pts in sets for _, y in pts] + [d[1] for d in dots]
    k = box / max(max(xs) - min(xs), max(ys) - min(ys))
    ox = 50 - k * (max(xs) + min(xs)) / 2
    oy = 50 - k * (max(ys) + min(ys)) / 2
    out = []
    for pts in sets:
        d = "M" + " L".join("%s %s" % (f1(ox + k * x), f1(oy + k * y)) for x, y in pts) + " Z"
        out.append('<path d="%s" fill="none" stroke="%s" stroke-width="3" stroke-linejoin="round"/>' % (d, INK))
    for x, y, r in dots:
        out.append(disk(ox + k * x, oy + k * y, r))
    return out


def mono(gain):
    return pattern([(gain, 0, 0, 0)])


def disk(x, y, r, fill=INK):
    return '<circle cx="%s" cy="%s" r="%s" fill="%s"/>' % (f1(x), f1(y), f1(r), fill)


def ring(x, y, r, w=2.5):
    return '<circle cx="%s" cy="%s" r="%s" fill="none" stroke="%s" stroke-width="%s"/>' % (
        f1(x), f1(y), f1(r), INK, w)


def square(x, y, s, filled=True):
    if filled:
        return '<rect x="%s" y="%s" width="%s" height="%s" rx="1.5" fill="%s"/>' % (
            f1(x - s / 2), f1(y - s / 2), f1(s), f1(s), INK)
    return ('<rect x="%s" y="%s" width="%s" height="%s" rx="1.5" fill="none" stroke="%s" '
            'stroke-width="2"/>') % (f1(x - s / 2), f1(y - s / 2), f1(s), f1(s), INK)


def line(x1, y1, x2, y2, w=3):
    return '<line x1="%s" y1="%s" x2="%s" y2="%s" stroke="%s" stroke-width="%s" stroke-linecap="round"/>' % (
        f1(x1), f1(y1), f1(x2), f1(y2), INK, w)


def mic():
    return disk(50, 50, 5)


def lobe(power, deg):
    return lambda t: ((1 + math.cos(t - math.radians(deg))) / 2) ** power


def lobes(power, degs):
    return lambda t: max(lobe(power, d)(t) for d in degs)


def voices(degs):
    dots = [(0.0, 0.0, 5.0)] + [at(0, 0, 1.25, d) + (4.5,) for d in degs]
    return pattern([(lobes(3, degs), 0, 0, 0)], dots=dots)


def head():
    """Listener seen from above, nose to the front."""
    return ['<path d="M46 41 L50 34 L54 41 Z" fill="%s"/>' % INK, disk(50, 50, 10)]


def layout(middle, upper=(), lfe=0, bottom=(), top=False):
    out = [ring(50, 50, 40, 1.5)] + head()
    for d in middle:
        x, y = at(50, 50, 40, d)
        out.append(square(x, y, 9))
    for d in upper:
        x, y = at(50, 50, 25, d)
        out.append(square(x, y, 7, filled=False))
    for d in bottom:
        x, y = at(50, 50, 31, d)
        out.append(disk(x, y, 2.5))
    if top:
        out.append(ring(50, 50, 15, 2))
    for i in range(lfe):
        x = 10 + 80 * i if lfe > 1 else 10
        out.append('<rect x="%s" y="84" width="10" height="10" rx="5" fill="%s"/>' % (f1(x - 5), INK))
    return out


def sphere_points(n):
    """n directions spread evenly over the sphere (golden-angle spiral)."""
    pts = []
    for i in range(n):
        z = 1 - 2 * (i + 0.5) / n
        r = math.sqrt(1 - z * z)
        a = i * math.pi * (3 - math.sqrt(5))
        pts.append((r * math.cos(a), r * math.sin(a), z))
    return pts


def sphere(n, radius=38, dot=2.2, cx=50, cy=50):
    out = [ring(cx, cy, radius, 3)]
    for x, y, z in sphere_points(n):
        if y < 0:  # back half hidden
            continue
        out.append(disk(cx + radius * 0.86 * x, cy - radius * 0.86 * z, dot * (0.55 + 0.45 * y)))
    return out


def ambisonics(order):
    out = [ring(50, 50, 40, 1.5)]
    out.append(polar_path(lambda t: math.cos(order * t), scale=36))
    for i in range(order):
        out.append(disk(50 - (order - 1) * 5 + 10 * i, 94, 3))
    return out


def cube():
    out = []
    front = [(22, 34), (66, 34), (66, 78), (22, 78)]
    back = [(x + 14, y - 14) for x, y in front]
    for a, b in ((front, front), (back, back)):
        for i in range(4):
            out.append(line(*a[i], *a[(i + 1) % 4], w=2))
    for i in range(4):
        out.append(line(*front[i], *back[i], w=2))
    for x, y in front + back:
        out.append(disk(x, y, 5))
    return out


def orientation_base():
    return [ring(50, 40, 22, 4), line(50, 62, 50, 92, 5), line(38, 92, 62, 92, 4)]


def arrow(x1, y1, x2, y2):
    ang = math.atan2(y2 - y1, x2 - x1)
    p1 = (x2 - 9 * math.cos(ang - 0.45), y2 - 9 * math.sin(ang - 0.45))
    p2 = (x2 - 9 * math.cos(ang + 0.45), y2 - 9 * math.sin(ang + 0.45))
    return [line(x1, y1, x2, y2, 3),
            '<path d="M%s %s L%s %s L%s %s Z" fill="%s"/>' % (
                f1(x2), f1(y2), f1(p1[0]), f1(p1[1]), f1(p2[0]), f1(p2[1]), INK)]


def product():
    out = sphere(84, radius=30, dot=2.4, cx=50, cy=38)
    out += [line(50, 68, 50, 90, 6), '<rect x="34" y="88" width="32" height="6" rx="3" fill="%s"/>' % INK]
    return out


ICONS = {
    "icon-OMNI.svg": [ring(50, 50, 40, 3), mic()],
    "icon-CARDIOID.svg": mono(lobe(1, 0)),
    "icon-HYPERCARDIOID.svg": mono(lambda t: 0.25 + 0.75 * math.cos(t)),
    "icon-FIG8-0.svg": mono(math.cos),
    "icon-FIG8-90.svg": mono(math.sin),
    "icon-HIDIR.svg": mono(lobe(6, 0)),
    "icon-LOWNOISE.svg": pattern([(lambda t: 0.37 + 0.63 * math.cos(t), 0, 0, 0)], box=70)
    + ['<path d="M14 92 C20 88 26 88 32 92 S44 96 50 92 S62 88 68 92 S80 96 86 92" fill="none" '
       'stroke="%s" stroke-width="2.5" stroke-linecap="round"/>' % INK],
    "icon-VOICE1.svg": voices([0]),
    "icon-VOICE2.svg": voices([0, 180]),
    "icon-VOICE3.svg": voices([0, 120, 240]),
    "icon-VOICE4.svg": voices([0, 90, 180, 270]),
    "icon-VOICE6.svg": voices([0, 60, 120, 180, 240, 300]),
    "icon-XY.svg": pattern([(lobe(1, 0), -45, 0, 0), (lobe(1, 0), 45, 0, 0)]),
    "icon-BLUMLEIN.svg": pattern([(math.cos, -45, 0, 0), (math.cos, 45, 0, 0)]),
    "icon-ORTF.svg": pattern([(lobe(1, 0), -55, -0.3, 0), (lobe(1, 0), 55, 0.3, 0)],
                             dots=((-0.3, 0.0, 4.0), (0.3, 0.0, 4.0))),
    "icon-HRTF.svg": ['<ellipse cx="50" cy="52" rx="26" ry="32" fill="none" stroke="%s" stroke-width="4"/>' % INK,
                      '<ellipse cx="22" cy="52" rx="5" ry="10" fill="%s"/>' % INK,
                      '<ellipse cx="78" cy="52" rx="5" ry="10" fill="%s"/>' % INK,
                      '<path d="M46 20 L50 12 L54 20 Z" fill="%s"/>' % INK],
    "icon-FOA.svg": ambisonics(1),
    "icon-SOA.svg": ambisonics(2),
    "icon-TOA.svg": ambisonics(3),
    "icon-SURROUND5_0.svg": layout([0, -30, 30, -110, 110]),
    "icon-SURROUND5_1.svg": layout([0, -30, 30, -110, 110], lfe=1),
    "icon-SURROUND7_1.svg": layout([0, -30, 30, -90, 90, -135, 135], lfe=1),
    "icon-ATMOS7_1_2.svg": layout([0, -30, 30, -90, 90, -135, 135], upper=[-90, 90], lfe=1),
    "icon-ATMOS7_1_4.svg": layout([0, -30, 30, -90, 90, -135, 135], upper=[-45, 45, -135, 135], lfe=1),
    "icon-AURO9_1.svg": layout([0, -30, 30, -90, 90, -135, 135], upper=[-30, 30], lfe=1),
    "icon-AURO11_1.svg": layout([0, -30, 30, -90, 90, -135, 135], upper=[-30, 30, -135, 135], lfe=1),
    "icon-AURO13_1.svg": layout([0, -30, 30, -90, 90, -135, 135], upper=[0, -30, 30, -135, 135],
                                lfe=1, top=True),
    "icon-IMAX6.svg": layout([0, -30, 30, -150, 150], upper=[0]),
    "icon-IMAX12.svg": layout([0, -30, 30, -90, 90, -110, 110], upper=[0, -30, 30, -110, 110]),
    "icon-HAMASAKI22_2.svg": layout([0, -30, 30, -60, 60, -90, 90, -135, 135, 180],
                                    upper=[0, -45, 45, -90, 90, -135, 135, 180], lfe=2,
                                    bottom=[0, -45, 45], top=True),
    "icon-SPS8.svg": cube(),
    "icon-SPS32.svg": sphere(32, dot=3.2),
    "icon-RAW.svg": sphere(84, dot=2.6),
    "icon-tql3.svg": product(),
    "vertical.svg": orientation_base() + arrow(96, 40, 76, 40) + [disk(50, 40, 4)],
    "side-address.svg": orientation_base() + [ring(50, 40, 9, 3), disk(50, 40, 4)],
    "undefined.svg": orientation_base() + [
        '<path d="M43 34 C43 26 57 26 57 33 C57 38 50 39 50 45" fill="none" stroke="%s" '
        'stroke-width="4" stroke-linecap="round"/>' % INK, disk(50, 52, 2.8)],
}


def document(name, body):
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="100" height="100" '
            'viewBox="0 0 100 100">\n')
    text = head + "".join("  %s\n" % e for e in body)
    end = "</svg>\n"
    want = EXACT_BYTES.get(name, MIN_BYTES)
    pad = want - len(text) - len(end)
    if pad > 0:
        comment = "  <!-- " + name[:-4] + " "
        pad = max(pad, len(comment) + 4)
        comment += " " * (pad - len(comment) - 4) + "-->\n"
        text += comment
    text += end
    if name in EXACT_BYTES and len(text) != EXACT_BYTES[name]:
        raise ValueError("%s: %d bytes, %d wanted" % (name, len(text), EXACT_BYTES[name]))
    return text


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "resources", "icons")
    os.makedirs(out, exist_ok=True)
    for name, body in sorted(ICONS.items()):
        text = document(name, body)
        with open(os.path.join(out, name), "w", newline="\n") as f:
            f.write(text)
        print("%-24s %6d bytes" % (name, len(text)))


if __name__ == "__main__":
    main()
