// Our multichannel FFT next to FFTW (single precision, fftwf_plan_many_dft_r2c/c2r on the
// same interleaved layout, FFTW_MEASURE, planning outside the timed loop). After the
// benchmarks it prints our time over FFTW's for every case.
#include <benchmark/benchmark.h>
#include <cmath>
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

namespace
{

// One transform length, channel count and direction, measured once with each library. The name
// ties the two measurements together, so it has to be unique within kCases.
struct Case
{
    const char* name;
    // n frames of C interleaved channels: sample t of channel ch sits at t * C + ch, and bins are
    // laid out the same way.
    int n, C;
    bool inverse;
    bool misaligned; // arrays 4 bytes off a 32-byte boundary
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
    {"1536x1/forward", 1536, 1, false, false},
    {"1536x1/inverse", 1536, 1, true, false},
    {"486x1/forward", 486, 1, false, false},
    {"486x1/inverse", 486, 1, true, false},
    {"1296x1/forward", 1296, 1, false, false},
    {"1296x1/inverse", 1296, 1, true, false},
    {"199x1/forward", 199, 1, false, false},
    {"199x1/inverse", 199, 1, true, false},
};

// Buffers shared by both libraries: input time data, spectra, output time data.
struct Buffers
{
    // The generator has a fixed seed, so two Buffers built from the same Case hold identical
    // samples and spectra. benchFftw and relativeRms depend on this.
    explicit Buffers(const Case& c)
    {
        // A real transform of n samples has n / 2 + 1 bins, rounded down: 769 per channel for
        // 1536, 100 for 199.
        const size_t frames = size_t(c.n) * c.C, bins = size_t(c.n / 2 + 1) * c.C;
        const size_t off = c.misaligned ? 1 : 0;
        // The 8 spare floats leave room for the shift of a misaligned case.
        timeIn = alloc(frames + 8) + off;
        timeOut = alloc(frames + 8) + off;
        // The spectrum shifts by two floats, one whole complex value, where the time arrays shift
        // by one.
        spec = reinterpret_cast<std::complex<float>*>(alloc(2 * bins + 8) + 2 * off);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1, 1);
        for (size_t i = 0; i < frames; ++i)
            timeIn[i] = u(rng);
        for (size_t i = 0; i < bins; ++i)
            spec[i] = {u(rng), u(rng)};
    }
    // Returns n zeroed floats. The unshifted pointer goes into owned, because fftwf_free needs the
    // address fftwf_malloc gave, not the shifted one the members keep.
    float* alloc(size_t n)
    {
        auto* p = static_cast<float*>(fftwf_malloc(n * sizeof(float))); // 32-byte aligned
        std::memset(p, 0, n * sizeof(float));
        owned.emplace_back(p, &fftwf_free);
        return p;
    }
    float* timeIn;
    float* timeOut;
    std::complex<float>* spec;
    std::vector<std::unique_ptr<void, void (*)(void*)>> owned;
};

// CPU time per iteration by case name, filled by RatioReporter during the run and read by main
// afterwards.
std::map<std::string, double> ours, theirs;

void benchOurs(benchmark::State& state, Case c)
{
    Buffers b(c);
    dorvik::FFT fft(c.n, c.C);
    for (auto _ : state)
    {
        if (c.inverse)
            fft.inverse(b.spec, b.timeOut);
        else
            fft.forward(b.timeIn, b.spec);
        // Makes the compiler treat the output as read, so the transform's writes cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
}

void benchFftw(benchmark::State& state, Case c)
{
    Buffers b(c);
    const int n = c.n;
    fftwf_plan plan;
    auto* spec = reinterpret_cast<fftwf_complex*>(b.spec);
    // Stride C and distance 1 describe the interleaved layout. FFTW's c2r may destroy its input by
    // default; FFTW_PRESERVE_INPUT keeps the spectrum intact, since each iteration transforms the
    // same one.
    if (c.inverse)
        plan = fftwf_plan_many_dft_c2r(1, &n, c.C, spec, nullptr, c.C, 1, b.timeOut, nullptr, c.C, 1,
                                       FFTW_MEASURE | FFTW_PRESERVE_INPUT);
    else
        plan = fftwf_plan_many_dft_r2c(1, &n, c.C, b.timeIn, nullptr, c.C, 1, spec, nullptr, c.C, 1, FFTW_MEASURE);
    if (!plan)
    {
        // A skipped run is reported as an error, so RatioReporter stores no time and main prints
        // no row for the case.
        state.SkipWithError("FFTW could not plan");
        return;
    }
    // FFTW_MEASURE overwrites the arrays while planning: refill them.
    Buffers fresh(c);
    std::memcpy(b.timeIn, fresh.timeIn, sizeof(float) * size_t(c.n) * c.C);
    std::memcpy(b.spec, fresh.spec, sizeof(std::complex<float>) * size_t(c.n / 2 + 1) * c.C);
    for (auto _ : state)
    {
        // The plan is bound to the arrays it was made with, so b has to stay alive until the last
        // execution.
        fftwf_execute(plan);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
}

// Collects the per-iteration real time of every run to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
        {
            // Aggregates such as mean or median are left out. With repetitions, the last one
            // overwrites the earlier times.
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            const std::string name = r.benchmark_name();
            // The value comes in the benchmark's own unit. The microsecond columns in main hold
            // only because both registrations set kMicrosecond.
            const double t = r.GetAdjustedCPUTime(); // CPU time: the machine may be shared
            // Matches the prefix at position 0 only and cuts its 7 characters:
            // "dorvik/199x1/forward" is stored as "199x1/forward", the name main looks up.
            if (name.rfind("dorvik/", 0) == 0)
                ours[name.substr(7)] = t;
            if (name.rfind("fftw/", 0) == 0)
                theirs[name.substr(5)] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

// Relative RMS difference between our output and FFTW's on the same input (our inverse is
// unnormalised like FFTW's).
double relativeRms(const Case& c)
{
    // a is for our transform, b for FFTW's. FFTW_ESTIMATE leaves the arrays untouched while
    // planning, so b needs no refill here.
    Buffers a(c), b(c);
    const int n = c.n;
    dorvik::FFT fft(c.n, c.C);
    auto* spec = reinterpret_cast<fftwf_complex*>(b.spec);
    fftwf_plan plan = c.inverse ? fftwf_plan_many_dft_c2r(1, &n, c.C, spec, nullptr, c.C, 1, b.timeOut, nullptr, c.C, 1,
                                                          FFTW_ESTIMATE | FFTW_PRESERVE_INPUT) :
                                  fftwf_plan_many_dft_r2c(1, &n, c.C, b.timeIn, nullptr, c.C, 1, spec, nullptr, c.C, 1,
                                                          FFTW_ESTIMATE);
    const float* x;
    const float* y;
    size_t count;
    if (c.inverse)
    {
        // A spectrum of a real signal: bin 0 (and bin n/2) real.
        for (int ch = 0; ch < c.C; ++ch)
        {
            // The random fill gives these bins an imaginary part that no real signal has, and the
            // libraries need not treat it alike. With odd n, such as 199, only bin 0 is affected.
            a.spec[size_t(ch)].imag(0);
            if (c.n % 2 == 0)
                a.spec[size_t(c.n / 2) * size_t(c.C) + size_t(ch)].imag(0);
        }
        std::memcpy(b.spec, a.spec, sizeof(std::complex<float>) * size_t(c.n / 2 + 1) * c.C);
        fft.inverse(a.spec, a.timeOut);
        fftwf_execute(plan);
        x = a.timeOut, y = b.timeOut, count = size_t(c.n) * c.C;
    }
    else
    {
        fft.forward(a.timeIn, a.spec);
        fftwf_execute(plan);
        x = reinterpret_cast<const float*>(a.spec), y = reinterpret_cast<const float*>(b.spec);
        // Complex output is compared as plain floats, two per bin.
        count = 2 * size_t(c.n / 2 + 1) * c.C;
    }
    fftwf_destroy_plan(plan);
    double d = 0, e = 0;
    for (size_t i = 0; i < count; ++i)
    {
        // Widening to double before subtracting keeps the small differences from being rounded in
        // single precision.
        d += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
        e += double(y[i]) * y[i];
    }
    // Both sums run over the same count, so the division by count cancels out of the ratio.
    return std::sqrt(d / e);
}

int main(int argc, char** argv)
{
    for (const Case& c : kCases)
    {
        benchmark::RegisterBenchmark((std::string("dorvik/") + c.name).c_str(), benchOurs, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("fftw/") + c.name).c_str(), benchFftw, c)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Passing the reporter explicitly is what fills ours and theirs; the table below needs this
    // call to have finished.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-30s %12s %12s %8s %10s\n", "case", "dorvik us", "fftw us", "ratio", "rel. RMS"); // CPU us
    for (const Case& c : kCases)
    {
        auto a = ours.find(c.name), b = theirs.find(c.name);
        // A case lacks a time when a command-line filter left out either benchmark or its run
        // failed.
        if (a == ours.end() || b == theirs.end())
            continue;
        // A ratio below 1 means our transform took less CPU time: 80 us against 100 us prints
        // 0.800. relativeRms runs its own transforms here, after all timing is done.
        std::printf("%-30s %12.2f %12.2f %8.3f %10.1e\n", c.name, a->second, b->second, a->second / b->second,
                    relativeRms(c));
    }
    benchmark::Shutdown();
    return 0;
}
