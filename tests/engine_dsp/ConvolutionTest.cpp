// Input stage and beam matrix: geometry, and block convolution against a
// direct linear convolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "engine/dsp/BeamMatrix.h"
#include "engine/dsp/InputStage.h"
#include "fft/ParallelPool.h"

using namespace dorvik;

namespace
{

const float designRateScale = float(40202.0 * 2 * M_PI / 346.12921);

// L/2 + 1 bins of the size-L DFT of h, normalised for the matrix stage.
std::vector<std::complex<float>> spectrumOf(const std::vector<float>& h, int L, int nfft)
{
    std::vector<std::complex<float>> F(size_t(L / 2 + 1));
    for (int k = 0; k <= L / 2; ++k)
    {
        std::complex<double> s = 0;
        for (size_t t = 0; t < h.size(); ++t)
            s += double(h[t]) * std::polar(1.0, -2 * M_PI * double(k * t % size_t(L)) / L);
        F[size_t(k)] = std::complex<float>(s / (double(L) * nfft));
    }
    return F;
}

struct Rig
{
    int C, B, g;
    bool raw;
    MetaFilterIn in;
    ConvMtxOut out;
    std::vector<std::vector<float>> h; // [b * C + c] (raw: [c])

    Rig(int channels, int beams, bool rawMode, int os, float rate, int block, unsigned seed)
        : C(channels),
          B(beams),
          g(0),
          raw(rawMode),
          in(rate, block, 16, channels, nullptr, 199, designRateScale),
          out(in.getInput())
    {
        g = in.getG();
        out.configure(B, raw, os);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1, 1);
        const int L = 2 * nextFftSize((g + 1) / 2); // even: the filters reach bin nfft/2
        const int n = raw ? C : B * C;
        h.resize(size_t(n));
        for (int i = 0; i < n; ++i)
        {
            h[size_t(i)].resize(size_t(g));
            for (float& v : h[size_t(i)])
                v = u(rng);
            auto F = spectrumOf(h[size_t(i)], L, in.getNfft());
            if (raw)
                out.setFilter(i, i, L, F.data());
            else
                out.setFilter(i % C, i / C, L, F.data());
        }
    }

    // Feeds x (frames x C) in the given block lengths; returns the beams.
    std::vector<float> run(const std::vector<float>& x, const std::vector<int>& blocks)
    {
        std::vector<float> y;
        size_t t = 0;
        std::vector<float> buf;
        for (size_t i = 0; t < x.size() / size_t(C); ++i)
        {
            int n = std::min<int>(blocks[i % blocks.size()], int(x.size() / size_t(C) - t));
            in.proc(x.data() + t * size_t(C), n, processPool);
            t += size_t(n);
            int m = out.getNframes();
            EXPECT_EQ(out.getNframes(), m);
            buf.assign(size_t(m) * size_t(B) * size_t(out.getOversample()), -1.0f);
            out.proc(buf.data(), m, processPool);
            y.insert(y.end(), buf.begin(), buf.end());
        }
        return y;
    }

    std::vector<float> reference(const std::vector<float>& x) const
    {
        const size_t T = x.size() / size_t(C);
        std::vector<float> y(T * size_t(B), 0.0f);
        for (size_t t = 0; t < T; ++t)
            for (int b = 0; b < B; ++b)
            {
                double s = 0;
                for (int c = 0; c < C; ++c)
                {
                    if (raw && c != b)
                        continue;
                    const std::vector<float>& f = h[size_t(raw ? c : b * C + c)];
                    for (int j = 0; j < g && size_t(j) <= t; ++j)
                        s += double(f[size_t(j)]) * x[(t - size_t(j)) * size_t(C) + size_t(c)];
                }
                y[t * size_t(B) + size_t(b)] = float(s);
            }
        return y;
    }
};

double relativeError(const std::vector<float>& a, const std::vector<float>& b)
{
    double d = 0, e = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    {
        d += double(a[i] - b[i]) * (a[i] - b[i]);
        e += double(b[i]) * b[i];
    }
    return std::sqrt(d / e);
}

std::vector<float> noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0, 1);
    std::vector<float> x(n);
    for (float& v : x)
        v = nd(rng);
    return x;
}

} // namespace

TEST(InputStage, Geometry)
{
    struct Case
    {
        float rate;
        int block;
        int g, nfft, hop;
    };
    for (Case c : {Case{96000, 1045, 476, 1536, 1061}, Case{48000, 512, 238, 768, 531}, Case{44100, 470, 219, 729, 511},
                   Case{96000, 1061, 476, 1536, 1061}})
    {
        MetaFilterIn in(c.rate, c.block, 5, 84, nullptr, 199, designRateScale);
        EXPECT_EQ(in.getG(), c.g) << c.rate;
        EXPECT_EQ(in.getNfft(), c.nfft) << c.rate;
        EXPECT_EQ(in.getHop(), c.hop) << c.rate;
        EXPECT_EQ(in.getInput()->getLanes(), 88);
        EXPECT_EQ(in.getSpan(), int64_t(c.hop) * 5);
    }
    MetaFilterIn in(96000, 1045, 5, 84, nullptr, 199, designRateScale);
    EXPECT_EQ(in.getInput()->frameWidth(), 67680);
    EXPECT_EQ(laneCount(0), 0);
    EXPECT_EQ(laneCount(1), 1);
    EXPECT_EQ(laneCount(3), 4);
    EXPECT_EQ(laneCount(5), 8);
    EXPECT_EQ(laneCount(84), 88);
    EXPECT_THROW(MetaFilterIn(96000, 1045, 5, 84, nullptr, 0, designRateScale), const char*);
}

TEST(InputStage, FramesHeadersAndPaddedLanes)
{
    MetaFilterIn in(96000, 1045, 8, 84, nullptr, 199, designRateScale);
    const int hop = in.getHop();
    const ConvMtxIn& ring = *in.getInput();
    std::vector<float> x = noise(size_t(2 * hop + 1) * 84, 5);
    in.proc(x.data(), 2 * hop + 1, processPool);
    ASSERT_EQ(ring.getPosition(), 3);
    EXPECT_EQ(ring.frameAt(0)[0], std::complex<float>(float(hop), 0));
    EXPECT_EQ(ring.frameAt(1)[0], std::complex<float>(float(hop), 0));
    EXPECT_EQ(ring.frameAt(2)[0], std::complex<float>(1, 0));
    EXPECT_EQ(ring.frameAt(3), nullptr);
    in.proc(x.data(), 0, processPool);
    EXPECT_EQ(ring.getPosition(), 3);
    // The single-frame block follows full ones: its spectrum is that of one sample at row hop - 1.
    const std::complex<float>* s = ring.frameAt(2) + ConvMtxIn::headerSlots;
    const float v = x[size_t(2 * hop) * 84 + 3];
    for (int k = 0; k < 769; k += 97)
    {
        std::complex<double> want = double(v) * std::polar(1.0, -2 * M_PI * k * (hop - 1) / 1536.0);
        EXPECT_NEAR(s[k * 88 + 3].real(), want.real(), 1e-4);
        EXPECT_NEAR(s[k * 88 + 3].imag(), want.imag(), 1e-4);
    }
    for (int f = 0; f < 3; ++f)
        for (int k = 0; k < 769; ++k)
            for (int c = 84; c < 88; ++c)
                ASSERT_EQ(ring.frameAt(f)[8 + k * 88 + c], std::complex<float>(0, 0));
}

// A reader on another thread holds the frame it reads: the writer keeps writing past the
// ring's capacity without touching that frame's storage, and frames that fell out of the
// ring are no longer handed out.
TEST(InputStage, AHeldFrameStaysIntactWhileTheWriterMovesOn)
{
    MetaFilterIn in(96000, 1045, 3, 84, nullptr, 199, designRateScale);
    const int hop = in.getHop();
    const ConvMtxIn& ring = *in.getInput();
    const size_t width = size_t(ring.frameWidth());
    std::vector<float> x = noise(size_t(hop) * 84 * 12, 9);
    auto frame = [&](int f) { return x.data() + size_t(f) * size_t(hop) * 84; };
    in.proc(frame(0), hop, processPool);
    in.proc(frame(1), hop, processPool);
    // Up to spareSlots - 1 retired frames held at once (two readers of a whole batch each):
    // the writer never waits.
    static_assert(ConvMtxIn::spareSlots - 1 >= 2 * ConvMtxIn::maxHeld);
    ConvMtxIn::Hold a = ring.hold(0), b = ring.hold(1);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    const std::vector<std::complex<float>> a0(a.get(), a.get() + width), b0(b.get(), b.get() + width);
    std::vector<ConvMtxIn::Hold> more;
    for (int f = 2; f < 2 * ConvMtxIn::maxHeld; ++f)
    {
        in.proc(frame(f), hop, processPool);
        more.push_back(ring.hold(f));
        ASSERT_TRUE(more.back());
    }
    for (int f = 2 * ConvMtxIn::maxHeld; f < 12; ++f)
        in.proc(frame(f), hop, processPool);
    EXPECT_FALSE(ring.hold(0));
    EXPECT_FALSE(ring.hold(8));
    EXPECT_TRUE(ring.hold(9));
    EXPECT_EQ(std::memcmp(a.get(), a0.data(), width * sizeof(a0[0])), 0);
    EXPECT_EQ(std::memcmp(b.get(), b0.data(), width * sizeof(b0[0])), 0);
    a.release();
    b.release();
    more.clear();
    // Released slots are written again; the held frames' spectra reappear for equal input,
    // each frame telling the input frames carried before it.
    for (int f = 0; f < 2; ++f)
        in.proc(frame(f), hop, processPool);
    const ConvMtxIn::Hold c = ring.hold(12), d = ring.hold(13);
    ASSERT_TRUE(c);
    ASSERT_TRUE(d);
    const size_t spectrum = width - ConvMtxIn::headerSlots;
    EXPECT_EQ(
        std::memcmp(c.get() + ConvMtxIn::headerSlots, a0.data() + ConvMtxIn::headerSlots, spectrum * sizeof(a0[0])), 0);
    EXPECT_EQ(
        std::memcmp(d.get() + ConvMtxIn::headerSlots, b0.data() + ConvMtxIn::headerSlots, spectrum * sizeof(b0[0])), 0);
    EXPECT_EQ(d.carried(), hop);
    EXPECT_EQ(c.carriedBefore(), int64_t{12} * hop);
    EXPECT_EQ(d.carriedBefore(), int64_t{13} * hop);
}

// Frames that are ready together (read in one pass over the filter table) give the bits of
// the same frames taken one at a time: one beam, several beams, the raw input, oversampled.
TEST(BeamMatrix, FramesReadyTogetherKeepTheBitsOfOneAtATime)
{
    struct Case
    {
        const char* name;
        int beams;
        bool raw;
        int os;
    };
    for (Case c : {Case{"one beam", 1, false, 1}, Case{"five beams", 5, false, 1}, Case{"raw", 84, true, 1},
                   Case{"oversampled", 5, false, 2}})
    {
        Rig single(84, c.beams, c.raw, c.os, 48000, 512, 4), batched(84, c.beams, c.raw, c.os, 48000, 512, 4);
        const int hop = single.in.getHop(), frames = 11;
        std::vector<float> x = noise(size_t(hop) * 84 * frames, 5);
        std::vector<float> a, b, buf;
        auto take = [&](Rig& r, std::vector<float>& y) {
            const int m = r.out.getNframes();
            buf.assign(size_t(m) * size_t(r.B) * size_t(c.os), -1.0f);
            r.out.proc(buf.data(), m, processPool);
            y.insert(y.end(), buf.begin(), buf.end());
        };
        for (int f = 0; f < frames; ++f)
        {
            single.in.proc(x.data() + size_t(f) * size_t(hop) * 84, hop, processPool);
            take(single, a);
            batched.in.proc(x.data() + size_t(f) * size_t(hop) * 84, hop, processPool);
            // Five frames at a time: a batch of maxBatch, then the rest.
            if (f % 5 == 4 || f == frames - 1)
                take(batched, b);
        }
        ASSERT_EQ(a.size(), size_t(hop) * size_t(frames) * size_t(c.beams) * size_t(c.os)) << c.name;
        ASSERT_EQ(a.size(), b.size()) << c.name;
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << c.name;
        double energy = 0;
        for (float v : a)
            energy += double(v) * v;
        EXPECT_GT(energy, 0.0) << c.name;
    }
}

TEST(BeamMatrix, BlocksOfAnyLengthEqualLinearConvolution)
{
    Rig rig(6, 3, false, 1, 48000, 512, 1);
    const int hop = rig.in.getHop();
    std::vector<float> x = noise(size_t(6) * 6000, 2);
    std::vector<float> want = rig.reference(x);
    for (std::vector<int> blocks : {std::vector<int>{hop}, {hop, 400, hop}, {1, 17, 2 * hop + 1, 250}})
    {
        Rig r(6, 3, false, 1, 48000, 512, 1);
        std::vector<float> y = r.run(x, blocks);
        ASSERT_EQ(y.size(), want.size());
        EXPECT_LT(relativeError(y, want), 1e-5) << blocks.size();
    }
}

TEST(BeamMatrix, RawModeFiltersEachChannel)
{
    Rig r(5, 5, true, 1, 48000, 512, 3);
    std::vector<float> x = noise(size_t(5) * 3000, 4);
    std::vector<float> y = r.run(x, {300, 531, 7});
    EXPECT_LT(relativeError(y, r.reference(x)), 1e-5);
}

TEST(BeamMatrix, OversampledEvenFramesEqualPlainOutput)
{
    std::vector<float> x = noise(size_t(4) * 4000, 6);
    Rig plain(4, 2, false, 1, 48000, 512, 9), twice(4, 2, false, 2, 48000, 512, 9);
    EXPECT_EQ(twice.out.topBin(), 768 / 2); // full band: bin nfft/2 is computed
    std::vector<float> a = plain.run(x, {531, 100});
    std::vector<float> b = twice.run(x, {531, 100});
    ASSERT_EQ(b.size(), 2 * a.size());
    std::vector<float> even;
    for (size_t t = 0; t < a.size() / 2; ++t)
        for (int c = 0; c < 2; ++c)
            even.push_back(b[2 * t * 2 + size_t(c)]);
    EXPECT_LT(relativeError(even, a), 1e-5);
    // The frames between are a band-limited interpolation at the same gain.
    double eo = 0, ee = 0;
    for (size_t t = 200; t + 1 < a.size() / 2; ++t)
    {
        eo += double(b[(2 * t + 1) * 2]) * b[(2 * t + 1) * 2];
        ee += double(b[2 * t * 2]) * b[2 * t * 2];
    }
    EXPECT_NEAR(eo / ee, 1.0, 0.1);
}

TEST(BeamMatrix, FilterLoadingAndBandwidth)
{
    MetaFilterIn in(48000, 512, 4, 4, nullptr, 199, designRateScale);
    ConvMtxOut out(in.getInput());
    out.configure(1, false, 1);
    EXPECT_EQ(out.getBandwidth(), 0.0f);
    EXPECT_EQ(out.topBin(), 0);
    const int L = 486;
    std::vector<std::complex<float>> F(size_t(L / 2 + 1), {0, 0});
    out.setFilter(0, 0, L, F.data()); // all zero: stored, bandwidth unchanged
    EXPECT_EQ(out.getBandwidth(), 0.0f);
    F[0] = {1.0f / (L * 768.0f), 0};
    out.setFilter(0, 0, L, F.data()); // only bin 0: not stored
    EXPECT_EQ(out.getBandwidth(), 0.0f);
    F[50] = {1e-3f, 0};
    out.setFilter(1, 0, L, F.data());
    EXPECT_FLOAT_EQ(out.getBandwidth(), 50.0f / L);
    EXPECT_EQ(out.topBin(), int(std::ceil(768.0 * 50 / L)));

    // A null output consumes frames without output; a frame of DC gives DC only through capsule 1.
    std::vector<float> x(size_t(600) * 4, 1.0f);
    in.proc(x.data(), 600, processPool);
    EXPECT_EQ(out.getNframes(), 600);
    out.proc(nullptr, 600, processPool);
    EXPECT_EQ(out.getNframes(), 0);
    EXPECT_EQ(out.readPosition.load(), in.getInput()->getPosition());
}

namespace
{

bool sameBits(const void* a, const void* b, size_t bytes)
{
    return std::memcmp(a, b, bytes) == 0;
}

} // namespace

// The padded transform equals the transform of the written-out window, bit for bit, for
// full and partial lane groups and blocks at either end of the window or past them.
TEST(InputStage, PaddedTransformEqualsWindowTransform)
{
    struct Case
    {
        int n, lanes, channels, first, rows;
    };
    for (Case c :
         {Case{1536, 88, 84, 37, 1024}, Case{1536, 88, 84, 0, 1061}, Case{768, 8, 6, 530, 1}, Case{729, 4, 3, 100, 629},
          Case{486, 1, 1, 10, 200}, Case{1536, 88, 84, 1061, 0}, Case{768, 8, 6, 700, 200}, Case{486, 1, 1, -5, 20},
          // First passes of radix 3, 5 and 4, a radix-2 last pass, in each lane family.
          Case{1152, 4, 3, 0, 700}, Case{1600, 1, 1, 30, 1000}, Case{1600, 8, 8, 1599, 5}, Case{128, 8, 6, 5, 80},
          Case{96, 4, 4, -3, 50},
          // The first four passes (radix 3, 4, 4, 4) block by block, with and without a
          // radix-4 pass before the last two.
          Case{1536, 4, 3, 37, 1024}, Case{1536, 1, 1, 600, 936}, Case{6144, 8, 5, 100, 4000},
          Case{3072, 8, 8, 0, 3072}})
    {
        FFT fft(c.n, c.lanes);
        const int bins = c.n / 2 + 1;
        std::vector<float> block = noise(size_t(std::max(c.rows, 1)) * size_t(c.channels), unsigned(c.n + c.rows));
        dsp::AlignedArray<float> window(size_t(c.n) * size_t(c.lanes));
        for (int t = std::max(0, -c.first); t < c.rows && c.first + t < c.n; ++t) // rows outside are dropped
            for (int ch = 0; ch < c.channels; ++ch)
                window[size_t(c.first + t) * size_t(c.lanes) + size_t(ch)] =
                    block[size_t(t) * size_t(c.channels) + size_t(ch)];
        dsp::AlignedArray<std::complex<float>> want(size_t(bins) * size_t(c.lanes)), got(want.size());
        fft.forward(window.data(), want.data());
        std::fill(got.data(), got.data() + got.size(), std::complex<float>(7, 7));
        fft.forwardPadded(block.data(), c.channels, c.channels, c.first, c.rows, got.data());
        EXPECT_TRUE(sameBits(want.data(), got.data(), want.size() * sizeof(want[0]))) << c.n << " " << c.lanes;
    }
}

// Every build of the matrix kernels, direct or staged, gives the same bits.
TEST(BeamMatrix, KernelBuildsAreBitIdentical)
{
    const int lanes = 88, bins = 97;
    std::vector<std::complex<float>> X(size_t(bins) * lanes);
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0, 1);
    for (auto& v : X)
        v = {nd(rng), nd(rng)};
    std::vector<const matrix_kernels::Set*> sets{&matrix_kernels::baseline(), &matrix_kernels::best()};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        sets.push_back(&matrix_kernels::avx2());
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
        sets.push_back(&matrix_kernels::avx512());
#endif
    for (int beams : {1, 3, 5, 32})
    {
        const int outLanes = laneCount(beams);
        std::vector<float> H(size_t(bins) * size_t(beams) * 2 * lanes);
        for (float& v : H)
            v = nd(rng);
        std::vector<std::complex<float>> want(size_t(bins) * size_t(outLanes));
        matrix_kernels::baseline().productDirect(X.data(), H.data(), lanes, beams, 0, bins - 1, want.data(), outLanes);
        for (const matrix_kernels::Set* ks : sets)
        {
            std::vector<std::complex<float>> b(want.size()), c(want.size());
            std::vector<float> scratch(2 * lanes);
            ks->productDirect(X.data(), H.data(), lanes, beams, 0, bins - 1, b.data(), outLanes);
            ks->productStaged(X.data(), H.data(), lanes, beams, 0, bins - 1, c.data(), outLanes, scratch.data());
            EXPECT_TRUE(sameBits(want.data(), b.data(), b.size() * sizeof(b[0]))) << beams;
            EXPECT_TRUE(sameBits(want.data(), c.data(), c.size() * sizeof(c[0]))) << beams;
            // Several frames at once: frame f of the batch (a shifted copy of X, the first
            // the same) gives the bits of that frame alone, directly and staged.
            for (int frames = 1; frames <= matrix_kernels::maxFrames; ++frames)
            {
                std::vector<std::vector<std::complex<float>>> Xs, alone, direct, staged;
                std::vector<const std::complex<float>*> xp;
                std::vector<std::complex<float>*> dp, sp;
                for (int f = 0; f < frames; ++f)
                {
                    Xs.push_back(X);
                    std::rotate(Xs.back().begin(), Xs.back().begin() + f * 3, Xs.back().end());
                    alone.emplace_back(want.size());
                    ks->productDirect(Xs.back().data(), H.data(), lanes, beams, 0, bins - 1, alone.back().data(),
                                      outLanes);
                    direct.emplace_back(want.size());
                    staged.emplace_back(want.size());
                }
                for (int f = 0; f < frames; ++f)
                {
                    xp.push_back(Xs[size_t(f)].data());
                    dp.push_back(direct[size_t(f)].data());
                    sp.push_back(staged[size_t(f)].data());
                }
                std::vector<float> scratchN(size_t(frames) * 2 * lanes);
                ks->productDirectBatch(xp.data(), frames, H.data(), lanes, beams, 0, bins - 1, dp.data(), outLanes);
                ks->productStagedBatch(xp.data(), frames, H.data(), lanes, beams, 0, bins - 1, sp.data(), outLanes,
                                       scratchN.data());
                EXPECT_TRUE(sameBits(want.data(), direct[0].data(), want.size() * sizeof(want[0]))) << beams;
                for (int f = 0; f < frames; ++f)
                {
                    const size_t bytes = want.size() * sizeof(want[0]);
                    EXPECT_TRUE(sameBits(alone[size_t(f)].data(), direct[size_t(f)].data(), bytes))
                        << beams << " beams, frame " << f << " of " << frames;
                    EXPECT_TRUE(sameBits(alone[size_t(f)].data(), staged[size_t(f)].data(), bytes))
                        << beams << " beams, frame " << f << " of " << frames;
                }
            }
        }
        // Near the rounding of a straight complex sum.
        for (int k : {0, 50, bins - 1})
            for (int b = 0; b < beams; ++b)
            {
                std::complex<double> s = 0;
                for (int c = 0; c < lanes; ++c)
                {
                    const float* h = H.data() + (size_t(k) * size_t(beams) + size_t(b)) * 2 * lanes;
                    s += std::complex<double>(X[size_t(k) * lanes + size_t(c)]) *
                         std::complex<double>(h[c], h[lanes + c]);
                }
                EXPECT_NEAR(want[size_t(k) * size_t(outLanes) + size_t(b)].real(), s.real(), 1e-4);
                EXPECT_NEAR(want[size_t(k) * size_t(outLanes) + size_t(b)].imag(), s.imag(), 1e-4);
            }
    }
}

// 84 capsules in 88 lanes through the staged product: the output is the linear
// convolution, and the filters are read back where they were loaded, padded lanes zero.
// 16 beams make a filter table past 2 MiB (mapped on large pages), 5 beams a smaller one.
TEST(BeamMatrix, FullArrayMatchesLinearConvolution)
{
    for (int beams : {5, 16})
    {
        Rig r(84, beams, false, 1, 48000, 512, 21);
        std::vector<float> x = noise(size_t(84) * 1100, 22);
        std::vector<float> y = r.run(x, {531, 300});
        EXPECT_LT(relativeError(y, r.reference(x)), 1e-5) << beams;
        EXPECT_NE(r.out.filterEntry(beams - 1, 10)[83], 0.0f) << beams;
        EXPECT_EQ(r.out.filterEntry(beams - 1, 10)[84], 0.0f) << beams;
    }
}
