// Targets of the compiled-in filter sets (world frame: x front, y left, z up; azimuth
// counter-clockwise from the front, 90 = left).
#include "tools/filtergen/Generator.h"

#include <Eigen/Dense>

#include <cmath>

namespace dorvik::filtergen
{

using namespace dorvik::array;
namespace
{

double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Axisymmetric pattern sum a_n P_n(cos) about look.
Beam axisymmetric(std::string label, const Vec3& look, std::vector<double> a, bool integrator = true)
{
    Beam b;
    b.label = std::move(label);
    b.look = look;
    b.integrator = integrator;
    b.magnitudePasses = 8;
    b.pattern = [look, a](const Vec3& d, double) {
        const double x = dot(d, look);
        double p0 = 1, p1 = x, s = a[0];
        if (a.size() > 1)
            s += a[1] * x;
        for (size_t n = 1; n + 1 < a.size(); ++n)
        {
            const double p2 = ((2.0 * n + 1.0) * x * p1 - n * p0) / (n + 1.0);
            s += a[n + 1] * p2;
            p0 = p1;
            p1 = p2;
        }
        return cplx(s, 0);
    };
    return b;
}

const std::vector<double> kCardioid = {0.5, 0.5};
const std::vector<double> kHyper = {0.25, 0.75};
const std::vector<double> kFig8 = {0.0, 1.0};
const std::vector<double> kVoice = {1.0 / 3.0, 0.5, 1.0 / 6.0}; // ((1 + cos) / 2)^2

// Max-rE weighted axisymmetric beam of order N, normalised on axis.
std::vector<double> maxRe(int N)
{
    const double x = std::cos(137.9 * M_PI / 180.0 / (N + 1.51));
    std::vector<double> P(N + 1), a(N + 1);
    P[0] = 1;
    if (N >= 1)
        P[1] = x;
    for (int n = 1; n < N; ++n)
        P[n + 1] = ((2.0 * n + 1.0) * x * P[n] - n * P[n - 1]) / (n + 1.0);
    double s = 0;
    for (int n = 0; n <= N; ++n)
        s += (a[n] = (2.0 * n + 1.0) * P[n]);
    for (double& v : a)
        v /= s;
    return a;
}

// D = U V^T from the singular-value decomposition Y = U S V^T (L x K), keeping the
// singular values above 2 % of the largest (leaving out the weaker modes of the 22.2
// layout, between 2 and 5 %, makes its summed energy uneven by 2 dB).
std::vector<std::vector<double>> energyPreservingDecoder(const std::vector<std::vector<double>>& Y)
{
    const int L = static_cast<int>(Y.size()), K = static_cast<int>(Y[0].size());
    Eigen::MatrixXd M(L, K);
    for (int l = 0; l < L; ++l)
        for (int c = 0; c < K; ++c)
            M(l, c) = Y[l][c];
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(M, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const auto& s = svd.singularValues();
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(L, K);
    for (int i = 0; i < s.size(); ++i)
        if (s(i) > 0.02 * s(0))
            D += svd.matrixU().col(i) * svd.matrixV().col(i).transpose();
    std::vector<std::vector<double>> out(L, std::vector<double>(K));
    for (int l = 0; l < L; ++l)
        for (int c = 0; c < K; ++c)
            out[l][c] = D(l, c);
    return out;
}

FilterSet single(std::string name, Beam b)
{
    return FilterSet{std::move(name), {std::move(b)}};
}

struct Speaker
{
    double az, el;
};

// Energy-preserving Ambisonic decoder (max-rE) of order N for a loudspeaker layout, as L
// rows of ACN coefficients up to order N. Horizontal layouts use the sectoral harmonics
// only; layouts with height use 3D harmonics and the truncated singular-value form of the
// decoder. Rows are scaled so that the total energy of a plane wave averages 1 over the
// sphere (the horizontal plane for horizontal layouts).
std::vector<std::vector<double>> decoderRows(const std::vector<Speaker>& sp, bool horizontal, int N)
{
    const int L = static_cast<int>(sp.size());
    std::vector<int> comps;     // ACN indices used
    std::vector<double> weight; // max-rE weight of each component
    if (horizontal)
    {
        for (int n = 0; n <= N; ++n)
        {
            const double a = std::cos(n * M_PI / (2.0 * N + 2.0));
            if (n == 0)
            {
                comps.push_back(0);
                weight.push_back(a);
                continue;
            }
            comps.push_back(n * n); // m = -n
            weight.push_back(a);
            comps.push_back(n * n + 2 * n); // m = +n
            weight.push_back(a);
        }
    }
    else
    {
        const double x = std::cos(137.9 * M_PI / 180.0 / (N + 1.51));
        std::vector<double> P(N + 1, 0.0);
        P[0] = 1;
        if (N >= 1)
            P[1] = x;
        for (int n = 1; n < N; ++n)
            P[n + 1] = ((2.0 * n + 1.0) * x * P[n] - n * P[n - 1]) / (n + 1.0);
        for (int n = 0; n <= N; ++n)
            for (int m = -n; m <= n; ++m)
            {
                comps.push_back(n * n + n + m);
                weight.push_back(P[n]);
            }
    }
    const int K = static_cast<int>(comps.size());
    // Y: L x K at the speakers; decoder D = V U^T from the SVD of Y (energy preserving).
    std::vector<std::vector<double>> Y(L, std::vector<double>(K));
    for (int l = 0; l < L; ++l)
    {
        auto y = realSphericalHarmonics(N, directionFromAngles(sp[l].az, sp[l].el));
        for (int c = 0; c < K; ++c)
            Y[l][c] = y[comps[c]];
    }
    auto D = energyPreservingDecoder(Y); // L x K
    std::vector<std::vector<double>> rows(L, std::vector<double>((N + 1) * (N + 1), 0.0));
    for (int l = 0; l < L; ++l)
        for (int c = 0; c < K; ++c)
            rows[l][comps[c]] = D[l][c] * weight[c];
    double e = 0;
    std::vector<Vec3> dirs = horizontal ? std::vector<Vec3>{} : fibonacciGrid(400);
    if (horizontal)
        for (int i = 0; i < 72; ++i)
            dirs.push_back(directionFromAngles(i * 5.0, 0));
    for (const auto& d : dirs)
    {
        auto y = realSphericalHarmonics(N, d);
        for (int l = 0; l < L; ++l)
        {
            double s = 0;
            for (size_t c = 0; c < y.size(); ++c)
                s += rows[l][c] * y[c];
            e += s * s;
        }
    }
    const double g = 1.0 / std::sqrt(e / dirs.size());
    for (auto& r : rows)
        for (auto& v : r)
            v *= g;
    return rows;
}

// A lower decoder order for the frequencies below belowHz, where the array cannot render
// the higher orders without boosting their noise beyond the order cap (their loss would
// widen the beams until a neighbour outweighs the facing channel): the two decoders are
// crossfaded over the octaves below belowHz (half an octave unless stated; a whole octave
// where the directivity changes so much that a narrower fade would make it follow the speed
// of sound by more than 0.3 dB).
// boostRow, if set, is raised by boostDb in the lower decoder: at first order the 5.0 decoder's
// C row is otherwise weaker on axis than L and R, which the fade carries up to 560 Hz.
struct LowerOrder
{
    int order;
    double belowHz;
    double octaves = 0.5;
    int boostRow = -1;
    double boostDb = 0;
};

// Decoder of a loudspeaker layout: 2D order (L - 1) / 2 for horizontal layouts, 3D order
// order3d for layouts with height, with lower orders below the frequencies given (highest
// frequency first).
FilterSet layout(std::string name, const std::vector<Speaker>& sp, int order3d, std::vector<LowerOrder> lower = {},
                 double orderCapDb = 0)
{
    bool horizontal = true;
    for (const auto& s : sp)
        horizontal &= s.el == 0;
    const int L = static_cast<int>(sp.size());
    const int N = horizontal ? (L - 1) / 2 : order3d;
    struct Stage
    {
        double fromHz, octaves;
        std::vector<std::vector<double>> rows;
    };
    std::vector<Stage> stages{{0.0, 0.5, decoderRows(sp, horizontal, N)}};
    for (const auto& lo : lower)
    {
        stages.back().fromHz = lo.belowHz;
        stages.back().octaves = lo.octaves;
        stages.push_back({0.0, 0.5, decoderRows(sp, horizontal, lo.order)});
        if (lo.boostRow >= 0)
            for (auto& v : stages.back().rows[lo.boostRow])
                v *= std::pow(10.0, lo.boostDb / 20.0);
    }
    FilterSet set{std::move(name), {}};
    for (int l = 0; l < L; ++l)
    {
        Beam b;
        b.label = std::to_string(static_cast<int>(sp[l].az)) + "/" + std::to_string(static_cast<int>(sp[l].el));
        b.look = directionFromAngles(sp[l].az, sp[l].el);
        b.integrator = true;
        b.normaliseOnAxis = false;
        b.orderCapDb = 34.0;
        std::vector<double> from, width;
        for (const auto& st : stages)
        {
            from.push_back(st.fromHz);
            width.push_back(st.octaves);
            const auto coef = st.rows[l];
            b.mixParts.push_back([coef, N](const Vec3& d, double) {
                auto y = realSphericalHarmonics(N, d);
                double s = 0;
                for (size_t c = 0; c < coef.size(); ++c)
                    s += coef[c] * y[c];
                return cplx(s, 0);
            });
        }
        // Share of each stage: 1 above its frequency, faded in over its octaves below.
        b.mixWeights = [from, width](double f) {
            std::vector<double> w(from.size(), 0.0);
            double rest = 1;
            for (size_t i = 0; i < from.size() && rest > 0; ++i)
            {
                double a = 1;
                const double lo = from[i] / std::exp2(width[i]);
                if (f < lo)
                    a = 0;
                else if (f < from[i])
                    a = 0.5 - 0.5 * std::cos(M_PI * std::log2(f / lo) / width[i]);
                w[i] = rest * a;
                rest -= w[i];
            }
            return w;
        };
        // The higher orders are used only where they are faded in: let them have their gain.
        if (stages.size() > 1)
            b.orderCapDb = 45.0;
        if (orderCapDb > 0)
            b.orderCapDb = orderCapDb;
        b.pattern = [parts = b.mixParts, mix = b.mixWeights](const Vec3& d, double f) {
            const auto w = mix(f);
            cplx s(0, 0);
            for (size_t i = 0; i < parts.size(); ++i)
                if (w[i] != 0)
                    s += w[i] * parts[i](d, f);
            return s;
        };
        set.beams.push_back(std::move(b));
    }
    return set;
}

} // namespace

std::vector<FilterSet> filterSets(const std::string& /*sofaPath*/)
{
    const Vec3 front = directionFromAngles(0, 0);
    std::vector<FilterSet> sets;

    // Loudspeaker angles (azimuth, elevation), in the catalogue's beam order.
    const std::vector<Speaker> s50 = {{30, 0}, {-30, 0}, {0, 0}, {110, 0}, {-110, 0}};
    const std::vector<Speaker> s70 = {{30, 0}, {-30, 0}, {0, 0}, {90, 0}, {-90, 0}, {150, 0}, {-150, 0}};
    auto plus = [](std::vector<Speaker> a, const std::vector<Speaker>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    sets.push_back(layout("ATMOS7_0_2", plus(s70, {{90, 45}, {-90, 45}}), 2));
    sets.push_back(layout("ATMOS7_0_4", plus(s70, {{45, 45}, {-45, 45}, {135, 45}, {-135, 45}}), 2));
    sets.push_back(layout("AURO11_0", plus(s70, {{30, 30}, {-30, 30}, {110, 30}, {-110, 30}}), 2));
    sets.push_back(
        layout("AURO13_0", plus(s70, {{30, 30}, {-30, 30}, {0, 30}, {0, 90}, {110, 30}, {-110, 30}}), 2, {{1, 560}}));
    sets.push_back(layout("AURO9_0", plus(s70, {{30, 30}, {-30, 30}}), 2));
    {
        FilterSet s{"BLUMLEIN",
                    {axisymmetric("left", directionFromAngles(45, 0), kFig8),
                     axisymmetric("right", directionFromAngles(-45, 0), kFig8)}};
        sets.push_back(s);
    }
    sets.push_back(single("CARDIOID", axisymmetric("cardioid", front, kCardioid)));
    sets.push_back(single("FIG8-0", axisymmetric("fig8-0", front, kFig8)));
    sets.push_back(single("FIG8-90", axisymmetric("fig8-90", directionFromAngles(90, 0), kFig8)));
    sets.push_back(layout("HAMASAKI22_0",
                          {{60, 0},  {-60, 0},  {0, 0},    {135, 0},  {-135, 0}, {30, 0},   {-30, 0},  {180, 0},
                           {90, 0},  {-90, 0},  {45, 30},  {-45, 30}, {0, 30},   {0, 90},   {135, 30}, {-135, 30},
                           {90, 30}, {-90, 30}, {180, 30}, {0, -30},  {45, -30}, {-45, -30}},
                          3, {{2, 1600, 1.25}, {1, 560}}));
    {
        Beam b = axisymmetric("hidir", front, kHyper);
        b.method = Method::maxDirectivity;
        b.firstOrderBelowHz = 200; // a gentle DI rise: the engine stretches the taps with the speed of sound
        b.maxDirectivityAboveHz = 1000;
        sets.push_back(single("HIDIR", b));
    }
    {
        FilterSet s{"HRTF", {}};
        for (int ear = 0; ear < 2; ++ear)
        {
            Beam b;
            b.label = ear == 0 ? "left ear" : "right ear";
            b.method = Method::binaural;
            b.ear = ear;
            b.look = directionFromAngles(ear == 0 ? 90 : -90, 0);
            b.normaliseOnAxis = false;
            s.beams.push_back(b);
        }
        sets.push_back(s);
    }
    sets.push_back(single("HYPERCARDIOID", axisymmetric("hypercardioid", front, kHyper)));
    sets.push_back(layout("IMAX12",
                          {{30, 0},
                           {-30, 0},
                           {0, 0},
                           {0, 30},
                           {135, 0},
                           {-135, 0},
                           {90, 0},
                           {-90, 0},
                           {30, 30},
                           {-30, 30},
                           {135, 30},
                           {-135, 30}},
                          2));
    sets.push_back(layout("IMAX6", {{30, 0}, {-30, 0}, {0, 0}, {0, 30}, {150, 0}, {-150, 0}}, 1));
    {
        Beam b = axisymmetric("lownoise", front, {1.0}, false);
        b.method = Method::maxWhiteNoiseGain;
        sets.push_back(single("LOWNOISE", b));
    }
    sets.push_back(single("OMNI", axisymmetric("omni", front, {1.0}, false)));
    {
        // Cardioids at +/-55 degrees, 17 cm apart on the left-right axis; the spacing
        // delay is faded out between 1.5 and 3 kHz, where the array cannot render it.
        FilterSet s{"ORTF", {}};
        for (int side = 0; side < 2; ++side)
        {
            const double sign = side == 0 ? 1.0 : -1.0;
            Beam b = axisymmetric(side == 0 ? "left" : "right", directionFromAngles(55 * sign, 0), kCardioid);
            auto card = b.pattern;
            b.orderCapDb = 50.0; // the spacing delay is a second-order term at low frequencies
            b.frequencyDependent = true;
            b.horizontalCompensation = true;
            b.pattern = [card, sign](const Vec3& d, double f) {
                double fade = f <= 1500 ? 1.0 : f >= 3000 ? 0.0 : 0.5 + 0.5 * std::cos(M_PI * (f - 1500) / 1500);
                const double tau = fade * sign * 0.085 * d[1] / kDesignSpeed;
                return card(d, f) * std::polar(1.0, 2.0 * M_PI * f * tau);
            };
            s.beams.push_back(b);
        }
        sets.push_back(s);
    }
    {
        FilterSet s{"SPS32", {}};
        auto dirs = optimiseCapsuleLayout(32, 3000);
        for (int i = 0; i < 32; ++i)
            s.beams.push_back(axisymmetric("sps" + std::to_string(i), dirs[i], maxRe(3)));
        sets.push_back(s);
    }
    {
        FilterSet s{"SPS8", {}};
        const double e = std::atan(1.0 / std::sqrt(2.0)) * 180.0 / M_PI;
        const double az[4] = {45, -45, 135, -135};
        for (int up = 0; up < 2; ++up)
            for (double a : az)
                s.beams.push_back(axisymmetric("sps8", directionFromAngles(a, up == 0 ? e : -e), kCardioid));
        sets.push_back(s);
    }
    sets.push_back(layout("SURROUND5_0", s50, 0, {{1, 560, 0.5, 2, 1.5}}));
    sets.push_back(layout("SURROUND7_0", s70, 0, {{2, 1600, 1.0}, {1, 560}}));
    {
        FilterSet s{"TOA", {}};
        for (int c = 0; c < 16; ++c)
        {
            const int n = static_cast<int>(std::sqrt(static_cast<double>(c)));
            Beam b;
            b.label = "ACN" + std::to_string(c);
            b.integrator = n == 1;
            b.normaliseOnAxis = false;
            b.maxOrder = 3;
            b.orderCapDb = 50.0;
            // Order 2 from 1 kHz, order 3 from 2 kHz. The order-2 onset is gentler, so that 199
            // taps follow it without ripple, and reaches full strength at 1.1 kHz (0.3 dB
            // short at 1 kHz).
            b.orderFromHz[2] = 1100.0;
            b.orderOnsetPoles[2] = 6;
            b.orderFromHz[3] = 2000.0;
            b.look = front;
            b.pattern = [c, n](const Vec3& d, double) {
                auto y = realSphericalHarmonics(n, d);
                return cplx(y[c] * std::sqrt(4.0 * M_PI / (2.0 * n + 1.0)), 0);
            };
            s.beams.push_back(b);
        }
        sets.push_back(s);
    }
    const int voices[8] = {0, 120, 180, 240, 270, 300, 60, 90};
    const char* voiceNames[8] = {"VOICE0",   "VOICE120", "VOICE180", "VOICE240",
                                 "VOICE270", "VOICE300", "VOICE60",  "VOICE90"};
    for (int i = 0; i < 8; ++i)
    {
        Beam b = axisymmetric(voiceNames[i], directionFromAngles(voices[i], 0), kVoice);
        b.orderCapDb = 32.0; // second order from 1 kHz
        sets.push_back(single(voiceNames[i], b));
    }
    sets.push_back(FilterSet{"XY",
                             {axisymmetric("left", directionFromAngles(45, 0), kCardioid),
                              axisymmetric("right", directionFromAngles(-45, 0), kCardioid)}});
    return sets;
}

} // namespace dorvik::filtergen
