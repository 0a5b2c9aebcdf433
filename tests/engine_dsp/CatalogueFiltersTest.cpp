// The compiled-in filter sets as the Output stage loads them, evaluated against the
// array model's capsule responses: directivity and nulls of the single patterns, and a
// usable filter table for every beamformer and orientation.
#include <gtest/gtest.h>

#include <cmath>

#include "data/catalogue/ConfigFile.h"
#include "engine/dsp/OutputFilter.h"
#include "sim/array/ArrayModel.h"

using namespace dorvik;
namespace arr = dorvik::array;

namespace
{

struct Loaded
{
    float temperature = 25;
    std::shared_ptr<MetaFilterIn> in;
    std::unique_ptr<MicFilterOut> f;
    arr::Mat3 rot{};
};

std::unique_ptr<Loaded> load(ConfigFile& cat, int b, int o)
{
    auto l = std::make_unique<Loaded>();
    l->in = std::make_shared<MetaFilterIn>(96000.0f, 1045, 4, 84, &l->temperature, &cat);
    l->f = std::make_unique<MicFilterOut>(l->in);
    // With a low cut the integrator section moves from the taps into the cascade.
    l->f->setup(b, o, 20, 0, 0, 0, 0, 1, 1);
    float r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    cat.getRot(b, o, r);
    for (int i = 0; i < 9; ++i)
        l->rot[size_t(i / 3)][size_t(i % 3)] = r[i];
    return l;
}

// Response of a beam's cascade at f, without its low cut: the integrator section
// restored by the IIR stage, or 1.
std::complex<double> restored(const Loaded& l, int beam, double f)
{
    const std::complex<double> zi = std::polar(1.0, -2 * M_PI * f / 96000);
    std::complex<double> h = 1;
    for (const IirSection& s : l.f->cascades()[size_t(beam)].sections)
        h *= (s.b[0] + s.b[1] * zi + s.b[2] * zi * zi) / (1.0 + s.a[1] * zi + s.a[2] * zi * zi);
    return h / designOutputFilter(20, 0, 0, false, 0, 96000).evaluate(1.0 / zi);
}

// Beam response to a plane wave from a world direction at bin k of the table, with the
// integrator section that the cascade restores.
std::complex<double> beamResponse(const Loaded& l, int beam, int k, const arr::Vec3& world)
{
    const int nfft = l.in->getNfft(), lanes = l.in->getInput()->getLanes();
    const double f = double(k) * 96000.0 / nfft;
    const auto p = arr::capsuleResponses(arr::rotate(l.rot, world), f);
    const float* e = l.f->matrix().filterEntry(beam, k);
    std::complex<double> s = 0;
    for (int c = 0; c < 84; ++c)
        s += std::complex<double>(e[c], e[lanes + c]) * p[size_t(c)];
    return s * double(nfft) * restored(l, beam, f);
}

std::vector<arr::Vec3> sphere(int n)
{
    std::vector<arr::Vec3> d;
    const double g = M_PI * (3 - std::sqrt(5.0));
    for (int i = 0; i < n; ++i)
    {
        double z = 1 - (i + 0.5) * 2 / n, r = std::sqrt(1 - z * z);
        d.push_back({r * std::cos(g * i), r * std::sin(g * i), z});
    }
    return d;
}

arr::Vec3 azimuth(double deg)
{
    return arr::directionFromAngles(deg, 0);
}

double db(double v)
{
    return 10 * std::log10(v);
}

} // namespace

// The acceptance figures of the filter sets, through the engine's table.
TEST(CatalogueFilters, SinglePatternsMeetTheirFigures)
{
    ConfigFile* cat = ConfigFile::getInstance();
    ASSERT_NE(cat, nullptr);
    struct Pattern
    {
        const char* name;
        double di;
        double nullDeg;
        double at90;
    };
    const std::vector<arr::Vec3> dirs = sphere(240);
    for (Pattern p : {Pattern{"Cardioid", 4.77, 180, -6.0}, Pattern{"Hypercardioid", 6.02, 109.5, NAN},
                      Pattern{"Figure-of-eight front", 4.77, 90, NAN}})
    {
        const int b = cat->beamformerIndex(p.name);
        ASSERT_GE(b, 0) << p.name;
        for (int o = 0; o < cat->numOrientations(b); ++o)
        {
            auto l = load(*cat, b, o);
            for (int k : {4, 8, 24, 64, 192})
            { // 250 Hz to 12 kHz
                const double front = std::norm(beamResponse(*l, 0, k, azimuth(0)));
                double mean = 0;
                for (const arr::Vec3& d : dirs)
                    mean += std::norm(beamResponse(*l, 0, k, d));
                mean /= double(dirs.size());
                const double hz = k * 62.5;
                EXPECT_NEAR(db(front / mean), p.di, 0.3) << p.name << " o" << o << " " << hz << " Hz";
                EXPECT_LE(db(std::norm(beamResponse(*l, 0, k, azimuth(p.nullDeg))) / front), -25.0)
                    << p.name << " o" << o << " " << hz << " Hz";
                if (!std::isnan(p.at90))
                {
                    EXPECT_NEAR(db(std::norm(beamResponse(*l, 0, k, azimuth(90))) / front), p.at90, 0.5)
                        << p.name << " o" << o << " " << hz << " Hz";
                }
            }
        }
    }
}

// The engine's table renders what the taps of the filter set render at their own rate.
TEST(CatalogueFilters, TableFollowsTheTaps)
{
    ConfigFile* cat = ConfigFile::getInstance();
    ASSERT_NE(cat, nullptr);
    for (const char* name : {"Cardioid", "Hypercardioid", "Figure-of-eight front", "Solo", "Omnidirectional"})
    {
        const int b = cat->beamformerIndex(name);
        ASSERT_GE(b, 0) << name;
        auto l = load(*cat, b, 0);
        int taps = 0, caps = 0, beams = 0;
        float rs = 0;
        cat->filterInfo(b, 0, &taps, &caps, &beams, &rs);
        std::vector<float> co(size_t(taps) * size_t(beams) * size_t(caps));
        cat->loadFilters(b, 0, co.data());
        for (int k :
             {16, 64, 192}) // from 1 kHz: below, the cascade's exact integrator replaces the taps' approximation
            for (double az : {0.0, 90.0, 180.0})
            {
                const double f = k * 62.5;
                const auto p = arr::capsuleResponses(arr::rotate(l->rot, azimuth(az)), f);
                std::complex<double> want = 0;
                for (int c = 0; c < caps; ++c)
                {
                    std::complex<double> h = 0;
                    for (int t = 0; t < taps; ++t)
                        h += double(co[(size_t(t) * size_t(beams)) * size_t(caps) + size_t(c)]) *
                             std::polar(1.0, -2 * M_PI * f * t / arr::kDesignRate);
                    want += h * p[size_t(c)];
                }
                const double got = std::abs(beamResponse(*l, 0, k, azimuth(az))), ref = std::abs(want);
                const double front = std::abs(beamResponse(*l, 0, k, azimuth(0)));
                // Within 0.25 dB where the reference is less than 25 dB below the front; elsewhere at
                // least 20 dB below the front.
                if (ref > 0.056 * front)
                    EXPECT_NEAR(20 * std::log10(got / ref), 0.0, 0.25) << name << " " << f << " Hz " << az;
                else
                    EXPECT_LT(got, 0.1 * front) << name << " " << f << " Hz " << az;
            }
    }
}

TEST(CatalogueFilters, EveryBeamformerLoads)
{
    ConfigFile* cat = ConfigFile::getInstance();
    ASSERT_NE(cat, nullptr);
    for (int b = 0; b < cat->numBeamformers(); ++b)
        for (int o = 0; o < cat->numOrientations(b); ++o)
        {
            std::unique_ptr<Loaded> l;
            ASSERT_NO_THROW(l = load(*cat, b, o)) << cat->beamformerName(b);
            if (l->f->isRaw())
                continue;
            // Every beam has a finite, non-zero response on axis somewhere in the band.
            for (int beam = 0; beam < l->f->getNumBeams(); ++beam)
            {
                double peak = 0;
                for (int k = 8; k < 200; k += 16)
                {
                    double v = 0;
                    for (double az : {0.0, 90.0, 180.0, 270.0})
                        v = std::max(v, std::norm(beamResponse(*l, beam, k, azimuth(az))));
                    ASSERT_TRUE(std::isfinite(v)) << cat->beamformerName(b);
                    peak = std::max(peak, v);
                }
                EXPECT_GT(peak, 1e-8) << cat->beamformerName(b) << " beam " << beam;
            }
        }
}
