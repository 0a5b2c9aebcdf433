// Output filter stage: delays, presence, LFE crossover, integrator restoration,
// start-up mute, raw mode, temperature tracking, and set-up from a catalogue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <system_error>

#include "data/catalogue/ConfigFile.h"
#include "engine/dsp/OutputFilter.h"
#include "engine/dsp/SpeedOfSound.h"
#include "fft/ParallelPool.h"

using namespace dorvik;

namespace
{

const float designRateScale = float(40202.0 * 2 * M_PI / 346.12921);
const int C = 84, T = 199;

struct Settings
{
    float LF = 0, LFE_f = 0;
    int LFE_n = 0;
    float pf = 0, pb = 0, pQ = 1;
    int os = 1;
};

// Tap-major coefficients of B beams; beam b is `taps[b]` on capsule `capsule[b]`.
std::vector<float> coefficients(const std::vector<std::vector<float>>& taps, const std::vector<int>& capsule)
{
    const size_t B = taps.size();
    std::vector<float> out(size_t(T) * B * C, 0.0f);
    for (size_t b = 0; b < B; ++b)
        for (int t = 0; t < T; ++t)
            out[(size_t(t) * B + b) * C + size_t(capsule[b])] = taps[b][size_t(t)];
    return out;
}

std::vector<float> tapAt(int t)
{
    std::vector<float> v(T, 0.0f);
    v[size_t(t)] = 1;
    return v;
}

std::vector<float> smoothPulse(int centre)
{
    std::vector<float> v(T, 0.0f);
    for (int j = -6; j <= 6; ++j)
        v[size_t(centre + j)] = float(0.5 + 0.5 * std::cos(j * M_PI / 7));
    return v;
}

struct Stage
{
    float temperature;
    std::shared_ptr<MetaFilterIn> in;
    MicFilterOut f;

    Stage(const std::vector<float>& coeffs, int B, const std::vector<bool>& lfe, Settings s, float temp = 25,
          int taps = T)
        : temperature(temp),
          in(std::make_shared<MetaFilterIn>(96000, 1045, 8, C, &temperature, T, designRateScale)),
          f(in)
    {
        f.setupFromTaps(taps, B, C, coeffs.data(), designRateScale, lfe, s.LF, s.LFE_f, s.LFE_n, s.pf, s.pb, s.pQ,
                        s.os);
    }

    // Feeds frames x 84 of x in steps of `block` frames; returns all beam frames.
    std::vector<float> run(const std::vector<float>& x, int block)
    {
        std::vector<float> y, buf;
        const size_t frames = x.size() / C;
        for (size_t t = 0; t < frames; t += size_t(block))
        {
            int n = int(std::min(frames - t, size_t(block)));
            in->proc(x.data() + t * C, n, processPool);
            f.setSpeedFactor(f.currentSpeedFactor());
            int m = f.getNframes();
            buf.assign(size_t(m) * size_t(f.getOversample() * f.getNumBeams()), 0.0f);
            f.proc(buf.data(), m, processPool);
            y.insert(y.end(), buf.begin(), buf.end());
        }
        return y;
    }

    // Delay of the stage's output in input samples for taps centred at `tap`.
    double expectedDelay(double tap) const
    {
        const int L = f.getL();
        double d = tap * in->getRate() / f.getSpeedFactor() - f.getWindowStart();
        return std::fmod(d + 2 * L, L);
    }
};

std::vector<float> impulseInput(size_t frames, size_t at, int capsule, float v = 1)
{
    std::vector<float> x(frames * C, 0.0f);
    x[at * C + size_t(capsule)] = v;
    return x;
}

// Response of beam b of y (B beams) from frame `from`, at hz.
std::complex<double> responseAt(const std::vector<float>& y, int B, int b, size_t from, double hz, double rate)
{
    std::complex<double> s = 0;
    for (size_t t = from; t < y.size() / size_t(B); ++t)
        s += double(y[t * size_t(B) + size_t(b)]) * std::polar(1.0, -2 * M_PI * hz * double(t - from) / rate);
    return s;
}

double db(std::complex<double> v)
{
    return 20 * std::log10(std::abs(v));
}

// Below the first bin of the filter spectra (about 200 Hz) bin 0 comes from the
// bin-0 rule: within this of the design for filters centred at tap 99.
const double lowBandTolerance = 0.25;

} // namespace

TEST(OutputFilter, SingleTapBeamIsDelayedAndFlat)
{
    Stage s(coefficients({tapAt(99)}, {5}), 1, {false}, {});
    EXPECT_EQ(s.f.getL(), 486);
    const size_t at = 3000;
    std::vector<float> y = s.run(impulseInput(at + 8192, at, 5), 1045);
    // Muted until more than g samples went through: the first block is exactly zero.
    for (size_t t = 0; t < 1045; ++t)
        ASSERT_EQ(y[t], 0.0f);
    const double D = s.expectedDelay(99);
    EXPECT_GT(D, 0);
    EXPECT_LT(D, s.in->getG());
    const double w1 = 2 * M_PI * 1000 / 96000, w2 = 2 * M_PI * 1100 / 96000;
    std::complex<double> h1 = responseAt(y, 1, 0, at, 1000, 96000), h2 = responseAt(y, 1, 0, at, 1100, 96000);
    EXPECT_NEAR(-std::arg(h2 / h1) / (w2 - w1), D, 0.02);
    for (double hz : {1000.0, 8000.0, 15000.0})
        EXPECT_NEAR(db(responseAt(y, 1, 0, at, hz, 96000)), 0.0, 0.05) << hz;
    // Below the first bin the response follows the bin-0 rule, extrapolated from bins 1 to 3.
    EXPECT_NEAR(db(responseAt(y, 1, 0, at, 100, 96000)), 0.0, lowBandTolerance);
    // The peak sits at the nearest frame to the stated delay.
    size_t peak = at;
    for (size_t t = at; t < y.size(); ++t)
        if (std::abs(y[t]) > std::abs(y[peak]))
            peak = t;
    EXPECT_EQ(double(peak - at), std::round(D));
}

TEST(OutputFilter, PresencePeak)
{
    Settings p;
    p.pf = 8000;
    p.pb = 2;
    p.pQ = 1;
    Stage plain(coefficients({smoothPulse(99)}, {0}), 1, {false}, {});
    Stage peak(coefficients({smoothPulse(99)}, {0}), 1, {false}, p);
    const size_t at = 2000;
    std::vector<float> x = impulseInput(at + 4096, at, 0);
    std::vector<float> a = plain.run(x, 1045), b = peak.run(x, 1045);
    EXPECT_NEAR(db(responseAt(b, 1, 0, at, 8000, 96000)) - db(responseAt(a, 1, 0, at, 8000, 96000)), 2.0, 0.1);
    EXPECT_NEAR(db(responseAt(b, 1, 0, at, 200, 96000)) - db(responseAt(a, 1, 0, at, 200, 96000)), 0.0, 0.1);
}

TEST(OutputFilter, LfeBeamsLowPassedOthersHighPassed)
{
    Settings s;
    s.LFE_f = 120;
    s.LFE_n = 4;
    const std::vector<bool> lfe{true, false, true, false};
    Stage st(coefficients({tapAt(99), tapAt(99), tapAt(99), tapAt(99)}, {0, 1, 2, 3}), 4, lfe, s);
    const size_t at = 2000;
    std::vector<float> x(size_t(at + 65536) * C, 0.0f);
    for (int b = 0; b < 4; ++b)
        x[at * C + size_t(b)] = 1;
    std::vector<float> y = st.run(x, 1045);
    const ZpkFilter lp = designOutputFilter(0, 120, 4, true, 0, 96000),
                    hp = designOutputFilter(0, 120, 4, false, 0, 96000);
    for (int b = 0; b < 4; ++b)
    {
        for (double hz : {30.0, 60.0, 120.0, 400.0, 2000.0})
        {
            double want =
                db(std::complex<double>((lfe[size_t(b)] ? lp : hp).evaluate(std::polar(1.0, 2 * M_PI * hz / 96000))));
            double got = db(responseAt(y, 4, b, at, hz, 96000));
            if (want > -45)
                EXPECT_NEAR(got, want, hz < 200 ? lowBandTolerance : 0.1) << b << " " << hz;
            else
                EXPECT_LT(got, -40) << b << " " << hz;
        }
    }
    EXPECT_NEAR(db(responseAt(y, 4, 0, at, 20, 96000)), -10.0, lowBandTolerance);
    EXPECT_NEAR(db(responseAt(y, 4, 1, at, 3000, 96000)), 0.0, 0.1);

    // Without a flagged beam the crossover is ignored.
    Stage none(coefficients({tapAt(99)}, {0}), 1, {false}, s);
    EXPECT_EQ(none.f.getLFE_f(), 0.0f);
    EXPECT_TRUE(none.f.cascades()[0].empty());
}

TEST(OutputFilter, IntegratorSectionRestoredByTheCascade)
{
    const float sf = float(double(speedOfSound(25)) * designRateScale * 0.5 / M_PI);
    const ZpkFilter P = designOutputFilter(0, 0, 0, false, 1000, sf);
    // Taps with an integrating component: a compact pulse times P, as the filter sets carry it.
    std::vector<float> pulse = smoothPulse(99), taps(T);
    std::vector<std::complex<double>> X(T / 2 + 1);
    for (int k = 1; k <= T / 2; ++k)
    {
        for (int j = 0; j < T; ++j)
            X[size_t(k)] += double(pulse[size_t(j)]) * std::polar(1.0, -2 * M_PI * double(k * j % T) / T);
        X[size_t(k)] *= P.evaluate(std::polar(1.0, 2 * M_PI * k / T));
    }
    for (int t = 0; t < T; ++t)
    {
        double v = 0;
        for (int k = 1; k <= T / 2; ++k)
            v += 2 * (X[size_t(k)] * std::polar(1.0, 2 * M_PI * double(k * t % T) / T)).real();
        taps[size_t(t)] = float(v / T);
    }
    ASSERT_TRUE(hasIntegrator(taps.data(), 1, T));

    Settings s;
    s.LF = 20;
    Stage st(coefficients({taps}, {7}), 1, {false}, s);
    const size_t at = 3000;
    std::vector<float> y = st.run(impulseInput(at + 65536, at, 7), 1045);
    const ZpkFilter lowCut = designOutputFilter(20, 0, 0, false, 0, 96000);
    for (double hz : {50.0, 100.0, 200.0, 500.0, 1000.0, 3000.0, 10000.0})
    {
        std::complex<double> pul = 0;
        for (int j = 0; j < T; ++j)
            pul += double(pulse[size_t(j)]) * std::polar(1.0, -2 * M_PI * hz * j / sf);
        double want = db(pul * P.evaluate(std::polar(1.0, 2 * M_PI * hz / sf)) *
                         lowCut.evaluate(std::polar(1.0, 2 * M_PI * hz / 96000)));
        // At 10 kHz the sections at 96 kHz and at the taps' rate part by a few tenths of a dB.
        EXPECT_NEAR(db(responseAt(y, 1, 0, at, hz, 96000)), want, hz < 200 ? 0.35 : hz < 5000 ? 0.1 : 0.5) << hz;
    }
    // The cascade holds no pole at z = 1.
    for (const IirSection& sec : st.f.cascades()[0].sections)
        EXPECT_GT(1 + sec.a[1] + sec.a[2], 1e-9);
}

TEST(OutputFilter, FirstUnmutedBlockStartsSettled)
{
    Settings s;
    s.LF = 80;
    Stage st(coefficients({smoothPulse(99)}, {0}), 1, {false}, s);
    std::vector<float> x(size_t(8000) * C, 0.0f);
    for (size_t t = 0; t < 8000; ++t)
        x[t * C] = 0.5f + 0.01f * float(std::sin(t * 0.05));
    std::vector<float> y = st.run(x, 1045);
    size_t first = 0;
    while (first < y.size() && y[first] == 0.0f)
        ++first;
    ASSERT_EQ(first % 1045, 0u); // whole blocks are muted
    ASSERT_LT(first, y.size());
    // The low cut's output starts near its steady state: no step of the DC level (about 5.3 here).
    for (size_t t = first; t < first + 50; ++t)
        EXPECT_LT(std::abs(y[t]), 0.3f) << t;
}

TEST(OutputFilter, RawInputHasNoMuteOrCascades)
{
    Settings s;
    s.LF = 80; // ignored: the raw input has no cascades
    Stage raw({}, 0, {}, s, 25, 0);
    ASSERT_EQ(raw.f.getNumBeams(), C);
    EXPECT_TRUE(raw.f.cascades().empty());
    std::mt19937 rng(2);
    std::normal_distribution<float> nd(0, 1);
    std::vector<float> x(size_t(5000) * C);
    for (float& v : x)
        v = nd(rng);
    std::vector<float> y = raw.run(x, 1045);
    ASSERT_EQ(y.size(), x.size());
    // Every channel is its input, delayed by the window's shift, from the first block on.
    const int L = raw.f.getL(), D = (L - raw.f.getWindowStart()) % L;
    ASSERT_LT(D, 1045);
    double d = 0, e = 0;
    for (size_t t = size_t(D); t < 5000; ++t)
        for (size_t c = 0; c < size_t(C); ++c)
        {
            d += std::pow(double(y[t * C + c]) - x[(t - size_t(D)) * C + c], 2);
            e += std::pow(double(x[(t - size_t(D)) * C + c]), 2);
        }
    EXPECT_LT(std::sqrt(d / e), 1e-5);

    // The presence peak still applies.
    s.pf = 8000;
    s.pb = 2;
    Stage peak({}, 0, {}, s, 25, 0);
    std::vector<float> z = peak.run(impulseInput(4096, 1000, 9), 1045);
    EXPECT_NEAR(db(responseAt(z, C, 9, 1000, 8000, 96000)), 2.0, 0.1);
}

TEST(OutputFilter, OversampledStartupMutesWholeBlocks)
{
    Settings s;
    s.os = 2;
    Stage st(coefficients({smoothPulse(99)}, {0}), 1, {false}, s);
    std::vector<float> x(size_t(3000) * C, 0.25f);
    std::vector<float> y = st.run(x, 1045);
    ASSERT_EQ(y.size(), 6000u);
    for (size_t t = 0; t < 2090; ++t)
        ASSERT_EQ(y[t], 0.0f);
    EXPECT_NE(y[2090 + 1000], 0.0f);
}

TEST(OutputFilter, UnusableSetsRaiseConfigFileError)
{
    auto code = [](auto&& f) {
        try
        {
            f();
        }
        catch (const std::error_code& e)
        {
            return std::string(e.category().name()) + " " + std::to_string(e.value());
        }
        return std::string("none");
    };
    EXPECT_EQ(code([] { Stage({}, 0, {}, {}); }), "Dorvik 9");
    std::vector<float> nanTaps = coefficients({tapAt(99)}, {0});
    nanTaps[99 * C] = std::nanf("");
    EXPECT_EQ(code([&] { Stage(nanTaps, 1, {false}, {}); }), "Dorvik 9");
}

TEST(OutputFilter, TemperatureTracking)
{
    std::vector<std::vector<float>> taps{smoothPulse(95), smoothPulse(103)};
    const std::vector<float> coeffs = coefficients(taps, {3, 40});
    std::vector<float> x(size_t(30000) * C, 0.0f);
    std::mt19937 rng(1);
    std::normal_distribution<float> nd(0, 1);
    for (size_t t = 0; t < 30000; ++t)
    {
        x[t * C + 3] = nd(rng);
        x[t * C + 40] = nd(rng);
    }
    // Constant temperature: refreshing every filter changes nothing.
    {
        Stage a(coeffs, 2, {false, false}, {}), b(coeffs, 2, {false, false}, {});
        b.f.refreshCount = 0;
        std::vector<float> ya = a.run(x, 100), yb = b.run(x, 100);
        ASSERT_GT(ya.size() / 2 / 100, size_t(2 * C)); // every filter refreshed at least once
        EXPECT_EQ(ya, yb);
    }
    // 25 -> 35 -> 25 degrees: the filters follow, and back at 25 every one has the bits of a
    // stage that stayed there (none kept from 35, none made again at its own temperature).
    {
        Stage a(coeffs, 2, {false, false}, {}), b(coeffs, 2, {false, false}, {});
        auto table = [](const Stage& s) {
            const ConvMtxOut& m = s.f.matrix();
            const int bins = s.in->getNfft() / 2 + 1, lanes = s.in->getInput()->getLanes();
            std::vector<float> t;
            for (int beam = 0; beam < s.f.getNumBeams(); ++beam)
                for (int k = 0; k < bins; ++k)
                    t.insert(t.end(), m.filterEntry(beam, k), m.filterEntry(beam, k) + 2 * lanes);
            return t;
        };
        const std::vector<float> at25 = table(a);
        a.temperature = 35;
        a.run(x, 100); // 300 pulls: every filter refreshed at least once
        const std::vector<float> at35 = table(a);
        EXPECT_NE(at35, at25);
        a.temperature = 25;
        a.run(x, 100);
        b.run(x, 100);
        EXPECT_EQ(table(a), at25);
        EXPECT_EQ(table(b), at25);
    }
    // A step to 35 degrees converges to a stage built at 35 degrees.
    {
        Stage a(coeffs, 2, {false, false}, {}), stale(coeffs, 2, {false, false}, {}),
            c(coeffs, 2, {false, false}, {}, 35);
        stale.f.refreshCount = 0;
        const float before = a.f.currentSpeedFactor();
        a.temperature = stale.temperature = 35;
        EXPECT_NEAR(a.f.currentSpeedFactor() / before, 1.0169, 0.001);
        std::vector<float> ya = a.run(x, 100), ys = stale.run(x, 100), yc = c.run(x, 100);
        ASSERT_EQ(a.f.getL(), c.f.getL());
        const int L = a.f.getL();
        // The fresh build chose its own window: its output is shifted by the difference.
        int shift = (c.f.getWindowStart() - a.f.getWindowStart() + L + L / 2) % L - L / 2;
        auto error = [&](const std::vector<float>& y) {
            double d = 0, e = 0;
            for (size_t t = 2 * C * 100 + 1000; t < 29000; ++t)
                for (int b = 0; b < 2; ++b)
                {
                    double va = y[t * 2 + size_t(b)], vc = yc[(t - size_t(shift)) * 2 + size_t(b)];
                    d += (va - vc) * (va - vc);
                    e += vc * vc;
                }
            return std::sqrt(d / e);
        };
        // What remains is the fresh build's other cut of the outer taps.
        EXPECT_LT(error(ya), 5e-3) << "shift " << shift;
        EXPECT_GT(error(ys), 10 * error(ya));
    }
}

namespace
{

void put(std::string& s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s.push_back(char((v >> (8 * i)) & 0xFF));
}

// IEEE-float WAV of `channels` x T frames at the design rate; channel ch holds a tap at 99 - ch % 3.
std::string filterWav(int channels)
{
    std::string fmt, data;
    put(fmt, 3, 2);
    put(fmt, uint32_t(channels), 2);
    put(fmt, 40202, 4);
    put(fmt, 40202u * uint32_t(channels) * 4, 4);
    put(fmt, uint32_t(channels) * 4, 2);
    put(fmt, 32, 2);
    for (int t = 0; t < T; ++t)
        for (int ch = 0; ch < channels; ++ch)
        {
            float v = t == 99 - ch % 3 ? 0.01f : 0.0f;
            uint32_t u;
            std::memcpy(&u, &v, 4);
            put(data, u, 4);
        }
    std::string body = "WAVE";
    body += "fmt ";
    put(body, uint32_t(fmt.size()), 4);
    body += fmt;
    body += "data";
    put(body, uint32_t(data.size()), 4);
    body += data;
    std::string wav = "RIFF";
    put(wav, uint32_t(body.size()), 4);
    return wav + body;
}

} // namespace

TEST(OutputFilter, SetupFromCatalogue)
{
    std::map<std::string, std::string> files;
    files["cat.json"] = R"({"productName":"t","nchin":84,"beamformers":[
        {"name":"Empty","orientations":[{"name":"vertical","beams":[]}]},
        {"name":"Raw array input","orientations":[{"name":"vertical","beams":[]}]},
        {"name":"Pair","orientations":[{"name":"vertical","beams":[
            {"filename":"P.wav","channel":0,"name":"L","LFE":false},
            {"filename":"P.wav","channel":1,"name":"S","LFE":true}]}]}]})";
    files["P.wav"] = filterWav(2 * C);
    ConfigFile cat([&](std::string n) { return files.count(n) ? files[n] : std::string(); }, "cat.json");
    float temperature = 25;
    // The geometry comes from the first beamformer with taps.
    auto in = std::make_shared<MetaFilterIn>(96000, 1045, 8, C, &temperature, &cat);
    EXPECT_EQ(in->getG(), 476);
    EXPECT_EQ(in->getHop(), 1061);

    MicFilterOut empty(in);
    try
    {
        empty.setup(0, 0, 80, 0, 0, 0, 0, 1, 1);
        ADD_FAILURE() << "no error";
    }
    catch (const std::error_code& e)
    {
        EXPECT_EQ(e.value(), 9);
        EXPECT_STREQ(e.category().name(), "Dorvik");
    }
    MicFilterOut raw(in);
    raw.setup(1, 0, 80, 0, 0, 8000, 2, 1, 1);
    EXPECT_TRUE(raw.isRaw());
    EXPECT_EQ(raw.getNumBeams(), C);
    MicFilterOut pair(in);
    pair.setup(2, 0, 80, 120, 4, 0, 0, 1, 1);
    EXPECT_EQ(pair.getNumBeams(), 2);
    EXPECT_EQ(pair.getLFE_f(), 120.0f);
    EXPECT_NEAR(pair.getRateScale(), designRateScale, 1e-3);
    ASSERT_EQ(pair.cascades().size(), 2u);
    // Low cut (2 sections) on both; the LFE beam adds a low-pass, the other a high-pass.
    EXPECT_EQ(pair.cascades()[0].sections.size(), pair.cascades()[1].sections.size());

    files["cat.json"] = R"({"nchin":84,"beamformers":[{"name":"Raw array input","orientations":[{"beams":[]}]}]})";
    ConfigFile noTaps([&](std::string n) { return files.count(n) ? files[n] : std::string(); }, "cat.json");
    EXPECT_THROW(MetaFilterIn(96000, 1045, 8, C, &temperature, &noTaps), const char*);
}
