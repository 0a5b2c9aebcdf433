// Evaluation of designed filter sets against the array model: directivity, white-noise
// gain, pattern errors, nulls, on-axis response, energy centroid and the integrator
// classification, per beam and orientation, with the engine's integrator handling.
#include "tools/filtergen/Generator.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace dorvik::filtergen {

using namespace dorvik::array;

namespace {

constexpr double kOutputRate = 96000.0;  // rate of the engine's IIR cascade in the evaluation

double db(double x) { return 10.0 * std::log10(std::max(x, 1e-300)); }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

const std::vector<double>& gramAt(double f, double c)
{
    static std::mutex lock;
    static std::map<std::pair<double, double>, std::vector<double>> cache;
    std::lock_guard<std::mutex> l(lock);
    auto key = std::make_pair(f, c);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, diffuseGram(f, c)).first;
    return it->second;
}

// Capsule responses, cached per body direction, frequency and speed of sound.
std::array<cplx, kCapsules> field(const Vec3& body, double f, double c)
{
    static std::mutex lock;
    static std::map<std::array<double, 5>, std::array<cplx, kCapsules>> cache;
    const std::array<double, 5> key{body[0], body[1], body[2], f, c};
    {
        std::lock_guard<std::mutex> l(lock);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    auto r = capsuleResponses(body, f, c);
    std::lock_guard<std::mutex> l(lock);
    if (cache.size() > 400000) cache.clear();
    cache.emplace(key, r);
    return r;
}

std::string orientationName(Orientation o) { return o == Orientation::vertical ? "vertical" : "side-address"; }

}  // namespace

std::vector<double> evaluationFrequencies()
{
    return {250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12000};
}

BeamResponse::BeamResponse(const DesignedSet& s, int k, double c)
    : set(&s), beam(k), celsius(c)
{
    compact.assign(s.taps.begin() + static_cast<long>(k) * kCapsules * kTaps,
                   s.taps.begin() + static_cast<long>(k + 1) * kCapsules * kTaps);
    // Rate at which the engine reads the taps: rateScale * c(T) / (2 pi).
    const float rateScale = static_cast<float>(40202.0f * 6.283185307179586 / 346.12921142578125);
    rate = static_cast<double>(static_cast<float>(rateScale * static_cast<float>(speedOfSound(celsius)) / 6.2831853f));
    integrator = hasIntegrator(compact.data(), kCapsules, kTaps);
    if (integrator)
        for (int m = 0; m < kCapsules; ++m) removeIntegrator(&compact[static_cast<size_t>(m) * kTaps], kTaps, rate);
}

std::array<cplx, kCapsules> BeamResponse::weights(double f) const
{
    auto it = cache.find(f);
    if (it != cache.end()) return it->second;
    std::array<cplx, kCapsules> w{};
    const cplx step = std::polar(1.0, -2.0 * M_PI * f / rate);
    const cplx undelay = std::polar(1.0, 2.0 * M_PI * f * kCentre / rate);
    const cplx integ = integrator ? integratorResponse(f, kOutputRate) : cplx(1, 0);
    for (int m = 0; m < kCapsules; ++m) {
        cplx s(0, 0), e(1, 0);
        const float* t = &compact[static_cast<size_t>(m) * kTaps];
        for (int i = 0; i < kTaps; ++i) {
            s += static_cast<double>(t[i]) * e;
            e *= step;
        }
        w[m] = s * undelay * integ;
    }
    cache.emplace(f, w);
    return w;
}

cplx BeamResponse::response(const Vec3& world, double f) const
{
    const auto w = weights(f);
    const auto p = field(rotate(orientationRotation(set->orientation), world), f, speedOfSound(celsius));
    cplx y(0, 0);
    for (int m = 0; m < kCapsules; ++m) y += w[m] * p[m];
    return y;
}

double BeamResponse::diffusePower(double f) const
{
    const auto w = weights(f);
    const auto& G = gramAt(f, speedOfSound(celsius));
    double s = 0;
    for (int i = 0; i < kCapsules; ++i)
        for (int j = 0; j < kCapsules; ++j) s += G[i * kCapsules + j] * (std::conj(w[i]) * w[j]).real();
    return s / (4.0 * M_PI);
}

double BeamResponse::directivityDb(double f, const Vec3& world) const
{
    return db(std::norm(response(world, f)) / diffusePower(f));
}

double BeamResponse::directivityDb(double f) const { return directivityDb(f, set->beams[beam].look); }

double BeamResponse::wngDb(double f, const Vec3& world) const
{
    const auto w = weights(f);
    double n = 0;
    for (const auto& v : w) n += std::norm(v);
    return db(std::norm(response(world, f)) / n);
}

namespace {

struct Collector {
    const DesignedSet& d;
    std::vector<Check> out;
    void add(const std::string& beam, const std::string& figure, double value, double lo, double hi)
    {
        char lim[64];
        if (lo == -INFINITY) std::snprintf(lim, sizeof lim, "<= %.2f", hi);
        else if (hi == INFINITY) std::snprintf(lim, sizeof lim, ">= %.2f", lo);
        else std::snprintf(lim, sizeof lim, "%.2f .. %.2f", lo, hi);
        out.push_back({d.name, orientationName(d.orientation), beam, figure, value, lim, value >= lo && value <= hi && std::isfinite(value)});
    }
};

std::vector<double> band(double lo, double hi)
{
    std::vector<double> v;
    for (double f : evaluationFrequencies())
        if (f >= lo && f <= hi) v.push_back(f);
    return v;
}

// Angle of a direction rotated by deg about the vertical axis from look (horizontal plane).
Vec3 offAxis(const Vec3& look, double deg)
{
    const double az = std::atan2(look[1], look[0]) * 180.0 / M_PI;
    const double el = std::asin(std::clamp(look[2], -1.0, 1.0)) * 180.0 / M_PI;
    return directionFromAngles(az + deg, el);
}

double relDb(const BeamResponse& r, const Vec3& dir, const Vec3& ref, double f)
{
    return db(std::norm(r.response(dir, f)) / std::norm(r.response(ref, f)));
}

void patternChecks(Collector& c, const BeamResponse& r, const std::string& label, const std::string& kind)
{
    const Vec3 look = c.d.beams[r.beam].look;
    auto worst = [&](auto fn, const std::vector<double>& fs, bool maximum) {
        double v = maximum ? -INFINITY : INFINITY;
        for (double f : fs) v = maximum ? std::max(v, fn(f)) : std::min(v, fn(f));
        return v;
    };
    auto diRange = [&](const std::vector<double>& fs, double lo, double hi) {
        double mn = INFINITY, mx = -INFINITY;
        for (double f : fs) { const double v = r.directivityDb(f); mn = std::min(mn, v); mx = std::max(mx, v); }
        c.add(label, "DI min (dB)", mn, lo, hi);
        c.add(label, "DI max (dB)", mx, lo, hi);
    };
    const auto full = band(250, 12000);
    if (kind == "cardioid") {
        diRange(full, 4.77 - 0.3, 4.77 + 0.3);
        c.add(label, "at 90 deg, worst (dB)", worst([&](double f) { return std::abs(relDb(r, offAxis(look, 90), look, f) + 6.02); }, full, true), -INFINITY, 0.5);
        c.add(label, "at 180 deg, worst (dB)", worst([&](double f) { return relDb(r, offAxis(look, 180), look, f); }, full, true), -INFINITY, -25);
    } else if (kind == "hyper") {
        diRange(full, 6.02 - 0.3, 6.02 + 0.3);
        c.add(label, "null at 109.5 deg, worst (dB)", worst([&](double f) {
                  return std::max(relDb(r, offAxis(look, 109.47), look, f), relDb(r, offAxis(look, -109.47), look, f)); }, full, true), -INFINITY, -25);
    } else if (kind == "fig8") {
        diRange(full, 4.77 - 0.3, 4.77 + 0.3);
        const Vec3 up{0, 0, 1};
        c.add(label, "null at 90 deg, worst (dB)", worst([&](double f) {
                  return std::max({relDb(r, offAxis(look, 90), look, f), relDb(r, offAxis(look, -90), look, f), relDb(r, up, look, f)}); }, full, true), -INFINITY, -25);
    } else if (kind == "voice") {
        const auto vb = band(1000, 12000);
        diRange(vb, 7.0 - 0.5, 7.0 + 0.5);
        c.add(label, "at 90 deg, worst |dev from -12| (dB)", worst([&](double f) { return std::abs(relDb(r, offAxis(look, 90), look, f) + 12.04); }, vb, true), -INFINITY, 1.0);
        c.add(label, "at 180 deg, worst (dB)", worst([&](double f) { return relDb(r, offAxis(look, 180), look, f); }, vb, true), -INFINITY, -20);
    }
}

}  // namespace

std::vector<Check> evaluateSet(const DesignedSet& d)
{
    Collector c{d, {}};
    const int nb = static_cast<int>(d.beams.size());
    std::vector<BeamResponse> rs;
    for (int k = 0; k < nb; ++k) rs.emplace_back(d, k, 25.0);

    // Timing and integrator classification.
    int firstPeak = -1;
    for (int k = 0; k < nb; ++k) {
        const auto& r = rs[k];
        const std::string label = d.beams[k].label;
        std::vector<double> e(kTaps, 0.0);
        for (int m = 0; m < kCapsules; ++m)
            for (int t = 0; t < kTaps; ++t) e[t] += double(r.compact[m * kTaps + t]) * r.compact[m * kTaps + t];
        const int peak = static_cast<int>(std::max_element(e.begin(), e.end()) - e.begin());
        if (firstPeak < 0) firstPeak = peak;
        c.add(label, "peak tap", peak, firstPeak, firstPeak);
        double sc = 0, ss = 0, outer = 0, total = 0;
        for (int t = 0; t < kTaps; ++t) {
            sc += e[t] * std::cos(2 * M_PI * t / kTaps);
            ss += e[t] * std::sin(2 * M_PI * t / kTaps);
            total += e[t];
            if (t < 10 || t >= kTaps - 10) outer += e[t];
        }
        double centroid = std::atan2(ss, sc) / (2 * M_PI) * kTaps;
        if (centroid < 0) centroid += kTaps;
        c.add(label, "energy centroid (tap)", centroid, kCentre - 2, kCentre + 2);
        c.add(label, "outer 10+10 taps energy (dB)", db(outer / total), -INFINITY, -30);
        double ratio = 0;
        const float* stored = &d.taps[static_cast<size_t>(k) * kCapsules * kTaps];
        hasIntegrator(stored, kCapsules, kTaps, &ratio);
        if (d.beams[k].integrator) c.add(label, "integrator test E/R (passes)", ratio, -INFINITY, 0.7);
        else c.add(label, "integrator test E/R (fails)", ratio, 1.5, INFINITY);
    }

    const std::string& n = d.name;
    const auto full = band(250, 12000);
    if (n == "OMNI") {
        const auto& r = rs[0];
        double worst = 0;
        for (double f : full) worst = std::max(worst, std::abs(db(std::norm(r.response({1, 0, 0}, f)))));
        c.add("omni", "on axis, worst |dB|", worst, -INFINITY, 0.5);
        double spread = 0;
        const auto dirs = fibonacciGrid(60);
        for (double f : band(250, 8000)) {
            double mn = INFINITY, mx = -INFINITY;
            for (const auto& u : dirs) { const double v = db(std::norm(r.response(u, f))); mn = std::min(mn, v); mx = std::max(mx, v); }
            spread = std::max(spread, mx - mn);
        }
        c.add("omni", "spread over directions to 8 kHz (dB)", spread, -INFINITY, 1.0);
        c.add("omni", "WNG at 250 Hz (dB)", r.wngDb(250, {1, 0, 0}), 18.5, 20.0);
    } else if (n == "CARDIOID") patternChecks(c, rs[0], "cardioid", "cardioid");
    else if (n == "HYPERCARDIOID") patternChecks(c, rs[0], "hypercardioid", "hyper");
    else if (n == "FIG8-0" || n == "FIG8-90") patternChecks(c, rs[0], n, "fig8");
    else if (n.rfind("VOICE", 0) == 0) patternChecks(c, rs[0], n, "voice");
    else if (n == "HIDIR") {
        const auto& r = rs[0];
        double prev = -INFINITY, drop = 0, min1 = INFINITY, min4 = INFINITY, wng = INFINITY;
        for (double f : full) {
            const double di = r.directivityDb(f);
            drop = std::max(drop, prev - di);
            prev = std::max(prev, di);
            if (f >= 1000) min1 = std::min(min1, di);
            if (f >= 4000) min4 = std::min(min4, di);
            wng = std::min(wng, r.wngDb(f, {1, 0, 0}));
        }
        c.add("hidir", "DI from 1 kHz, min (dB)", min1, 10, INFINITY);
        c.add("hidir", "DI from 4 kHz, min (dB)", min4, 17, INFINITY);
        c.add("hidir", "DI fall below running max (dB)", drop, -INFINITY, 0.5);
        c.add("hidir", "WNG min (dB)", wng, -10, INFINITY);
    } else if (n == "LOWNOISE") {
        const auto& r = rs[0];
        double wng = INFINITY, axis = 0;
        for (double f : full) {
            wng = std::min(wng, r.wngDb(f, {1, 0, 0}));
            axis = std::max(axis, std::abs(db(std::norm(r.response({1, 0, 0}, f)))));
        }
        c.add("lownoise", "WNG min (dB)", wng, 19, INFINITY);
        c.add("lownoise", "on axis, worst |dB|", axis, -INFINITY, 0.5);
    } else if (n == "XY") {
        double worst = 0;
        for (double f : full)
            for (int k = 0; k < 2; ++k) worst = std::max(worst, std::abs(db(std::norm(rs[k].response({1, 0, 0}, f))) + 1.37));
        c.add("pair", "at 0 deg, worst |dev from -1.4| (dB)", worst, -INFINITY, 0.5);
    } else if (n == "BLUMLEIN") {
        double worst = -INFINITY;
        for (double f : full) {
            worst = std::max(worst, relDb(rs[1], directionFromAngles(45, 0), directionFromAngles(-45, 0), f));
            worst = std::max(worst, relDb(rs[0], directionFromAngles(-45, 0), directionFromAngles(45, 0), f));
        }
        c.add("pair", "opposite channel at +/-45, worst (dB)", worst, -INFINITY, -25);
    } else if (n == "ORTF") {
        double mn = INFINITY, mx = -INFINITY;
        const Vec3 src = directionFromAngles(30, 0);
        for (double f : band(250, 1250)) {
            const cplx l = rs[0].response(src, f), r = rs[1].response(src, f);
            const double tau = std::arg(l * std::conj(r)) / (2 * M_PI * f) * 1000.0;
            mn = std::min(mn, tau);
            mx = std::max(mx, tau);
        }
        c.add("pair", "delay at 30 deg, min (ms)", mn, 0.2456 - 0.02, 0.2456 + 0.02);
        c.add("pair", "delay at 30 deg, max (ms)", mx, 0.2456 - 0.02, 0.2456 + 0.02);
    } else if (n == "TOA") {
        const auto dirs = fibonacciGrid(80);
        // Common phase of the set (its delay relative to tap 99): that of W.
        std::map<double, cplx> ref;
        for (double f : full) {
            cplx s(0, 0);
            for (const auto& u : dirs) s += rs[0].response(u, f);
            ref[f] = s / std::abs(s);
        }
        for (int k = 0; k < nb; ++k) {
            const int order = static_cast<int>(std::sqrt(double(k)));
            const double f0 = order <= 1 ? 250 : order == 2 ? 1000 : 2000;
            double mag = 0, ph = 0;
            for (double f : band(f0, 12000))
                for (const auto& u : dirs) {
                    const cplx t = d.beams[k].pattern(u, f);
                    if (std::abs(t) < 0.5) continue;  // main lobes (SN3D peaks are 0.5 to 1)
                    const cplx y = rs[k].response(u, f) / ref[f];
                    mag = std::max(mag, std::abs(db(std::norm(y / t))));
                    ph = std::max(ph, std::abs(std::arg(y / t)) * 180.0 / M_PI);
                }
            c.add(d.beams[k].label, "pattern magnitude error (dB)", mag, -INFINITY, 0.5);
            c.add(d.beams[k].label, "pattern phase error (deg)", ph, -INFINITY, 5.0);
        }
        double err = 0;
        for (const auto& u : fibonacciGrid(40))
            for (double f : full) {
                const cplx w = rs[0].response(u, f);
                Vec3 v{(std::conj(w) * rs[3].response(u, f)).real(), (std::conj(w) * rs[1].response(u, f)).real(),
                       (std::conj(w) * rs[2].response(u, f)).real()};
                const double len = std::sqrt(dot(v, v));
                err = std::max(err, std::acos(std::clamp(dot(v, u) / len, -1.0, 1.0)) * 180.0 / M_PI);
            }
        c.add("first order", "direction error (deg)", err, -INFINITY, 3.0);
    } else if (n.find("SURROUND") == 0 || n.find("ATMOS") == 0 || n.find("AURO") == 0 || n.find("IMAX") == 0 || n.find("HAMASAKI") == 0) {
        const auto lb = band(630, 12000);
        // Loudest channel towards each loudspeaker.
        int wrong = 0;
        for (int k = 0; k < nb; ++k)
            for (double f : lb) {
                double best = -1;
                int arg = -1;
                for (int j = 0; j < nb; ++j) {
                    const double v = std::norm(rs[j].response(d.beams[k].look, f));
                    if (v > best) { best = v; arg = j; }
                }
                wrong += arg != k;
                if (arg != k && std::getenv("DORVIK_EVAL_VERBOSE"))
                    std::fprintf(stderr, "%s: source at %s, %g Hz: loudest %s (%.2f dB above)\n", d.name.c_str(),
                                 d.beams[k].label.c_str(), f, d.beams[arg].label.c_str(),
                                 db(best / std::norm(rs[k].response(d.beams[k].look, f))));
            }
        c.add("layout", "speaker directions with another channel loudest", wrong, 0, 0);
        // Summed energy over the covered directions.
        double elMin = 0, elMax = 0;
        for (const auto& b : d.beams) {
            const double el = std::asin(std::clamp(b.look[2], -1.0, 1.0)) * 180.0 / M_PI;
            elMin = std::min(elMin, el);
            elMax = std::max(elMax, el);
        }
        std::vector<Vec3> dirs;
        for (double el = elMin; el <= elMax + 1e-9; el += std::max(5.0, (elMax - elMin) / 4.0))
            for (int a = 0; a < 360; a += 15) dirs.push_back(directionFromAngles(a, el));
        double spread = 0;
        for (double f : lb) {
            double mn = INFINITY, mx = -INFINITY;
            for (const auto& u : dirs) {
                double e = 0;
                for (int j = 0; j < nb; ++j) e += std::norm(rs[j].response(u, f));
                mn = std::min(mn, db(e));
                mx = std::max(mx, db(e));
            }
            spread = std::max(spread, mx - mn);
        }
        c.add("layout", "summed energy spread (dB)", spread, -INFINITY, 3.0);
        // Left/right mirror.
        double mirror = 0;
        for (int k = 0; k < nb; ++k) {
            const Vec3 lk = d.beams[k].look;
            int m = -1;
            for (int j = 0; j < nb; ++j) {
                const Vec3 lj = d.beams[j].look;
                if (std::abs(lj[0] - lk[0]) < 1e-9 && std::abs(lj[1] + lk[1]) < 1e-9 && std::abs(lj[2] - lk[2]) < 1e-9) m = j;
            }
            if (m < 0) continue;
            for (double f : lb)
                for (const auto& u : dirs) {
                    const double a = db(std::norm(rs[k].response(u, f))), b = db(std::norm(rs[m].response({u[0], -u[1], u[2]}, f)));
                    if (std::max(a, b) > -10) mirror = std::max(mirror, std::abs(a - b));
                }
        }
        c.add("layout", "left/right mirror error (dB)", mirror, -INFINITY, 0.5);
    }
    return c.out;
}

std::vector<Check> evaluateTemperature(const DesignedSet& d)
{
    Collector c{d, {}};
    const int nb = static_cast<int>(d.beams.size());
    for (int k = 0; k < nb; ++k) {
        if (d.beams[k].method == Method::binaural) continue;
        const BeamResponse r25(d, k, 25.0), r5(d, k, 5.0), r35(d, k, 35.0);
        double worst = 0;
        for (double f : band(250, 12000)) {
            const double ref = r25.directivityDb(f);
            worst = std::max({worst, std::abs(r5.directivityDb(f) - ref), std::abs(r35.directivityDb(f) - ref)});
        }
        c.add(d.beams[k].label, "DI change at 5 / 35 C (dB)", worst, -INFINITY, 0.3);
    }
    return c.out;
}

DesignedSet fromWav(const std::string& bytes, const FilterSet& set, Orientation o)
{
    const size_t nb = set.beams.size();
    const size_t want = 58 + nb * kCapsules * kTaps * 4;
    if (bytes.size() != want || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error("not a filter file of set " + set.name);
    DesignedSet d;
    d.name = set.name;
    d.orientation = o;
    d.beams = set.beams;
    d.taps.resize(nb * kCapsules * kTaps);
    for (int t = 0; t < kTaps; ++t)
        for (size_t k = 0; k < nb; ++k)
            for (int m = 0; m < kCapsules; ++m) {
                float v;
                std::memcpy(&v, bytes.data() + 58 + ((t * nb + k) * kCapsules + m) * 4, 4);
                d.taps[(k * kCapsules + m) * kTaps + t] = v;
            }
    return d;
}

bool printEvaluation(const std::vector<DesignedSet>& sets)
{
    bool ok = true;
    int fails = 0, total = 0;
    std::printf("%-14s %-12s %-14s %-40s %10s  %-16s %s\n", "set", "orientation", "beam", "figure", "value", "accepted", "");
    // Sets are evaluated on a few threads and printed in order.
    std::vector<std::vector<Check>> all(sets.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < sets.size();) {
            all[i] = evaluateSet(sets[i]);
            if (sets[i].beams.size() <= 2) {
                auto t = evaluateTemperature(sets[i]);
                all[i].insert(all[i].end(), t.begin(), t.end());
            }
        }
    };
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (const auto& checks : all) {
        for (const auto& c : checks) {
            ++total;
            if (!c.pass) { ok = false; ++fails; }
            std::printf("%-14s %-12s %-14s %-40s %10.3f  %-16s %s\n", c.set.c_str(), c.orientation.c_str(), c.beam.c_str(),
                        c.figure.c_str(), c.value, c.limit.c_str(), c.pass ? "ok" : "FAIL");
        }
    }
    std::printf("%d figures, %d failed\n", total, fails);
    return ok;
}

}  // namespace dorvik::filtergen
