// Our multichannel FFT next to FFTW (single precision, fftwf_plan_many_dft_r2c/c2r on the
// same interleaved layout, FFTW_MEASURE, planning outside the timed loop). After the
// benchmarks it prints our time over FFTW's for every case.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fft/FFT.h"

namespace {

struct Case {
    const char* name;
    int n, C;
    bool inverse;
    bool misaligned;  // arrays 4 bytes off a 32-byte boundary
};

const Case kCases[] = {
    {"1536x88/forward", 1536, 88, false, false},
    {"1536x88/inverse", 1536, 88, true, false},
    {"1536x88/forward/misaligned", 1536, 88, false, true},
    {"1536x88/inverse/misaligned", 1536, 88, true, true},
    {"1600x4/forward", 1600, 4, false, false},
    {"1600x4/inverse", 1600, 4, true, false},
    {"3072x8/forward", 3072, 8, false, false},
    {"3072x8/inverse", 3072, 8, true, false},
    {"486x1/forward", 486, 1, false, false},
    {"486x1/inverse", 486, 1, true, false},
    {"1296x1/forward", 1296, 1, false, false},
    {"1296x1/inverse", 1296, 1, true, false},
    {"199x1/forward", 199, 1, false, false},
    {"199x1/inverse", 199, 1, true, false},
};

// Buffers shared by both libraries: input time data, spectra, output time data.
struct Buffers {
    explicit Buffers(const Case& c) {
        const size_t frames = size_t(c.n) * c.C, bins = size_t(c.n / 2 + 1) * c.C;
        const size_t off = c.misaligned ? 1 : 0;
        timeIn = alloc(frames + 8) + off;
        timeOut = alloc(frames + 8) + off;
        spec = reinterpret_cast<std::complex<float>*>(alloc(2 * bins + 8) + 2 * off);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1, 1);
        for (size_t i = 0; i < frames; ++i) timeIn[i] = u(rng);
        for (size_t i = 0; i < bins; ++i) spec[i] = {u(rng), u(rng)};
    }
    float* alloc(size_t n) {
        auto* p = static_cast<float*>(fftwf_malloc(n * sizeof(float)));  // 32-byte aligned
        std::memset(p, 0, n * sizeof(float));
        owned.emplace_back(p, &fftwf_free);
        return p;
    }
    float* timeIn;
    float* timeOut;
    std::complex<float>* spec;
    std::vector<std::unique_ptr<void, void (*)(void*)>> owned;
};

std::map<std::string, double> ours, theirs;

void benchOurs(benchmark::State& state, Case c) {
    Buffers b(c);
    dorvik::FFT fft(c.n, c.C);
    for (auto _ : state) {
        if (c.inverse)
            fft.inverse(b.spec, b.timeOut);
        else
            fft.forward(b.timeIn, b.spec);
        benchmark::ClobberMemory();
    }
}

void benchFftw(benchmark::State& state, Case c) {
    Buffers b(c);
    const int n = c.n;
    fftwf_plan plan;
    auto* spec = reinterpret_cast<fftwf_complex*>(b.spec);
    if (c.inverse)
        plan = fftwf_plan_many_dft_c2r(1, &n, c.C, spec, nullptr, c.C, 1, b.timeOut, nullptr, c.C,
                                       1, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
    else
        plan = fftwf_plan_many_dft_r2c(1, &n, c.C, b.timeIn, nullptr, c.C, 1, spec, nullptr, c.C,
                                       1, FFTW_MEASURE);
    if (!plan) {
        state.SkipWithError("FFTW could not plan");
        return;
    }
    // FFTW_MEASURE overwrites the arrays while planning: refill them.
    Buffers fresh(c);
    std::memcpy(b.timeIn, fresh.timeIn, sizeof(float) * size_t(c.n) * c.C);
    std::memcpy(b.spec, fresh.spec, sizeof(std::complex<float>) * size_t(c.n / 2 + 1) * c.C);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
}

// Collects the per-iteration real time of every run to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.benchmark_name();
            const double t = r.GetAdjustedRealTime();
            if (name.rfind("dorvik/", 0) == 0) ours[name.substr(7)] = t;
            if (name.rfind("fftw/", 0) == 0) theirs[name.substr(5)] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("dorvik/") + c.name).c_str(), benchOurs, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("fftw/") + c.name).c_str(), benchFftw, c)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-30s %12s %12s %8s\n", "case", "dorvik us", "fftw us", "ratio");
    for (const Case& c : kCases) {
        auto a = ours.find(c.name), b = theirs.find(c.name);
        if (a == ours.end() || b == theirs.end()) continue;
        std::printf("%-30s %12.2f %12.2f %8.3f\n", c.name, a->second, b->second,
                    a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}
