// CPU time to render one second of 96 kHz microphone input (input stage plus one
// beam/filter stage, host blocks of 512 frames at 48 kHz) for several beamformers,
// against two alternatives with the same filters at the same rate and length, the same
// instruction set and warm loops: a direct time-domain FIR matrix and an FFTW overlap-save
// convolution. Both are checked against our samples first (relative RMS printed).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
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

    // One second of input in host-sized pulls; inputOnly skips the filter stage.
    void second(bool inputOnly)
    {
        const float* x = oneSecond().data();
        for (int t = 0; t < rate; t += hostDeviceFrames)
        {
            int n = std::min(hostDeviceFrames, rate - t);
            in->proc(x + (hotInput() ? 0 : size_t(t) * C), n, processPool);
            if (inputOnly)
            {
                f->matrix().readPosition.store(in->getInput()->getPosition());
                for (auto& o : more)
                    o->matrix().readPosition.store(in->getInput()->getPosition());
                continue;
            }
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

// Overlap-save with FFTW at the engine's transform size and hop, in the engine's layout
// (spectra bin-major with the capsules interleaved, lanes padded to 88), multiplied and
// summed by the engine's own matrix kernels (chosen at run time, AVX2 where the CPU has it).
struct FftwOls
{
    int B, nfft, hop, bins, lanes, outLanes;
    float* time;      // nfft x C, the window
    fftwf_complex* X; // bins x lanes
    fftwf_complex* Y; // bins x outLanes
    float* y;         // nfft x outLanes
    std::vector<float> scratch;
    const float* H; // the engine's filter table
    const matrix_kernels::Set& kernels;
    fftwf_plan fwd, inv;
    std::vector<float> out; // one second, B interleaved per frame
    bool split = false;     // times the forward transforms, the products and the inverse transforms
    double parts[3] = {0, 0, 0};

    FftwOls(const MicFilterOut& f, const MetaFilterIn& in)
        : B(f.getNumBeams()),
          nfft(in.getNfft()),
          hop(in.getHop()),
          bins(in.getNfft() / 2 + 1),
          lanes(in.getInput()->getLanes()),
          outLanes(laneCount(B)),
          H(f.matrix().filterEntry(0, 0)),
          kernels(matrix_kernels::best())
    {
        time = fftwf_alloc_real(size_t(C) * nfft);
        X = fftwf_alloc_complex(size_t(lanes) * bins);
        Y = fftwf_alloc_complex(size_t(outLanes) * bins);
        y = fftwf_alloc_real(size_t(outLanes) * nfft);
        fwd = fftwf_plan_many_dft_r2c(1, &nfft, C, time, nullptr, C, 1, X, nullptr, lanes, 1, FFTW_MEASURE);
        inv = fftwf_plan_many_dft_c2r(1, &nfft, B, Y, nullptr, outLanes, 1, y, nullptr, outLanes, 1, FFTW_MEASURE);
        std::fill(time, time + size_t(C) * nfft, 0.0f);
        std::fill(&X[0][0], &X[0][0] + 2 * size_t(lanes) * bins, 0.0f); // padded lanes stay zero
        std::fill(&Y[0][0], &Y[0][0] + 2 * size_t(outLanes) * bins, 0.0f);
        scratch.resize(2 * size_t(lanes));
        out.resize(size_t(rate) * B);
    }
    ~FftwOls()
    {
        fftwf_destroy_plan(fwd);
        fftwf_destroy_plan(inv);
        fftwf_free(time);
        fftwf_free(X);
        fftwf_free(Y);
        fftwf_free(y);
    }

    void second()
    {
        const float* x = oneSecond().data();
        auto* Xc = reinterpret_cast<const std::complex<float>*>(X);
        auto* Yc = reinterpret_cast<std::complex<float>*>(Y);
        for (int t0 = 0; t0 < rate; t0 += hop)
        {
            const int n = std::min(hop, rate - t0);
            std::memmove(time, time + size_t(n) * C, sizeof(float) * size_t(nfft - n) * C);
            std::memcpy(time + size_t(nfft - n) * C, x + size_t(t0) * C, sizeof(float) * size_t(n) * C);
            const double t1 = split ? cpuSeconds() : 0;
            fftwf_execute(fwd);
            const double t2 = split ? cpuSeconds() : 0;
            if (B <= matrix_kernels::directBeams)
                kernels.productDirect(Xc, H, lanes, B, 0, bins - 1, Yc, outLanes);
            else
                kernels.productStaged(Xc, H, lanes, B, 0, bins - 1, Yc, outLanes, scratch.data());
            const double t3 = split ? cpuSeconds() : 0;
            fftwf_execute(inv);
            if (split)
            {
                parts[0] += t2 - t1;
                parts[1] += t3 - t2;
                parts[2] += cpuSeconds() - t3;
            }
            for (int t = 0; t < n; ++t)
                std::memcpy(&out[size_t(t0 + t) * B], y + size_t(nfft - n + t) * outLanes, sizeof(float) * B);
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
};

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
    if (syntheticFilters)
        std::printf("note: compiled-in filter sets missing, synthetic filters of the same size\n");

    // --profile=<beamformer>:<ours|no_iir|no_presence|raw|raw_no_presence|input|fftw|fir>:<seconds
    // of input>[:<outputs>]: runs
    // one path alone (for perf, for hashes, for peak RSS), no benchmarks. With outputs > 1,
    // that many Outputs of the beamformer share the one input (the hash is the first's).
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
            Stage s(fm.set, kind != "no_iir" && kind != "fir", 1, outputs,
                    kind != "no_presence" && kind != "raw_no_presence", kind.rfind("raw", 0) == 0);
            std::fprintf(stderr, "%s: %d beams, bins 0..%d of %d, %d Output(s)\n", name.c_str(), s.f->getNumBeams(),
                         s.f->matrix().topBin(), s.in->getNfft() / 2, outputs);
            const double t0 = cpuSeconds();
            if (kind == "fftw")
            {
                FftwOls o(*s.f, *s.in);
                for (int k = 0; k < count; ++k)
                    o.second();
            }
            else if (kind == "fir")
            {
                DirectFir d(*s.f, *s.in);
                for (int k = 0; k < count; ++k)
                    d.second();
            }
            else
            {
                s.hashing = std::getenv("DORVIK_BENCH_HASH") != nullptr; // to compare builds bit for bit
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

    // --rounds=<n>: every path of every beamformer in turn, n rounds, each path a warm loop
    // of at least 1 s of CPU per round; prints the median and the worst round (no benchmarks).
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
        struct Row
        {
            std::vector<double> ours, input, noIir, noRefresh, inverse, fftw, fir, rFftw, rFir, fftwParts[3];
        };
        std::vector<Row> rows(formats.size());
        for (int r = 0; r < rounds; ++r)
            for (size_t j = 0; j < formats.size(); ++j)
            {
                const FilterSet& set = formats[j].set;
                Row& row = rows[j];
                Stage ours(set, true), plain(set, false), fixed(set, true, 0);
                row.ours.push_back(loop([&] { ours.second(false); }));
                row.input.push_back(loop([&] { ours.second(true); }));
                row.noIir.push_back(loop([&] { plain.second(false); }));
                row.noRefresh.push_back(loop([&] { fixed.second(false); }));
                {
                    const int lanes = laneCount(set.beams), N = plain.in->getNfft();
                    FFT fft(N, lanes);
                    dsp::AlignedArray<std::complex<float>> spec(size_t(N / 2 + 1) * size_t(lanes));
                    dsp::AlignedArray<float> o(size_t(N) * size_t(lanes));
                    const int frames = (rate + hostDeviceFrames - 1) / hostDeviceFrames; // one frame a pull
                    row.inverse.push_back(loop([&] {
                        for (int k = 0; k < frames; ++k)
                            fft.inverse(spec.data(), o.data());
                        benchmark::DoNotOptimize(o.data());
                    }));
                }
                {
                    FftwOls o(*plain.f, *plain.in);
                    row.fftw.push_back(loop([&] { o.second(); }));
                    o.split = true;
                    for (int k = 0; k < 3; ++k)
                        o.second();
                    for (int k = 0; k < 3; ++k)
                        row.fftwParts[k].push_back(1e3 * o.parts[k] / 3);
                }
                {
                    DirectFir d(*plain.f, *plain.in);
                    row.fir.push_back(loop([&] { d.second(); }));
                }
                row.rFftw.push_back(row.ours.back() / row.fftw.back());
                row.rFir.push_back(row.ours.back() / row.fir.back());
                std::fprintf(stderr, "round %d %-22s ours %7.2f fftw %7.2f fir %8.1f ms/s\n", r + 1,
                             formats[j].name.c_str(), row.ours.back(), row.fftw.back(), row.fir.back());
            }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
        };
        auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
        std::printf("\n%d rounds, one second of 96 kHz input per iteration, CPU ms per second of input; "
                    "median (worst round) of each; stage split from medians\n",
                    rounds);
        std::printf("%-22s %16s %6s | %6s %7s %7s %6s %7s | %16s %14s | %16s %14s\n", "beamformer", "ours", "RTF",
                    "input", "product", "inverse", "IIR", "refresh", "FFTW OLS", "ours/FFTW", "direct FIR", "ours/FIR");
        for (size_t j = 0; j < formats.size(); ++j)
        {
            const Row& w = rows[j];
            const double ours = median(w.ours), input = median(w.input), inv = median(w.inverse);
            const double iir = ours - median(w.noIir), refresh = ours - median(w.noRefresh);
            std::printf("%-22s %7.2f (%6.2f) %6.1f | %6.2f %7.2f %7.2f %6.2f %7.2f | %7.2f (%6.2f) %6.3f (%5.3f) | "
                        "%7.0f (%6.0f) %6.4f (%6.4f)\n",
                        formats[j].name.c_str(), ours, worst(w.ours), 1e3 / worst(w.ours), input,
                        ours - input - inv - iir - refresh, inv, iir, refresh, median(w.fftw),
                        *std::min_element(w.fftw.begin(), w.fftw.end()), median(w.rFftw), worst(w.rFftw), median(w.fir),
                        *std::min_element(w.fir.begin(), w.fir.end()), median(w.rFir), worst(w.rFir));
        }
        std::printf("\nFFTW overlap-save split (median ms per second of input)\n%-22s %8s %8s %8s\n", "beamformer",
                    "forward", "product", "inverse");
        for (size_t j = 0; j < formats.size(); ++j)
            std::printf("%-22s %8.2f %8.2f %8.2f\n", formats[j].name.c_str(), median(rows[j].fftwParts[0]),
                        median(rows[j].fftwParts[1]), median(rows[j].fftwParts[2]));
        return 0;
    }

    // Like for like: the alternatives give our samples (the IIR cascades off, after the
    // start-up mute of the first pull).
    std::printf("%-22s %18s %18s %14s %18s\n", "beamformer", "FFTW OLS rel. RMS", "direct FIR rel. RMS",
                "FIR tail share", "filter delay ms");
    for (Format& fm : formats)
    {
        std::vector<float> ref;
        Stage s(fm.set, false);
        s.capture = &ref;
        s.second(false);
        FftwOls o(*s.f, *s.in);
        o.second();
        DirectFir d(*s.f, *s.in);
        d.second();
        const int B = s.f->getNumBeams();
        const auto dl = d.delay();
        std::printf("%-22s %18.2e %18.2e %14.1e %8.3f (peak %5.3f)\n", fm.name.c_str(),
                    relativeRms(o.out, ref, B, 2048, rate), relativeRms(d.out, ref, B, 2048, rate), d.tailShare,
                    1e3 * dl.first / rate, 1e3 * dl.second / rate);
    }
    std::fflush(stdout);

    static std::vector<std::unique_ptr<Stage>> keep;
    for (Format& fm : formats)
    {
        const std::string n = fm.name;
        const FilterSet* set = &fm.set;
        benchmark::RegisterBenchmark(("ours/" + n).c_str(),
                                     [n, set](benchmark::State& st) {
                                         Stage s(*set, true);
                                         timed(st, "ours", n, 1.0, [&] { s.second(false); });
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("ours_no_iir/" + n).c_str(),
                                     [n, set](benchmark::State& st) {
                                         Stage s(*set, false);
                                         timed(st, "no_iir", n, 1.0, [&] { s.second(false); });
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("ours_no_refresh/" + n).c_str(),
                                     [n, set](benchmark::State& st) {
                                         Stage s(*set, true, 0);
                                         timed(st, "no_refresh", n, 1.0, [&] { s.second(false); });
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("input_stage/" + n).c_str(),
                                     [n, set](benchmark::State& st) {
                                         Stage s(*set, true);
                                         timed(st, "input", n, 1.0, [&] { s.second(true); });
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("inverse_fft/" + n).c_str(),
                                     [n, set](benchmark::State& st) {
                                         const int lanes = laneCount(set->beams);
                                         FFT fft(1536, lanes);
                                         dsp::AlignedArray<std::complex<float>> spec(size_t(769) * size_t(lanes));
                                         dsp::AlignedArray<float> out(size_t(1536) * size_t(lanes));
                                         const int frames = (rate + 1060) / 1061 + 3; // spectral frames per second
                                         timed(st, "inverse", n, 1.0, [&] {
                                             for (int i = 0; i < frames; ++i)
                                                 fft.inverse(spec.data(), out.data());
                                             benchmark::DoNotOptimize(out.data());
                                         });
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark(("fftw_overlap_save/" + n).c_str(),
                                     [n, set](benchmark::State& st) {
                                         Stage s(*set, false);
                                         FftwOls o(*s.f, *s.in);
                                         timed(st, "fftw", n, 1.0, [&] { o.second(); });
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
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

    std::printf("\nOne second of 96 kHz input, one core (ms of CPU; RTF = real-time factor)\n");
    std::printf("%-22s %8s %6s | %7s %7s %7s %7s %7s | %8s %6s | %9s %7s\n", "beamformer", "ours", "RTF", "input",
                "matrix", "inverse", "IIR", "refresh", "FFTW OLS", "ratio", "FIR", "ratio");
    auto ms = [](const std::string& k, const std::string& n) {
        auto it = seconds.find(k);
        if (it == seconds.end() || !it->second.count(n))
            return std::nan("");
        return 1e3 * it->second.at(n);
    };
    for (const Format& fm : formats)
    {
        const std::string& n = fm.name;
        double ours = ms("ours", n), input = ms("input", n), inv = ms("inverse", n);
        double iir = ours - ms("no_iir", n), refresh = ours - ms("no_refresh", n);
        double matrix = ours - input - inv - iir - refresh; // product, rearrangement, overlap-add
        std::printf("%-22s %8.2f %6.1f | %7.2f %7.2f %7.2f %7.2f %7.2f | %8.2f %6.2f | %9.1f %7.3f\n", n.c_str(), ours,
                    1e3 / ours, input, matrix, inv, iir, refresh, ms("fftw", n), ours / ms("fftw", n), ms("fir", n),
                    ours / ms("fir", n));
    }
    return 0;
}
