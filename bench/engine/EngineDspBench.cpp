// CPU time to render one second of 96 kHz microphone input (input stage plus one
// beam/filter stage, host blocks of 512 frames at 48 kHz) for several beamformers,
// against two alternatives with the same filters at the same rate and length, the same
// instruction set and warm loops: a direct time-domain FIR matrix and an FFTW overlap-save
// convolution. Both are checked against our samples first (relative RMS printed).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/catalogue/ConfigFile.h"
#include "engine/dsp/BeamMatrix.h"
#include "engine/dsp/OutputFilter.h"
#include "fft/ParallelPool.h"

using namespace dorvik;

namespace
{

const int C = 84, rate = 96000, hostDeviceFrames = 1024, block = 1045;
const float designRateScale = float(40202.0 * 2 * M_PI / 346.12921);

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

const std::vector<float>& oneSecond()
{
    static const std::vector<float> x = [] {
        std::mt19937 rng(1);
        std::normal_distribution<float> nd(0, 0.1f);
        std::vector<float> v(size_t(rate) * C);
        for (float& s : v)
            s = nd(rng);
        return v;
    }();
    return x;
}

bool syntheticFilters = false;

// DORVIK_BENCH_HOT set: every pull reads the same first frames (input in the cache), to
// tell the cost of reading the input from memory apart.
bool hotInput()
{
    static const bool hot = std::getenv("DORVIK_BENCH_HOT") != nullptr;
    return hot;
}

// The catalogue's filter set of beamformer b (orientation 0), or smooth pulses at tap 99
// of the same geometry when the compiled-in sets are not there.
struct FilterSet
{
    int taps = 199, beams = 0;
    float rateScale = designRateScale;
    std::vector<float> coefficients;
    std::vector<bool> lfe;
};

FilterSet loadSet(ConfigFile& cat, int b)
{
    FilterSet s;
    s.lfe = cat.lfeFlags(b, 0);
    s.beams = int(s.lfe.size());
    try
    {
        int capsules = 0;
        cat.filterInfo(b, 0, &s.taps, &capsules, &s.beams, &s.rateScale);
        s.coefficients.resize(size_t(s.taps) * size_t(s.beams) * C);
        cat.loadFilters(b, 0, s.coefficients.data());
    }
    catch (const std::error_code&)
    {
        syntheticFilters = true;
        s.taps = 199;
        s.rateScale = designRateScale;
        s.coefficients.assign(size_t(s.taps) * size_t(s.beams) * C, 0.0f);
        std::mt19937 rng{unsigned(b)};
        std::uniform_real_distribution<float> u(-0.02f, 0.02f);
        for (int k = 0; k < s.beams; ++k)
            for (int c = 0; c < C; ++c)
            {
                float a = u(rng);
                for (int j = -8; j <= 8; ++j)
                    s.coefficients[(size_t(99 + j) * size_t(s.beams) + size_t(k)) * C + size_t(c)] =
                        a * float(0.5 + 0.5 * std::cos(j * M_PI / 9));
            }
    }
    return s;
}

struct Stage
{
    float temperature = 25;
    std::shared_ptr<MetaFilterIn> in;
    std::unique_ptr<MicFilterOut> f;
    std::vector<float> out;
    bool hashing = false;
    std::vector<float>* capture = nullptr;  // appends every output sample when set
    uint64_t hash = 1469598103934665603ull; // FNV-1a of the output samples when hashing

    std::vector<std::unique_ptr<MicFilterOut>> more; // further Outputs on the same input

    // Host pulls per call of the Outputs: 1 for the live output, 3 for a message-thread
    // output (33 ms ticks, about three spectral frames each).
    int pullsPerCall = 1;
    // A temperature that moves at every call (a new reading each time), so that every call
    // makes one filter again; at a steady temperature the filters stay as they are.
    bool drifting = false;

    // The parts of the first Output's time and the input stage's, while attached.
    StageTimes* times = nullptr;
    double inputSeconds = 0;
    void attach(StageTimes* t)
    {
        times = t;
        f->matrix().times = t;
        inputSeconds = 0;
    }

    // raw: the raw input (one filter per capsule) instead of the set's matrix.
    Stage(const FilterSet& s, bool iir, int refresh = 1, int outputs = 1, bool presence = true, bool raw = false)
    {
        in = std::make_shared<MetaFilterIn>(float(rate), block, 8, C, &temperature, s.taps, s.rateScale);
        for (int k = 0; k < outputs; ++k)
        {
            auto o = std::make_unique<MicFilterOut>(in);
            o->setupFromTaps(raw ? 0 : s.taps, raw ? C : s.beams, C, s.coefficients.data(), s.rateScale, s.lfe,
                             iir ? 80.0f : 0.0f, iir ? 120.0f : 0.0f, 4, presence ? 8000.0f : 0.0f, 2, 1, 1);
            o->refreshCount = refresh;
            if (k == 0)
                f = std::move(o);
            else
                more.push_back(std::move(o));
        }
        out.resize(size_t(in->getHop()) * 8 * size_t(f->getNumBeams()));
    }

    // With hashing, the input stage alone hashes every bit of each new spectral frame.
    int64_t hashedFrames = 0;
    void hashFrames()
    {
        const ConvMtxIn& ring = *in->getInput();
        for (; hashedFrames < ring.getPosition(); ++hashedFrames)
        {
            const std::complex<float>* frame = ring.frameAt(hashedFrames);
            if (frame == nullptr)
                continue;
            const auto* bytes = reinterpret_cast<const uint32_t*>(frame);
            for (int64_t i = 0; i < 2 * ring.frameWidth(); ++i)
                hash = (hash ^ bytes[i]) * 1099511628211ull;
        }
    }

    // One second of input in host-sized pulls; inputOnly skips the filter stage.
    void second(bool inputOnly)
    {
        const float* x = oneSecond().data();
        for (int t = 0, pull = 0; t < rate; t += hostDeviceFrames, ++pull)
        {
            int n = std::min(hostDeviceFrames, rate - t);
            const double t0 = times ? cpuSeconds() : 0;
            in->proc(x + (hotInput() ? 0 : size_t(t) * C), n, processPool);
            if (times)
                inputSeconds += cpuSeconds() - t0;
            if (inputOnly)
            {
                if (hashing)
                    hashFrames();
                f->matrix().readPosition.store(in->getInput()->getPosition());
                for (auto& o : more)
                    o->matrix().readPosition.store(in->getInput()->getPosition());
                continue;
            }
            if ((pull + 1) % pullsPerCall != 0 && t + n < rate)
                continue;
            if (drifting)
                temperature = 25.0f + 0.01f * float(pull % 64);
            for (auto& o : more)
            {
                o->setSpeedFactor(o->currentSpeedFactor());
                o->proc(out.data(), o->getNframes(), processPool);
            }
            f->setSpeedFactor(f->currentSpeedFactor());
            int m = f->getNframes();
            f->proc(out.data(), m, processPool);
            if (capture)
                capture->insert(capture->end(), out.begin(), out.begin() + long(m) * f->getNumBeams());
            if (hashing)
                for (size_t i = 0; i < size_t(m) * size_t(f->getNumBeams()); ++i)
                {
                    uint32_t u;
                    std::memcpy(&u, &out[i], 4);
                    hash = (hash ^ u) * 1099511628211ull;
                }
        }
        benchmark::DoNotOptimize(out.data());
    }
};

// The products of one frame as the engine forms them: the spectrum X (lanes per bin) times
// the engine's filter table, summed over the lanes, to Y (outLanes per bin), by the engine's
// own matrix kernels (chosen at run time, AVX2 where the CPU has it); raw: one filter per
// channel, as the engine's raw product.
struct EngineProduct
{
    const ConvMtxOut& m;
    int B, bins, lanes, outLanes;
    const matrix_kernels::Set& kernels;
    std::vector<float> scratch;

    EngineProduct(const MicFilterOut& f, const MetaFilterIn& in)
        : m(f.matrix()),
          B(f.getNumBeams()),
          bins(in.getNfft() / 2 + 1),
          lanes(in.getInput()->getLanes()),
          outLanes(laneCount(B)),
          kernels(matrix_kernels::best()),
          scratch(2 * size_t(lanes))
    {}

    void operator()(const std::complex<float>* X, std::complex<float>* Y)
    {
        const int K = m.topBin();
        if (m.isRaw())
        {
            for (int k = 0; k <= K; ++k)
            {
                const std::complex<float>* h = m.rawEntry(k);
                for (int b = 0; b < B; ++b)
                    Y[size_t(k) * size_t(outLanes) + size_t(b)] = X[size_t(k) * size_t(lanes) + size_t(b)] * h[b];
            }
        }
        else if (B <= matrix_kernels::directBeams)
            kernels.productDirect(X, m.filterEntry(0, 0), lanes, B, 0, K, Y, outLanes);
        else
            kernels.productStaged(X, m.filterEntry(0, 0), lanes, B, 0, K, Y, outLanes, scratch.data());
    }
};

// Overlap-save with FFTW at the engine's transform size and hop, with the engine's products
// (spectra bin-major with the capsules interleaved, lanes padded to 88). Batched: one plan
// over all channels of the interleaved window in each direction (about 1 MB of working set).
// Per channel: one channel at a time in the cache, fftwf_plan_dft_r2c_1d and c2r_1d, the
// block made planar once per frame. Both plans FFTW_MEASURE.
struct FftwOls
{
    int B, nfft, hop, bins, lanes, outLanes;
    int sbins; // bins rounded up to 4: every spectrum of S as aligned as the plans' own
    bool perChannel;
    float* time;      // batched: nfft x C, the window; per channel: C x nfft windows
    float* planar;    // per channel: C x hop, the block
    fftwf_complex* X; // bins x lanes
    fftwf_complex* Y; // bins x outLanes
    float* y;         // batched: nfft x outLanes; per channel: nfft
    fftwf_complex* S; // per channel: 8 x sbins, the spectra of eight channels or beams
    EngineProduct product;
    fftwf_plan fwd, inv;
    std::vector<float> out; // one second, B interleaved per frame
    bool split = false;     // times the forward transforms, the products and the inverse transforms
    double parts[3] = {0, 0, 0};

    FftwOls(const MicFilterOut& f, const MetaFilterIn& in, bool perChannel_)
        : B(f.getNumBeams()),
          nfft(in.getNfft()),
          hop(in.getHop()),
          bins(in.getNfft() / 2 + 1),
          lanes(in.getInput()->getLanes()),
          outLanes(laneCount(B)),
          sbins((bins + 3) / 4 * 4),
          perChannel(perChannel_),
          product(f, in)
    {
        time = fftwf_alloc_real(size_t(C) * nfft);
        planar = fftwf_alloc_real(size_t(C) * hop);
        X = fftwf_alloc_complex(size_t(lanes) * bins);
        Y = fftwf_alloc_complex(size_t(outLanes) * bins);
        y = fftwf_alloc_real(size_t(outLanes) * nfft);
        S = fftwf_alloc_complex(8 * size_t(sbins));
        if (perChannel)
        {
            fwd = fftwf_plan_dft_r2c_1d(nfft, time, S, FFTW_MEASURE);
            inv = fftwf_plan_dft_c2r_1d(nfft, S, y, FFTW_MEASURE);
        }
        else
        {
            fwd = fftwf_plan_many_dft_r2c(1, &nfft, C, time, nullptr, C, 1, X, nullptr, lanes, 1, FFTW_MEASURE);
            inv = fftwf_plan_many_dft_c2r(1, &nfft, B, Y, nullptr, outLanes, 1, y, nullptr, outLanes, 1, FFTW_MEASURE);
        }
        std::fill(time, time + size_t(C) * nfft, 0.0f);
        std::fill(&X[0][0], &X[0][0] + 2 * size_t(lanes) * bins, 0.0f); // padded lanes stay zero
        std::fill(&Y[0][0], &Y[0][0] + 2 * size_t(outLanes) * bins, 0.0f);
        out.resize(size_t(rate) * B);
    }
    ~FftwOls()
    {
        fftwf_destroy_plan(fwd);
        fftwf_destroy_plan(inv);
        fftwf_free(time);
        fftwf_free(planar);
        fftwf_free(X);
        fftwf_free(Y);
        fftwf_free(y);
        fftwf_free(S);
    }

    void forward(const float* x, int n)
    {
        if (!perChannel)
        {
            std::memmove(time, time + size_t(n) * C, sizeof(float) * size_t(nfft - n) * C);
            std::memcpy(time + size_t(nfft - n) * C, x, sizeof(float) * size_t(n) * C);
            fftwf_execute(fwd);
            return;
        }
        for (int t = 0; t < n; ++t)
            for (int c = 0; c < C; ++c)
                planar[size_t(c) * hop + size_t(t)] = x[size_t(t) * C + size_t(c)];
        // Eight channels at a time into their own spectra, then interleaved into X together,
        // a whole cache line of X per bin.
        for (int c0 = 0; c0 < C; c0 += 8)
        {
            const int w8 = std::min(8, C - c0);
            for (int c = 0; c < w8; ++c)
            {
                float* w = time + size_t(c0 + c) * nfft;
                std::memmove(w, w + n, sizeof(float) * size_t(nfft - n));
                std::memcpy(w + nfft - n, planar + size_t(c0 + c) * hop, sizeof(float) * size_t(n));
                fftwf_execute_dft_r2c(fwd, w, S + size_t(c) * sbins);
            }
            for (int k = 0; k < bins; ++k)
                for (int c = 0; c < w8; ++c)
                {
                    X[size_t(k) * lanes + size_t(c0 + c)][0] = S[size_t(c) * sbins + size_t(k)][0];
                    X[size_t(k) * lanes + size_t(c0 + c)][1] = S[size_t(c) * sbins + size_t(k)][1];
                }
        }
    }

    void inverse(float* o, int n)
    {
        if (!perChannel)
        {
            fftwf_execute(inv);
            for (int t = 0; t < n; ++t)
                std::memcpy(o + size_t(t) * B, y + size_t(nfft - n + t) * outLanes, sizeof(float) * B);
            return;
        }
        // Eight beams at a time out of Y (a cache line per bin), then transformed one by one.
        for (int b0 = 0; b0 < B; b0 += 8)
        {
            const int w8 = std::min(8, B - b0);
            for (int k = 0; k < bins; ++k)
                for (int b = 0; b < w8; ++b)
                {
                    S[size_t(b) * sbins + size_t(k)][0] = Y[size_t(k) * outLanes + size_t(b0 + b)][0];
                    S[size_t(b) * sbins + size_t(k)][1] = Y[size_t(k) * outLanes + size_t(b0 + b)][1];
                }
            for (int b = 0; b < w8; ++b)
            {
                fftwf_execute_dft_c2r(inv, S + size_t(b) * sbins, y);
                for (int t = 0; t < n; ++t)
                    o[size_t(t) * B + size_t(b0 + b)] = y[nfft - n + t];
            }
        }
    }

    void second()
    {
        const float* x = oneSecond().data();
        auto* Xc = reinterpret_cast<const std::complex<float>*>(X);
        auto* Yc = reinterpret_cast<std::complex<float>*>(Y);
        for (int t0 = 0; t0 < rate; t0 += hop)
        {
            const int n = std::min(hop, rate - t0);
            const double t1 = split ? cpuSeconds() : 0;
            forward(x + size_t(t0) * C, n);
            const double t2 = split ? cpuSeconds() : 0;
            product(Xc, Yc);
            const double t3 = split ? cpuSeconds() : 0;
            inverse(&out[size_t(t0) * B], n);
            if (split)
            {
                parts[0] += t2 - t1;
                parts[1] += t3 - t2;
                parts[2] += cpuSeconds() - t3;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
};

// Direct FIR matrix with the engine's filters: the impulse responses of its filter table
// (g taps at the input rate), applied in blocks with 8-float vectors, four taps per pass.
typedef float v8sf __attribute__((vector_size(32)));

inline __attribute__((always_inline)) v8sf loadu(const float* p)
{
    v8sf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// y[t] += sum_j h[j] x[t - j] for t in 0..frames-1 (frames a multiple of 8; x[-taps+1..-1] valid).
inline __attribute__((always_inline)) void firBody(const float* h, int taps, const float* x, float* y, int frames)
{
    int j = 0;
    for (; j + 4 <= taps; j += 4)
    {
        const v8sf h0 = v8sf{} + h[j], h1 = v8sf{} + h[j + 1], h2 = v8sf{} + h[j + 2], h3 = v8sf{} + h[j + 3];
        for (int t = 0; t < frames; t += 8)
        {
            v8sf a = loadu(y + t);
            a += h0 * loadu(x + t - j) + h1 * loadu(x + t - j - 1) + h2 * loadu(x + t - j - 2) +
                 h3 * loadu(x + t - j - 3);
            std::memcpy(y + t, &a, sizeof a);
        }
    }
    for (; j < taps; ++j)
    {
        const v8sf w = v8sf{} + h[j];
        for (int t = 0; t < frames; t += 8)
        {
            v8sf a = loadu(y + t) + w * loadu(x + t - j);
            std::memcpy(y + t, &a, sizeof a);
        }
    }
}

void firBaseline(const float* h, int taps, const float* x, float* y, int frames)
{
    firBody(h, taps, x, y, frames);
}
__attribute__((target("avx2"))) void firAvx2(const float* h, int taps, const float* x, float* y, int frames)
{
    firBody(h, taps, x, y, frames);
}

struct DirectFir
{
    static constexpr int frames = 4800; // per block; 20 blocks a second
    int B, taps;
    std::vector<float> h;      // B x C x taps
    std::vector<float> planar; // C x (taps - 1 + frames)
    std::vector<float> y;      // B x frames
    std::vector<float> out;    // one second, B interleaved per frame
    void (*fir)(const float*, int, const float*, float*, int);

    DirectFir(const MicFilterOut& f, const MetaFilterIn& in) : B(f.getNumBeams()), taps(in.getG())
    {
        __builtin_cpu_init();
        fir = __builtin_cpu_supports("avx2") ? firAvx2 : firBaseline;
        const int nfft = in.getNfft(), bins = nfft / 2 + 1, lanes = in.getInput()->getLanes();
        fftwf_complex* S = fftwf_alloc_complex(size_t(bins));
        float* s = fftwf_alloc_real(size_t(nfft));
        fftwf_plan p = fftwf_plan_dft_c2r_1d(nfft, S, s, FFTW_ESTIMATE);
        h.resize(size_t(B) * C * size_t(taps));
        tailShare = 0;
        for (int b = 0; b < B; ++b)
            for (int c = 0; c < C; ++c)
            {
                for (int k = 0; k < bins; ++k)
                {
                    const float* e = f.matrix().filterEntry(b, k);
                    S[k][0] = e[c];
                    S[k][1] = e[lanes + c];
                }
                fftwf_execute(p); // unnormalised: the engine's own inverse scaling
                double inside = 0, all = 0;
                for (int t = 0; t < nfft; ++t)
                {
                    all += double(s[t]) * s[t];
                    if (t < taps)
                        inside += double(s[t]) * s[t];
                }
                if (all > 0)
                    tailShare = std::max(tailShare, 1 - inside / all);
                std::copy(s, s + taps, h.begin() + long((size_t(b) * C + size_t(c)) * size_t(taps)));
            }
        fftwf_destroy_plan(p);
        fftwf_free(S);
        fftwf_free(s);
        planar.assign(size_t(C) * size_t(taps - 1 + frames), 0.0f);
        y.resize(size_t(B) * frames);
        out.resize(size_t(rate) * B);
    }

    void second()
    {
        const float* x = oneSecond().data();
        const size_t len = size_t(taps - 1 + frames);
        for (int t0 = 0; t0 < rate; t0 += frames)
        {
            for (int c = 0; c < C; ++c)
            {
                float* pc = planar.data() + size_t(c) * len;
                std::copy(pc + frames, pc + len, pc); // the last taps - 1 samples
                for (int t = 0; t < frames; ++t)
                    pc[taps - 1 + t] = x[size_t(t0 + t) * C + size_t(c)];
            }
            std::fill(y.begin(), y.end(), 0.0f);
            for (int b = 0; b < B; ++b)
                for (int c = 0; c < C; ++c)
                    fir(h.data() + (size_t(b) * C + size_t(c)) * size_t(taps), taps,
                        planar.data() + size_t(c) * len + size_t(taps - 1), y.data() + size_t(b) * frames, frames);
            for (int t = 0; t < frames; ++t)
                for (int b = 0; b < B; ++b)
                    out[size_t(t0 + t) * B + size_t(b)] = y[size_t(b) * frames + size_t(t)];
        }
        benchmark::DoNotOptimize(out.data());
    }
    double tailShare = 0; // energy of the table's responses beyond g taps

    // Energy centroid and energy peak of the responses (all beams and capsules), in taps:
    // the delay from a capsule sample to the beam samples it feeds.
    std::pair<double, int> delay() const
    {
        std::vector<double> e(size_t(taps), 0.0);
        for (size_t i = 0; i < h.size(); ++i)
            e[i % size_t(taps)] += double(h[i]) * h[i];
        double m = 0, sum = 0;
        for (int j = 0; j < taps; ++j)
            m += j * e[size_t(j)], sum += e[size_t(j)];
        return {m / sum, int(std::max_element(e.begin(), e.end()) - e.begin())};
    }
};

// Relative RMS difference of two streams of B interleaved beams over frames [from, to).
double relativeRms(const std::vector<float>& a, const std::vector<float>& ref, int B, int from, int to)
{
    double d = 0, e = 0;
    for (size_t i = size_t(from) * B; i < size_t(to) * B; ++i)
    {
        d += (double(a[i]) - ref[i]) * (double(a[i]) - ref[i]);
        e += double(ref[i]) * ref[i];
    }
    return e > 0 ? std::sqrt(d / e) : std::nan("");
}

std::map<std::string, std::map<std::string, double>> seconds; // kind -> beamformer -> s per second of input

template <class F>
void timed(benchmark::State& state, const std::string& kind, const std::string& name, double scale, F&& f)
{
    f(); // warm: plans, tables and caches
    double total = 0;
    long n = 0;
    for (auto _ : state)
    {
        double t0 = cpuSeconds();
        f();
        total += cpuSeconds() - t0;
        ++n;
    }
    double perSecond = total / double(n) * scale;
    seconds[kind][name] = perSecond;
    state.counters["RTF"] = 1.0 / perSecond;
}

// Peak resident set of this process (VmHWM) in KiB.
long peakRssKiB()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long v = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            v = std::atol(line + 6);
    std::fclose(f);
    return v;
}

struct Format
{
    std::string name;
    FilterSet set;
    bool raw = false; // the raw input (one filter per capsule) on the set's geometry
};

// Arithmetic peak of one core in the instruction set the products use (separate multiplies
// and adds, -ffp-contract=off), in FLOP/s.
template <int Chains>
inline __attribute__((always_inline)) double peakBody()
{
    v8sf a[Chains];
    for (int i = 0; i < Chains; ++i)
        a[i] = v8sf{} + 1.0f + 0.001f * float(i);
    const v8sf m = v8sf{} + 0.99999f, c = v8sf{} + 1e-5f;
    const long iterations = 20000000;
    const double t0 = cpuSeconds();
    for (long n = 0; n < iterations; ++n)
#pragma GCC unroll 16
        for (int i = 0; i < Chains; ++i)
            a[i] = a[i] * m + c; // unrolled, the chains stay in registers
    const double t = cpuSeconds() - t0;
    float sum = 0;
    for (int i = 0; i < Chains; ++i)
        sum += a[i][0];
    benchmark::DoNotOptimize(sum);
    return double(iterations) * Chains * 16 / t;
}
double peakBaseline()
{
    return peakBody<12>();
}
__attribute__((target("avx2"))) double peakAvx2()
{
    return peakBody<12>();
}

// Read bandwidth of one core streaming a buffer of the given size (at least 8 MiB, beyond
// the L2), in bytes per second.
__attribute__((target("avx2"))) double readBandwidth(size_t bytes)
{
    bytes = std::max(bytes, size_t(8) << 20) / 128 * 128;
    dsp::AlignedArray<float> b(bytes / sizeof(float));
    for (size_t i = 0; i < b.size(); i += 1024)
        b[i] = 1.0f;
    v8sf acc[4] = {};
    double t = 0;
    long passes = 0;
    const double t0 = cpuSeconds();
    do
    {
        for (size_t i = 0; i < b.size(); i += 32)
            for (int k = 0; k < 4; ++k)
                acc[k] += loadu(b.data() + i + 8 * k);
        ++passes;
        t = cpuSeconds() - t0;
    } while (t < 0.3);
    benchmark::DoNotOptimize(acc);
    return double(bytes) * double(passes) / t;
}

// The machine's limit for one beamformer: its FLOPs (2.5 N log2 N per real transform of
// every capsule and beam, 8 per lane, beam and bin of the products; raw 6 per channel and bin)
// at the arithmetic peak, and the filter table read once per frame at the read bandwidth;
// the limit is the larger, in ms per second of input.
struct Limit
{
    double compute = 0, memory = 0, tableBytes = 0;
    double ms() const { return std::max(compute, memory); }
};

// Bytes of one Output's filter table, read once per frame.
double tableBytesOf(const MicFilterOut& f, const MetaFilterIn& in)
{
    const double B = f.getNumBeams(), bins = f.matrix().topBin() + 1, lanes = in.getInput()->getLanes();
    return f.isRaw() ? bins * B * 8 : bins * B * lanes * 8;
}

Limit limitOf(const MicFilterOut& f, const MetaFilterIn& in, double peak)
{
    const double frames = double(rate) / in.getHop(), N = in.getNfft(), fft = 2.5 * N * std::log2(N);
    const double B = f.getNumBeams(), bins = f.matrix().topBin() + 1, lanes = in.getInput()->getLanes();
    const bool raw = f.isRaw();
    Limit l;
    l.tableBytes = tableBytesOf(f, in);
    const double flops = frames * (C * fft + B * fft + (raw ? bins * B * 6 : bins * B * lanes * 8));
    l.compute = 1e3 * flops / peak;
    l.memory = 1e3 * frames * l.tableBytes / readBandwidth(size_t(l.tableBytes));
    return l;
}

// The FFT kernels this CPU runs (as the FFT chooses them): the input stage's zero-padded
// transform takes 16-lane groups only with AVX-512F.
const char* fftKernelName()
{
    return simdLevel() >= 2 ? "AVX2 + AVX-512F (16-lane input transform)" :
           simdLevel() >= 1 ? "AVX2 (8-lane input transform)" :
                              "baseline x86-64";
}

} // namespace

int main(int argc, char** argv)
{
    ConfigFile* cat = ConfigFile::getInstance();
    oneSecond(); // the input is made before any timing
    std::vector<Format> formats;
    for (const char* name :
         {"Cardioid", "Ambisonics 1st order", "Ambisonics 3rd order", "Surround 7.1", "Surround 22.2", "SPS32"})
    {
        int b = cat->beamformerIndex(name);
        if (b < 0)
            continue;
        formats.push_back({name, loadSet(*cat, b)});
    }
    if (!formats.empty())
        formats.push_back({"Raw array input", formats.front().set, true});
    if (syntheticFilters)
        std::printf("note: compiled-in filter sets missing, synthetic filters of the same size\n");
    bool withFir = false;
    for (int i = 1; i < argc; ++i)
        withFir = withFir || std::string(argv[i]) == "--fir";

    // --profile=<beamformer>:<ours|no_iir|no_presence|raw|raw_no_presence|input|fftw|fftw_channel|fir>:<seconds
    // of input>[:<outputs>]: runs one path alone (for perf, for hashes, for peak RSS), no
    // benchmarks. With outputs > 1, that many Outputs of the beamformer share the one input
    // (the hash is the first's). fftw is the batched FFTW overlap-save, fftw_channel the
    // per-channel one.
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a.rfind("--profile=", 0) != 0)
            continue;
        std::vector<std::string> f;
        for (size_t p = 10, q; p <= a.size(); p = q + 1)
        {
            q = a.find(':', p);
            if (q == std::string::npos)
                q = a.size();
            f.push_back(a.substr(p, q - p));
        }
        if (f.size() < 3)
            return 2;
        const std::string name = f[0], kind = f[1];
        const int count = std::atoi(f[2].c_str()), outputs = f.size() > 3 ? std::max(1, std::atoi(f[3].c_str())) : 1;
        for (Format& fm : formats)
        {
            if (fm.name != name)
                continue;
            const long hwm0 = peakRssKiB();
            Stage s(fm.set, kind != "no_iir" && kind.rfind("fftw", 0) != 0 && kind != "fir", 1, outputs,
                    kind != "no_presence" && kind != "raw_no_presence", fm.raw || kind.rfind("raw", 0) == 0);
            std::fprintf(stderr, "%s: %d beams, bins 0..%d of %d, hop %d, %d Output(s), FFT kernels %s\n", name.c_str(),
                         s.f->getNumBeams(), s.f->matrix().topBin(), s.in->getNfft() / 2, s.in->getHop(), outputs,
                         fftKernelName());
            double t0 = cpuSeconds();
            if (kind == "fftw" || kind == "fftw_channel")
            {
                FftwOls o(*s.f, *s.in, kind == "fftw_channel");
                t0 = cpuSeconds(); // after the planning
                for (int k = 0; k < count; ++k)
                    o.second();
            }
            else if (kind == "fir")
            {
                DirectFir d(*s.f, *s.in);
                t0 = cpuSeconds();
                for (int k = 0; k < count; ++k)
                    d.second();
            }
            else
            {
                s.hashing = std::getenv("DORVIK_BENCH_HASH") != nullptr; // to compare builds bit for bit
                if (const char* p = std::getenv("DORVIK_BENCH_PULLS"))   // host pulls per Output call
                    s.pullsPerCall = std::clamp(std::atoi(p), 1, 6);
                for (int k = 0; k < count; ++k)
                    s.second(kind == "input");
                if (s.hashing)
                    std::fprintf(stderr, "output hash %016llx\n", (unsigned long long)s.hash);
            }
            if (count > 0)
                std::fprintf(stderr, "%.3f ms per second of input\n", (cpuSeconds() - t0) * 1e3 / count);
            const long hwm1 = peakRssKiB();
            std::fprintf(stderr, "peak RSS %.2f MiB, +%.2f MiB for the stages (%.3f MiB per beam)\n", hwm1 / 1024.0,
                         (hwm1 - hwm0) / 1024.0, (hwm1 - hwm0) / 1024.0 / (double(outputs) * s.f->getNumBeams()));
            return 0;
        }
        return 2;
    }

    // --rounds=<n> [--fir]: every beamformer in turn, n rounds, in each round ours, the batched
    // FFTW overlap-save and the per-channel one one after the other (and the direct FIR with
    // --fir), each a warm loop of at least 1 s of CPU; prints the median and the worst round
    // of each, and the stage split of one profiled run (no benchmarks).
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) != 0)
            continue;
        const int rounds = std::max(1, std::atoi(a.c_str() + 9));
        auto loop = [](auto&& f) {
            f(); // warm
            int n = 0;
            const double t0 = cpuSeconds();
            double t = 0;
            do
            {
                f();
                ++n;
                t = cpuSeconds() - t0;
            } while (t < 1.0);
            return 1e3 * t / n; // ms per second of input
        };
        __builtin_cpu_init();
        // This machine's clock moves between runs and within one (a shared host): the peak (just
        // before and after ours) and the table's read bandwidth are measured again in every round,
        // and ours is held against that round's limit.
        auto peakNow = [] { return simdLevel() >= 1 ? peakAvx2() : peakBaseline(); };
        std::vector<double> peaks;
        // The parts of one profiled run: input, refresh, product, inverse, overlap-add, filters
        // (IIR, presence), the rest, total.
        using Split = std::array<double, 8>;
        struct Row
        {
            std::vector<double> ours, tick, drift, batched, channel, fir, rBatched, rChannel, rBest, rFir;
            std::vector<Split> splits;
            std::vector<std::array<double, 3>> partsBatched, partsChannel;
            std::vector<Limit> limits;
            std::vector<double> rLimit;
            double ringBytes = 0, tableBytes = 0, hop = 1;
        };
        std::vector<Row> rows(formats.size());
        for (size_t j = 0; j < formats.size(); ++j)
        {
            Stage s(formats[j].set, true, 1, 1, true, formats[j].raw);
            const ConvMtxIn& ring = *s.in->getInput();
            rows[j].ringBytes = double(ring.capacity() + ConvMtxIn::spareSlots) * double(ring.frameWidth()) * 8;
            rows[j].tableBytes = tableBytesOf(*s.f, *s.in);
            rows[j].hop = s.in->getHop();
        }
        auto fftwParts = [&](FftwOls& o) {
            o.split = true;
            for (int k = 0; k < 3; ++k)
                o.second();
            return std::array<double, 3>{1e3 * o.parts[0] / 3, 1e3 * o.parts[1] / 3, 1e3 * o.parts[2] / 3};
        };
        for (int r = 0; r < rounds; ++r)
            for (size_t j = 0; j < formats.size(); ++j)
            {
                const FilterSet& set = formats[j].set;
                const bool raw = formats[j].raw;
                Row& row = rows[j];
                {
                    Stage ours(set, true, 1, 1, true, raw);
                    const double before = peakNow();
                    row.ours.push_back(loop([&] { ours.second(false); }));
                    peaks.push_back(0.5 * (before + peakNow()));
                    row.limits.push_back(limitOf(*ours.f, *ours.in, peaks.back()));
                    row.rLimit.push_back(row.ours.back() / row.limits.back().ms());
                    // One run with the timers attached: every part from the same seconds.
                    StageTimes t;
                    t.clock = cpuSeconds;
                    ours.attach(&t);
                    int n = 0;
                    const double t0 = cpuSeconds();
                    double total = 0;
                    do
                    {
                        ours.second(false);
                        ++n;
                        total = cpuSeconds() - t0;
                    } while (total < 1.0);
                    Split sp = {ours.inputSeconds, t.refresh, t.product, t.inverse, t.overlapAdd, t.filters, 0, total};
                    sp[6] = total - (sp[0] + sp[1] + sp[2] + sp[3] + sp[4] + sp[5]);
                    for (double& v : sp)
                        v *= 1e3 / n;
                    row.splits.push_back(sp);
                    ours.attach(nullptr);
                }
                {
                    Stage ticked(set, true, 1, 1, true, raw);
                    ticked.pullsPerCall = 3;
                    row.tick.push_back(loop([&] { ticked.second(false); }));
                }
                {
                    Stage drifting(set, true, 1, 1, true, raw);
                    drifting.drifting = true;
                    row.drift.push_back(loop([&] { drifting.second(false); }));
                }
                Stage plain(set, false, 1, 1, true, raw);
                {
                    FftwOls o(*plain.f, *plain.in, false);
                    row.batched.push_back(loop([&] { o.second(); }));
                    row.partsBatched.push_back(fftwParts(o));
                }
                {
                    FftwOls o(*plain.f, *plain.in, true);
                    row.channel.push_back(loop([&] { o.second(); }));
                    row.partsChannel.push_back(fftwParts(o));
                }
                if (withFir && !raw)
                {
                    DirectFir d(*plain.f, *plain.in);
                    row.fir.push_back(loop([&] { d.second(); }));
                    row.rFir.push_back(row.ours.back() / row.fir.back());
                }
                row.rBatched.push_back(row.ours.back() / row.batched.back());
                row.rChannel.push_back(row.ours.back() / row.channel.back());
                row.rBest.push_back(row.ours.back() / std::min(row.batched.back(), row.channel.back()));
                std::fprintf(stderr, "round %d %-22s ours %7.2f  FFTW batched %7.2f  FFTW per channel %7.2f ms/s\n",
                             r + 1, formats[j].name.c_str(), row.ours.back(), row.batched.back(), row.channel.back());
            }
        auto median = [](std::vector<double> v) {
            if (v.empty())
                return std::nan("");
            std::sort(v.begin(), v.end());
            return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
        };
        auto worst = [](const std::vector<double>& v) {
            return v.empty() ? std::nan("") : *std::max_element(v.begin(), v.end());
        };
        std::printf("\n%d rounds, one second of 96 kHz input per iteration, CPU ms per second of input on one core; "
                    "each figure: median over the rounds [worst round]; ratios per round, then median [worst]\n",
                    rounds);
        std::printf("arithmetic peak %.1f to %.1f GFLOP/s over the rounds (8-lane multiplies and adds, no FMA); FFT "
                    "kernels %s\n",
                    *std::min_element(peaks.begin(), peaks.end()) * 1e-9,
                    *std::max_element(peaks.begin(), peaks.end()) * 1e-9, fftKernelName());
        // Median over the rounds of one part of the limit.
        auto limitPart = [&](const Row& w, double (*part)(const Limit&)) {
            std::vector<double> v;
            for (const Limit& l : w.limits)
                v.push_back(part(l));
            return median(v);
        };
        std::printf("%-22s %17s %8s | %17s %17s | %15s %15s %15s | %7s %15s\n", "beamformer", "ours", "RTF worst",
                    "FFTW batched", "FFTW per channel", "ours/batched", "ours/per chan.", "ours/stronger", "limit",
                    "ours/limit");
        for (size_t j = 0; j < formats.size(); ++j)
        {
            const Row& w = rows[j];
            const double lim = limitPart(w, [](const Limit& l) { return l.ms(); });
            std::printf("%-22s %7.2f [%7.2f] %8.1f | %7.2f [%7.2f] %7.2f [%7.2f] | %6.3f [%6.3f] %6.3f [%6.3f] %6.3f "
                        "[%6.3f] | %7.2f %6.2f [%6.2f]\n",
                        formats[j].name.c_str(), median(w.ours), worst(w.ours), 1e3 / worst(w.ours), median(w.batched),
                        worst(w.batched), median(w.channel), worst(w.channel), median(w.rBatched), worst(w.rBatched),
                        median(w.rChannel), worst(w.rChannel), median(w.rBest), worst(w.rBest), lim, median(w.rLimit),
                        worst(w.rLimit));
        }
        std::printf("\nOutputs called every third pull (a message-thread tick: about three spectral frames a call), "
                    "and a temperature that moves at every call (one filter made again per call; ours holds one "
                    "temperature, as a recording does)\n"
                    "%-22s %17s %17s %17s\n",
                    "beamformer", "ours, every pull", "every third", "moving temp.");
        for (size_t j = 0; j < formats.size(); ++j)
            std::printf("%-22s %7.2f [%7.2f] %7.2f [%7.2f] %7.2f [%7.2f]\n", formats[j].name.c_str(),
                        median(rows[j].ours), worst(rows[j].ours), median(rows[j].tick), worst(rows[j].tick),
                        median(rows[j].drift), worst(rows[j].drift));
        if (withFir)
        {
            std::printf("\n%-22s %17s %15s\n", "beamformer", "direct FIR", "ours/FIR");
            for (size_t j = 0; j < formats.size(); ++j)
                if (!rows[j].fir.empty())
                    std::printf("%-22s %7.0f [%7.0f] %6.4f [%6.4f]\n", formats[j].name.c_str(), median(rows[j].fir),
                                worst(rows[j].fir), median(rows[j].rFir), worst(rows[j].rFir));
        }
        std::printf("\nStage split of ours, one profiled run (the round of median total), ms per second of input\n");
        std::printf("%-22s %7s %7s %7s %7s %7s %7s %7s %7s\n", "beamformer", "input", "refresh", "product", "inverse",
                    "ov.add", "filters", "rest", "total");
        for (size_t j = 0; j < formats.size(); ++j)
        {
            std::vector<Split> sp = rows[j].splits;
            std::sort(sp.begin(), sp.end(), [](const Split& a, const Split& b) { return a[7] < b[7]; });
            const Split& m = sp[sp.size() / 2];
            std::printf("%-22s %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n", formats[j].name.c_str(), m[0], m[1],
                        m[2], m[3], m[4], m[5], m[6], m[7]);
        }
        std::printf("\nFFTW overlap-save split (median ms per second of input)\n%-22s %26s | %26s\n", "", "batched",
                    "per channel");
        std::printf("%-22s %8s %8s %8s | %8s %8s %8s\n", "beamformer", "forward", "product", "inverse", "forward",
                    "product", "inverse");
        for (size_t j = 0; j < formats.size(); ++j)
        {
            auto part = [&](const std::vector<std::array<double, 3>>& v, int k) {
                std::vector<double> x;
                for (const auto& a : v)
                    x.push_back(a[size_t(k)]);
                return median(x);
            };
            const Row& w = rows[j];
            std::printf("%-22s %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f\n", formats[j].name.c_str(),
                        part(w.partsBatched, 0), part(w.partsBatched, 1), part(w.partsBatched, 2),
                        part(w.partsChannel, 0), part(w.partsChannel, 1), part(w.partsChannel, 2));
        }
        std::printf("\nLimit parts and memory\n%-22s %9s %9s %12s %14s %14s\n", "beamformer", "compute", "table",
                    "table/beam", "input ring", "table bytes/s");
        for (size_t j = 0; j < formats.size(); ++j)
        {
            const Row& w = rows[j];
            const int beams = formats[j].raw ? C : formats[j].set.beams;
            std::printf("%-22s %6.2f ms %6.2f ms %8.1f KiB %10.2f MiB %10.1f MB/s\n", formats[j].name.c_str(),
                        limitPart(w, [](const Limit& l) { return l.compute; }),
                        limitPart(w, [](const Limit& l) { return l.memory; }), w.tableBytes / 1024 / beams,
                        w.ringBytes / 1048576, w.tableBytes * rate / w.hop * 1e-6);
        }
        return 0;
    }

    // Like for like: the alternatives give our samples (the IIR cascades off, after the
    // start-up mute of the first pull).
    std::printf("%-22s %20s %20s %18s %14s %18s\n", "beamformer", "FFTW batched rel. RMS", "FFTW per-chan. rel. RMS",
                "direct FIR rel. RMS", "FIR tail share", "filter delay ms");
    for (Format& fm : formats)
    {
        std::vector<float> ref;
        Stage s(fm.set, false, 1, 1, true, fm.raw);
        s.capture = &ref;
        s.second(false);
        FftwOls o(*s.f, *s.in, false);
        o.second();
        FftwOls p(*s.f, *s.in, true);
        p.second();
        const int B = s.f->getNumBeams();
        if (fm.raw)
        {
            std::printf("%-22s %20.2e %20.2e\n", fm.name.c_str(), relativeRms(o.out, ref, B, 2048, rate),
                        relativeRms(p.out, ref, B, 2048, rate));
            continue;
        }
        DirectFir d(*s.f, *s.in);
        d.second();
        const auto dl = d.delay();
        std::printf("%-22s %20.2e %20.2e %18.2e %14.1e %8.3f (peak %5.3f)\n", fm.name.c_str(),
                    relativeRms(o.out, ref, B, 2048, rate), relativeRms(p.out, ref, B, 2048, rate),
                    relativeRms(d.out, ref, B, 2048, rate), d.tailShare, 1e3 * dl.first / rate, 1e3 * dl.second / rate);
    }
    std::fflush(stdout);

    for (Format& fm : formats)
    {
        const std::string n = fm.name;
        const FilterSet* set = &fm.set;
        const bool raw = fm.raw;
        benchmark::RegisterBenchmark(("ours/" + n).c_str(),
                                     [n, set, raw](benchmark::State& st) {
                                         Stage s(*set, true, 1, 1, true, raw);
                                         timed(st, "ours", n, 1.0, [&] { s.second(false); });
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("input_stage/" + n).c_str(),
                                     [n, set, raw](benchmark::State& st) {
                                         Stage s(*set, true, 1, 1, true, raw);
                                         timed(st, "input", n, 1.0, [&] { s.second(true); });
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        for (bool perChannel : {false, true})
        {
            const std::string kind = perChannel ? "fftw_per_channel" : "fftw_batched";
            benchmark::RegisterBenchmark((kind + "/" + n).c_str(),
                                         [n, set, raw, kind, perChannel](benchmark::State& st) {
                                             Stage s(*set, false, 1, 1, true, raw);
                                             FftwOls o(*s.f, *s.in, perChannel);
                                             timed(st, kind, n, 1.0, [&] { o.second(); });
                                         })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0);
        }
        if (withFir && !raw)
            benchmark::RegisterBenchmark(("direct_fir/" + n).c_str(),
                                         [n, set](benchmark::State& st) {
                                             Stage s(*set, false);
                                             DirectFir d(*s.f, *s.in);
                                             timed(st, "fir", n, 1.0, [&] { d.second(); });
                                         })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0);
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nOne second of 96 kHz input, one core (ms of CPU, mean of each benchmark's iterations; RTF = "
                "real-time factor; the stage split: --rounds)\n");
    std::printf("%-22s %8s %6s | %7s | %12s %16s %13s | %9s %7s\n", "beamformer", "ours", "RTF", "input",
                "FFTW batched", "FFTW per channel", "ours/stronger", "FIR", "ours/FIR");
    auto ms = [](const std::string& k, const std::string& n) {
        auto it = seconds.find(k);
        if (it == seconds.end() || !it->second.count(n))
            return std::nan("");
        return 1e3 * it->second.at(n);
    };
    for (const Format& fm : formats)
    {
        const std::string& n = fm.name;
        const double ours = ms("ours", n), b = ms("fftw_batched", n), c = ms("fftw_per_channel", n);
        std::printf("%-22s %8.2f %6.1f | %7.2f | %12.2f %16.2f %13.3f | %9.1f %7.3f\n", n.c_str(), ours, 1e3 / ours,
                    ms("input", n), b, c, ours / std::min(b, c), ms("fir", n), ours / ms("fir", n));
    }
    return 0;
}
