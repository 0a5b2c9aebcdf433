#!/usr/bin/env python3
"""Writes resources/config-2.json, the beamformer catalogue, from the table below.

Usage: make_config.py [output path]   (default: resources/config-2.json beside this tree)

Beam notation: "S:k" is channel k of filter set S, followed by the beam's name in quotes
when it has one and by LFE for a low-frequency channel; "S:a to S:b, names empty" is the
run of unnamed channels a..b of S. Descriptions stand as written in the JSON text.
"""
import os
import re
import sys

BEAMFORMERS = [
    ('Long range', 'icon-HIDIR.svg',
     'Highly directional microphone pattern for use in noisy environments or at long range. If coloration of off-axis sound is not permissible, consider the \\"solo\\" pattern.',
     1, 'HIDIR:0, name empty'),
    ('Figure-of-eight front', 'icon-FIG8-0.svg',
     'Figure of eight, or bidirectional pattern usually used in pairs (see Blumlein setup). Since this pattern has zero side response, it can be used to suppress strong, interfering sources.',
     1, 'FIG8-0:0, name empty'),
    ('Figure-of-eight side', 'icon-FIG8-90.svg',
     'Figure of eight, or bidirectional pattern usually used in pairs (see Blumlein setup). Since this pattern has zero front and back response, it can be used to suppress strong, interfering sources.',
     1, 'FIG8-90:0, name empty'),
    ('Solo', 'icon-VOICE1.svg',
     'A good all-round pattern for recording a single voice or instrument. Similar to a cardioid, but narrower and hence with a longer reach.',
     1, 'VOICE0:0, name empty'),
    ('Duet', 'icon-VOICE2.svg',
     'A dual beam pattern for recording two voices or instruments, one in front of and one behind the microphone.',
     2, 'VOICE0:0 "Front"; VOICE180:0 "Back"'),
    ('Trio', 'icon-VOICE3.svg',
     'A triple beam pattern for recording three voices or instruments distributed evenly around the microphone, one being straight ahead.',
     3, 'VOICE120:0 "Left"; VOICE240:0 "Right"; VOICE0:0 "Front"'),
    ('Quartet', 'icon-VOICE4.svg',
     'A quadruple beam pattern for recording four voices or instruments distributed evenly around the microphone, one being straight ahead.',
     4, 'VOICE90:0 "Left"; VOICE270:0 "Right"; VOICE0:0 "Front"; VOICE180:0 "Back"'),
    ('Sextet', 'icon-VOICE6.svg',
     'A six-beam pattern for recording six voices or instruments distributed evenly around the microphone, one being straight ahead.',
     6, 'VOICE60:0 "Front left"; VOICE300:0 "Front right"; VOICE0:0 "Front"; VOICE120:0 "Rear left"; VOICE240:0 "Rear right"; VOICE180:0 "Back"'),
    ('Ultra sensitive', 'icon-LOWNOISE.svg',
     'A specialized beam pattern with ultra-low self noise for recording very quiet sounds. If coloration of off-axis sound is not permissible, consider the \\"solo\\" pattern. For optimal results, use the side-address orientation',
     1, 'LOWNOISE:0, name empty'),
    ('Hypercardioid', 'icon-HYPERCARDIOID.svg',
     'A classical beam pattern with longer reach than a cardioid, but with a strong rear lobe. For even longer reach, consider the \\"solo\\" or \\"long range\\" patterns.',
     1, 'HYPERCARDIOID:0, name empty'),
    ('ORTF close-spaced stereo', 'icon-ORTF.svg',
     'A popular stereo technique using two cardioid microphones placed 17 cm apart at an angle of 110 degrees. For mono compatibility, consider the XY setup. For 3D recording, consider the \\"KU100\\" pattern.',
     2, 'ORTF:0 to ORTF:1, names empty'),
    ('Cardioid', 'icon-CARDIOID.svg',
     'Cardioid, or unidirectional pattern. A good general-purpose pattern with zero rear response. For longer reach, consider the \\"solo\\" pattern. For improved wind-noise rejection and bass response, consider the \\"omnidirectional\\" pattern.',
     1, 'CARDIOID:0, name empty'),
    ('Omnidirectional', 'icon-OMNI.svg',
     'A pattern with flat and equal frequency response in all directions',
     1, 'OMNI:0, name empty'),
    ('X/Y Stereo', 'icon-XY.svg',
     'A popular stereo technique using two coincident cardioid microphones at 90 degrees angle.',
     2, 'XY:0 to XY:1, names empty'),
    ('Blumlein Stereo', 'icon-BLUMLEIN.svg',
     'A popular stereo technique using two figure-of-eight microphones at 90 degrees angle.',
     2, 'BLUMLEIN:0 to BLUMLEIN:1, names empty'),
    ('KU-100 dummy head', 'icon-HRTF.svg',
     'An accurate emulation of the KU-100 dummy head from Neumann. Inteded for playback over headphones.',
     2, 'HRTF:0 to HRTF:1, names empty'),
    ('Ambisonics 1st order', 'icon-FOA.svg',
     'AmbiX (4 channels)',
     4, 'TOA:0 to TOA:3, names empty'),
    ('Ambisonics 2nd order', 'icon-SOA.svg',
     'AmbiX (9 channels)',
     9, 'TOA:0 to TOA:8, names empty'),
    ('Ambisonics 3rd order', 'icon-TOA.svg',
     'AmbiX (16 channels)',
     16, 'TOA:0 to TOA:15, names empty'),
    ('Surround 5.0', 'icon-SURROUND5_0.svg',
     'Five full-bandwidth directional channels',
     5, 'SURROUND5_0:0 "Left"; SURROUND5_0:1 "Right"; SURROUND5_0:2 "Center"; SURROUND5_0:3 "Left surround"; SURROUND5_0:4 "Right surround"'),
    ('Surround 5.1', 'icon-SURROUND5_1.svg',
     'Five directional channels and one LFE channel attenuated by 10 dB.',
     6, 'SURROUND5_0:0 "Left"; SURROUND5_0:1 "Right"; SURROUND5_0:2 "Center"; OMNI:0 "LFE" LFE; SURROUND5_0:3 "Left surround"; SURROUND5_0:4 "Right surround"'),
    ('Surround 7.1', 'icon-SURROUND7_1.svg',
     'Seven full-bandwidth directional channels in the ITU standard channel order. The LFE channel is redundant and contains an omni signal below 120 Hz attenuated by 10 dB.',
     8, 'SURROUND7_0:0 "Left"; SURROUND7_0:1 "Right"; SURROUND7_0:2 "Center"; OMNI:0 "LFE" LFE; SURROUND7_0:3 "Left side"; SURROUND7_0:4 "Right side"; SURROUND7_0:5 "Left surround"; SURROUND7_0:6 "Right surround"'),
    ('Mach1', 'icon-SPS8.svg',
     'Mach1 (cube)',
     8, 'SPS8:0 to SPS8:7, names empty'),
    ('SPS32', 'icon-SPS32.svg',
     'Mach1 (cube)',
     32, 'SPS32:0 to SPS32:31, names empty'),
    ('Raw array input', 'icon-RAW.svg',
     'The 84-channel signal from the array, synchronized and calibrated. Temperature and orientation information is embedded in the signal.',
     0, 'none'),
    ('Atmos 7.1.2', 'icon-ATMOS7_1_2.svg',
     'Nine directional channels and an LFE channel attenuated by 10 dB.',
     10, 'ATMOS7_0_2:0 "Left"; ATMOS7_0_2:1 "Right"; ATMOS7_0_2:2 "Center"; OMNI:0 "LFE" LFE; ATMOS7_0_2:3 "Left side"; ATMOS7_0_2:4 "Right side"; ATMOS7_0_2:5 "Left surround"; ATMOS7_0_2:6 "Right surround"; ATMOS7_0_2:7 "High left"; ATMOS7_0_2:8 "High right"'),
    ('Atmos 7.1.4', 'icon-ATMOS7_1_4.svg',
     'Eleven directional channels and an LFE channel attenuated by 10 dB.',
     12, 'ATMOS7_0_4:0 "Left"; ATMOS7_0_4:1 "Right"; ATMOS7_0_4:2 "Center"; OMNI:0 "LFE" LFE; ATMOS7_0_4:3 "Left side"; ATMOS7_0_4:4 "Right side"; ATMOS7_0_4:5 "Left surround"; ATMOS7_0_4:6 "Right surround"; ATMOS7_0_4:7 "High left"; ATMOS7_0_4:8 "High right"; ATMOS7_0_4:9 "High left surround"; ATMOS7_0_4:10 "High right surround"'),
    ('Auro 9.1', 'icon-AURO9_1.svg',
     'Nine directional channels and an LFE channel attenuated by 10 dB.',
     10, 'AURO9_0:0 "Left"; AURO9_0:1 "Right"; AURO9_0:2 "Center"; OMNI:0 "LFE" LFE; AURO9_0:3 "Left side"; AURO9_0:4 "Right side"; AURO9_0:5 "Left surround"; AURO9_0:6 "Right surround"; AURO9_0:7 "High left"; AURO9_0:8 "High right"'),
    ('Auro 11.1', 'icon-AURO11_1.svg',
     'Eleven directional channels and an LFE channel attenuated by 10 dB.',
     12, 'AURO11_0:0 "Left"; AURO11_0:1 "Right"; AURO11_0:2 "Center"; OMNI:0 "LFE" LFE; AURO11_0:3 "Left side"; AURO11_0:4 "Right side"; AURO11_0:5 "Left surround"; AURO11_0:6 "Right surround"; AURO11_0:7 "High left"; AURO11_0:8 "High right"; AURO11_0:9 "High left surround"; AURO11_0:10 "High right surround"'),
    ('Auro 13.1', 'icon-AURO13_1.svg',
     'Thirteen directional channels and an LFE channel attenuated by 10 dB.',
     14, 'AURO13_0:0 "Left"; AURO13_0:1 "Right"; AURO13_0:2 "Center"; OMNI:0 "LFE" LFE; AURO13_0:3 "Left side"; AURO13_0:4 "Right side"; AURO13_0:5 "Left surround"; AURO13_0:6 "Right surround"; AURO13_0:7 "High left"; AURO13_0:8 "High right"; AURO13_0:9 "High center"; AURO13_0:10 "Top"; AURO13_0:11 "High left surround"; AURO13_0:12 "High right surround"'),
    ('IMAX 6', 'icon-IMAX6.svg',
     'Six full-bandwidth directional channels.',
     6, 'IMAX6:0 "Left"; IMAX6:1 "Right"; IMAX6:2 "Center"; IMAX6:3 "Over Center"; IMAX6:4 "Rear Left"; IMAX6:5 "Rear Right"'),
    ('IMAX 12', 'icon-IMAX12.svg',
     'Twelve full-bandwidth directional channels.',
     12, 'IMAX12:0 "Left"; IMAX12:1 "Right"; IMAX12:2 "Center"; IMAX12:3 "High center"; IMAX12:4 "Left surround"; IMAX12:5 "Right surround"; IMAX12:6 "Left side"; IMAX12:7 "Right side"; IMAX12:8 "High left"; IMAX12:9 "High right"; IMAX12:10 "High left surround"; IMAX12:11 "High right surround"'),
    ('Surround 22.2', 'icon-HAMASAKI22_2.svg',
     'Twenty-two directional channels and two LFE channels attenuated by 10 dB.',
     24, 'HAMASAKI22_0:0 "Left"; HAMASAKI22_0:1 "Right"; HAMASAKI22_0:2 "Center"; VOICE90:0 "LFE-1" LFE; HAMASAKI22_0:3 "Left Rear"; HAMASAKI22_0:4 "Right Rear"; HAMASAKI22_0:5 "Left Center"; HAMASAKI22_0:6 "Right Center"; HAMASAKI22_0:7 "Back"; VOICE270:0 "LFE-2" LFE; HAMASAKI22_0:8 "Left Side"; HAMASAKI22_0:9 "Right Side"; HAMASAKI22_0:10 "Above Left Front"; HAMASAKI22_0:11 "Above Right Front"; HAMASAKI22_0:12 "Above Front"; HAMASAKI22_0:13 "Above"; HAMASAKI22_0:14 "Above Rear Left"; HAMASAKI22_0:15 "Above Rear Right"; HAMASAKI22_0:16 "Left Above"; HAMASAKI22_0:17 "Right Above"; HAMASAKI22_0:18 "Above Rear"; HAMASAKI22_0:19 "Below front"; HAMASAKI22_0:20 "Below left"; HAMASAKI22_0:21 "Below right"'),
]

ORIENTATIONS = {
    "vertical": (3, "Vertical array, logo points towards source, source in array plane",
                 "vertical.svg", [[1, 0, 0], [0, 0, 1], [0, -1, 0]]),
    "side-address": (3, "Vertical array, logo towards source, source normal to array plane",
                     "side-address.svg", [[0, 1, 0], [0, 0, 1], [1, 0, 0]]),
    "undefined": (0, "Raw recording, orientation defined during decoding",
                  "undefined.svg", [[0, 0, 0], [0, 0, 0], [0, 0, 0]]),
}


def parse_beams(text):
    """Returns [(set, channel, name, lfe)] for one beam column."""
    if text == "none":
        return []
    m = re.fullmatch(r"(\S+):(\d+) to \1:(\d+), names empty", text)
    if m:
        return [(m[1], k, "", False) for k in range(int(m[2]), int(m[3]) + 1)]
    m = re.fullmatch(r"(\S+):(\d+), name empty", text)
    if m:
        return [(m[1], int(m[2]), "", False)]
    beams = []
    for part in text.split("; "):
        m = re.fullmatch(r'(\S+):(\d+) "([^"]*)"( LFE)?', part)
        if not m:
            raise ValueError("bad beam entry: " + part)
        beams.append((m[1], int(m[2]), m[3], bool(m[4])))
    return beams


def catalogue_text():
    out = []

    def line(level, text):
        out.append("  " * level + text)

    line(0, "{")
    line(1, '"productName": "qmx",')
    line(1, '"icon": "icon-tql3.svg",')
    line(1, '"nchin": 84,')
    line(1, '"beamformers":')
    line(1, "[")
    for i, (name, icon, desc, count, column) in enumerate(BEAMFORMERS):
        beams = parse_beams(column)
        assert len(beams) == count, name
        orientations = ["undefined"] if count == 0 else ["vertical", "side-address"]
        line(2, "{")
        line(3, '"name": "%s",' % name)
        line(3, '"icon": "%s",' % icon)
        line(3, '"desc": "%s",' % desc)
        line(3, '"orientations":')
        line(3, "[")
        for j, o in enumerate(orientations):
            rank, odesc, oicon, rot = ORIENTATIONS[o]
            line(4, "{")
            line(5, '"name": "%s",' % o)
            line(5, '"rank": %d,' % rank)
            line(5, '"desc": "%s",' % odesc)
            line(5, '"icon": "%s",' % oicon)
            line(5, '"rot": [%s],' % ", ".join("[%s]" % ", ".join(str(v) for v in row) for row in rot))
            line(5, '"beams":')
            line(5, "[")
            for k, (fset, channel, bname, lfe) in enumerate(beams):
                line(6, "{")
                line(7, '"filename": "%s-2-%s.wav",' % (fset, o))
                line(7, '"channel": %d,' % channel)
                line(7, '"name": "%s",' % bname)
                line(7, '"LFE": %s' % ("true" if lfe else "false"))
                line(6, "}," if k + 1 < len(beams) else "}")
            line(5, "]")
            line(4, "}," if j + 1 < len(orientations) else "}")
        line(3, "]")
        line(2, "}," if i + 1 < len(BEAMFORMERS) else "}")
    line(1, "]")
    line(0, "}")
    return "\n".join(out) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "resources", "config-2.json")
    text = catalogue_text()
    text.encode("ascii")
    with open(path, "w", newline="\n") as f:
        f.write(text)
    print("%s: %d bytes, %d lines" % (path, len(text), text.count("\n")))


if __name__ == "__main__":
    main()
