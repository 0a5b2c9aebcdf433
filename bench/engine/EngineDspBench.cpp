// CPU time to render one second of 96 kHz microphone input (input stage plus one
// beam/filter stage, host blocks of 512 frames at 48 kHz) for several beamformers,
// against two straightforward alternatives with the same filters: a direct
// time-domain FIR matrix and an FFTW overlap-save convolution.
#include <benchmark/benchmark.h>
#include <fftw3.h>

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
#include "engine/dsp/OutputFilter.h"
#include "fft/ParallelPool.h"

using namespace dorvik;

namespace {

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
        for (float& s : v) s = nd(rng);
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
struct FilterSet {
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
    try {
        int capsules = 0;
        cat.filterInfo(b, 0, &s.taps, &capsules, &s.beams, &s.rateScale);
        s.coefficients.resize(size_t(s.taps) * size_t(s.beams) * C);
        cat.loadFilters(b, 0, s.coefficients.data());
    } catch (const std::error_code&) {
        syntheticFilters = true;
        s.taps = 199;
        s.rateScale = designRateScale;
        s.coefficients.assign(size_t(s.taps) * size_t(s.beams) * C, 0.0f);
        std::mt19937 rng{unsigned(b)};
        std::uniform_real_distribution<float> u(-0.02f, 0.02f);
        for (int k = 0; k < s.beams; ++k)
            for (int c = 0; c < C; ++c) {
                float a = u(rng);
                for (int j = -8; j <= 8; ++j)
                    s.coefficients[(size_t(99 + j) * size_t(s.beams) + size_t(k)) * C + size_t(c)] =
                        a * float(0.5 + 0.5 * std::cos(j * M_PI / 9));
            }
    }
    return s;
}

struct Stage {
    float temperature = 25;
    std::shared_ptr<MetaFilterIn> in;
    std::unique_ptr<MicFilterOut> f;
    std::vector<float> out;
    bool hashing = false;
    uint64_t hash = 1469598103934665603ull; // FNV-1a of the output samples when hashing

    Stage(const FilterSet& s, bool iir, int refresh = 1)
    {
        in = std::make_shared<MetaFilterIn>(float(rate), block, 8, C, &temperature, s.taps, s.rateScale);
        f = std::make_unique<MicFilterOut>(in);
        f->setupFromTaps(s.taps, s.beams, C, s.coefficients.data(), s.rateScale, s.lfe, iir ? 80.0f : 0.0f,
                         iir ? 120.0f : 0.0f, 4, 8000, 2, 1, 1);
        f->refreshCount = refresh;
        out.resize(size_t(in->getHop()) * 8 * size_t(s.beams));
    }

    // One second of input in host-sized pulls; inputOnly skips the filter stage.
    void second(bool inputOnly)
    {
        const float* x = oneSecond().data();
        for (int t = 0; t < rate; t += hostDeviceFrames) {
            int n = std::min(hostDeviceFrames, rate - t);
            in->proc(x + (hotInput() ? 0 : size_t(t) * C), n, processPool);
            if (inputOnly) {
                f->matrix().readPosition.store(in->getInput()->getPosition());
                continue;
            }
            f->setSpeedFactor(f->currentSpeedFactor());
            int m = f->getNframes();
            f->proc(out.data(), m, processPool);
            if (hashing)
                for (size_t i = 0; i < size_t(m) * size_t(f->getNumBeams()); ++i) {
                    uint32_t u;
                    std::memcpy(&u, &out[i], 4);
                    hash = (hash ^ u) * 1099511628211ull;
                }
        }
        benchmark::DoNotOptimize(out.data());
    }
};

// Overlap-save with FFTW at the engine's transform size and hop, full-band spectra.
struct FftwOls {
    int B, nfft, hop, bins;
    float* time;               // C x nfft, planar per capsule
    fftwf_complex* X;          // C x bins
    fftwf_complex* Y;          // B x bins
    float* y;                  // B x nfft
    std::vector<float> H;      // B x C x bins x 2 (interleaved complex)
    fftwf_plan fwd, inv;
    std::vector<float> out;

    FftwOls(const MicFilterOut& f, const MetaFilterIn& in)
        : B(f.getNumBeams()), nfft(in.getNfft()), hop(in.getHop()), bins(in.getNfft() / 2 + 1)
    {
        time = fftwf_alloc_real(size_t(C) * nfft);
        X = fftwf_alloc_complex(size_t(C) * bins);
        Y = fftwf_alloc_complex(size_t(B) * bins);
        y = fftwf_alloc_real(size_t(B) * nfft);
        std::fill(time, time + size_t(C) * nfft, 0.0f);
        fwd = fftwf_plan_many_dft_r2c(1, &nfft, C, time, nullptr, 1, nfft, X, nullptr, 1, bins, FFTW_MEASURE);
        inv = fftwf_plan_many_dft_c2r(1, &nfft, B, Y, nullptr, 1, bins, y, nullptr, 1, nfft, FFTW_MEASURE);
        std::fill(time, time + size_t(C) * nfft, 0.0f);
        const int lanes = in.getInput()->getLanes();
        H.resize(size_t(B) * C * bins * 2);
        for (int b = 0; b < B; ++b)
            for (int k = 0; k < bins; ++k) {
                const float* e = f.matrix().filterEntry(b, k);
                for (int c = 0; c < C; ++c) {
                    H[((size_t(b) * C + size_t(c)) * bins + size_t(k)) * 2] = e[c];
                    H[((size_t(b) * C + size_t(c)) * bins + size_t(k)) * 2 + 1] = e[lanes + c];
                }
            }
        out.resize(size_t(hop) * B);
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
        for (int t0 = 0; t0 < rate; t0 += hop) {
            const int n = std::min(hop, rate - t0);
            for (int c = 0; c < C; ++c) {
                float* tc = time + size_t(c) * nfft;
                std::copy(tc + n, tc + nfft, tc); // keep the last nfft - n samples
                for (int t = 0; t < n; ++t) tc[nfft - n + t] = x[size_t(t0 + t) * C + size_t(c)];
            }
            fftwf_execute(fwd);
            for (int b = 0; b < B; ++b) {
                float* yb = reinterpret_cast<float*>(Y + size_t(b) * bins);
                std::fill(yb, yb + 2 * size_t(bins), 0.0f);
                for (int c = 0; c < C; ++c) {
                    const float* xc = reinterpret_cast<const float*>(X + size_t(c) * bins);
                    const float* h = H.data() + (size_t(b) * C + size_t(c)) * bins * 2;
                    for (int k = 0; k < bins; ++k) {
                        yb[2 * k] += xc[2 * k] * h[2 * k] - xc[2 * k + 1] * h[2 * k + 1];
                        yb[2 * k + 1] += xc[2 * k] * h[2 * k + 1] + xc[2 * k + 1] * h[2 * k];
                    }
                }
            }
            fftwf_execute(inv);
            for (int t = 0; t < n; ++t)
                for (int b = 0; b < B; ++b) out[size_t(t) * B + size_t(b)] = y[size_t(b) * nfft + size_t(nfft - n + t)];
        }
        benchmark::DoNotOptimize(out.data());
    }
};

// Direct FIR matrix: 84 x 199 taps per beam, applied sample by sample (over a part of
// the second; the time is scaled to one second).
struct DirectFir {
    static constexpr int frames = 4800;
    int B, taps;
    std::vector<float> h;      // B x C x taps
    std::vector<float> planar; // C x (taps - 1 + frames)
    std::vector<float> y;      // B x frames

    explicit DirectFir(const FilterSet& s) : B(s.beams), taps(s.taps)
    {
        h.resize(size_t(B) * C * size_t(taps));
        for (int b = 0; b < B; ++b)
            for (int c = 0; c < C; ++c)
                for (int t = 0; t < taps; ++t)
                    h[(size_t(b) * C + size_t(c)) * size_t(taps) + size_t(t)] =
                        s.coefficients[(size_t(t) * size_t(B) + size_t(b)) * C + size_t(c)];
        planar.assign(size_t(C) * size_t(taps - 1 + frames), 0.0f);
        y.resize(size_t(B) * frames);
    }

    void part()
    {
        const float* x = oneSecond().data();
        const size_t len = size_t(taps - 1 + frames);
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < frames; ++t) planar[size_t(c) * len + size_t(taps - 1 + t)] = x[size_t(t) * C + size_t(c)];
        for (int b = 0; b < B; ++b) {
            float* yb = y.data() + size_t(b) * frames;
            std::fill(yb, yb + frames, 0.0f);
            for (int c = 0; c < C; ++c) {
                const float* hc = h.data() + (size_t(b) * C + size_t(c)) * size_t(taps);
                const float* xc = planar.data() + size_t(c) * len + size_t(taps - 1);
                for (int j = 0; j < taps; ++j) {
                    const float w = hc[j];
                    const float* xs = xc - j;
                    for (int t = 0; t < frames; ++t) yb[t] += w * xs[t];
                }
            }
        }
        benchmark::DoNotOptimize(y.data());
    }
};

std::map<std::string, std::map<std::string, double>> seconds; // kind -> beamformer -> s per second of input

template <class F>
void timed(benchmark::State& state, const std::string& kind, const std::string& name, double scale, F&& f)
{
    double total = 0;
    long n = 0;
    for (auto _ : state) {
        double t0 = cpuSeconds();
        f();
        total += cpuSeconds() - t0;
        ++n;
    }
    double perSecond = total / double(n) * scale;
    seconds[kind][name] = perSecond;
    state.counters["RTF"] = 1.0 / perSecond;
}

struct Format {
    std::string name;
    FilterSet set;
};

} // namespace

int main(int argc, char** argv)
{
    ConfigFile* cat = ConfigFile::getInstance();
    oneSecond(); // the input is made before any timing
    std::vector<Format> formats;
    for (const char* name : {"Cardioid", "Ambisonics 1st order", "Ambisonics 3rd order", "Surround 7.1",
                             "Surround 22.2", "SPS32"}) {
        int b = cat->beamformerIndex(name);
        if (b < 0) continue;
        formats.push_back({name, loadSet(*cat, b)});
    }
    if (syntheticFilters) std::printf("note: compiled-in filter sets missing, synthetic filters of the same size\n");

    // --profile=<beamformer>:<ours|input|fftw>:<seconds of input>: runs one path alone
    // (for perf), no benchmarks.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--profile=", 0) != 0) continue;
        const std::string spec = a.substr(10);
        const size_t p1 = spec.find(':'), p2 = spec.rfind(':');
        if (p1 == std::string::npos || p2 == p1) return 2;
        const std::string name = spec.substr(0, p1), kind = spec.substr(p1 + 1, p2 - p1 - 1);
        const int count = std::atoi(spec.c_str() + p2 + 1);
        for (Format& fm : formats) {
            if (fm.name != name) continue;
            Stage s(fm.set, kind != "no_iir");
            std::fprintf(stderr, "%s: %d beams, bins 0..%d of %d\n", name.c_str(), s.f->getNumBeams(),
                         s.f->matrix().topBin(), s.in->getNfft() / 2);
            if (kind == "fftw") {
                FftwOls o(*s.f, *s.in);
                for (int k = 0; k < count; ++k) o.second();
            } else {
                s.hashing = std::getenv("DORVIK_BENCH_HASH") != nullptr; // to compare builds bit for bit
                const double t0 = cpuSeconds();
                for (int k = 0; k < count; ++k) s.second(kind == "input");
                if (count > 0) std::fprintf(stderr, "%.3f ms per second of input\n", (cpuSeconds() - t0) * 1e3 / count);
                if (s.hashing) std::fprintf(stderr, "output hash %016llx\n", (unsigned long long)s.hash);
            }
            return 0;
        }
        return 2;
    }

    static std::vector<std::unique_ptr<Stage>> keep;
    for (Format& fm : formats) {
        const std::string n = fm.name;
        const FilterSet* set = &fm.set;
        benchmark::RegisterBenchmark(("ours/" + n).c_str(), [n, set](benchmark::State& st) {
            Stage s(*set, true);
            timed(st, "ours", n, 1.0, [&] { s.second(false); });
        })->Unit(benchmark::kMillisecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(("ours_no_iir/" + n).c_str(), [n, set](benchmark::State& st) {
            Stage s(*set, false);
            timed(st, "no_iir", n, 1.0, [&] { s.second(false); });
        })->Unit(benchmark::kMillisecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(("ours_no_refresh/" + n).c_str(), [n, set](benchmark::State& st) {
            Stage s(*set, true, 0);
            timed(st, "no_refresh", n, 1.0, [&] { s.second(false); });
        })->Unit(benchmark::kMillisecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(("input_stage/" + n).c_str(), [n, set](benchmark::State& st) {
            Stage s(*set, true);
            timed(st, "input", n, 1.0, [&] { s.second(true); });
        })->Unit(benchmark::kMillisecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(("inverse_fft/" + n).c_str(), [n, set](benchmark::State& st) {
            const int lanes = laneCount(set->beams);
            FFT fft(1536, lanes);
            dsp::AlignedArray<std::complex<float>> spec(size_t(769) * size_t(lanes));
            dsp::AlignedArray<float> out(size_t(1536) * size_t(lanes));
            const int frames = (rate + 1060) / 1061 + 3; // spectral frames per second
            timed(st, "inverse", n, 1.0, [&] {
                for (int i = 0; i < frames; ++i) fft.inverse(spec.data(), out.data());
                benchmark::DoNotOptimize(out.data());
            });
        })->Unit(benchmark::kMillisecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(("fftw_overlap_save/" + n).c_str(), [n, set](benchmark::State& st) {
            Stage s(*set, false);
            FftwOls o(*s.f, *s.in);
            timed(st, "fftw", n, 1.0, [&] { o.second(); });
        })->Unit(benchmark::kMillisecond)->MinTime(0.3);
        benchmark::RegisterBenchmark(("direct_fir/" + n).c_str(), [n, set](benchmark::State& st) {
            DirectFir d(*set);
            timed(st, "fir", n, double(rate) / DirectFir::frames, [&] { d.part(); });
        })->Unit(benchmark::kMillisecond)->Iterations(1);
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nOne second of 96 kHz input, one core (ms of CPU; RTF = real-time factor)\n");
    std::printf("%-22s %8s %6s | %7s %7s %7s %7s %7s | %8s %6s | %9s %7s\n", "beamformer", "ours", "RTF", "input",
                "matrix", "inverse", "IIR", "refresh", "FFTW OLS", "ratio", "FIR", "ratio");
    auto ms = [](const std::string& k, const std::string& n) {
        auto it = seconds.find(k);
        if (it == seconds.end() || !it->second.count(n)) return std::nan("");
        return 1e3 * it->second.at(n);
    };
    for (const Format& fm : formats) {
        const std::string& n = fm.name;
        double ours = ms("ours", n), input = ms("input", n), inv = ms("inverse", n);
        double iir = ours - ms("no_iir", n), refresh = ours - ms("no_refresh", n);
        double matrix = ours - input - inv - iir - refresh; // product, rearrangement, overlap-add
        std::printf("%-22s %8.2f %6.1f | %7.2f %7.2f %7.2f %7.2f %7.2f | %8.2f %6.2f | %9.1f %7.3f\n", n.c_str(),
                    ours, 1e3 / ours, input, matrix, inv, iir, refresh, ms("fftw", n), ours / ms("fftw", n),
                    ms("fir", n), ours / ms("fir", n));
    }
    return 0;
}
