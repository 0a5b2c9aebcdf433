// CPU time of the output IIR cascades for one second of 96 kHz beams in blocks of
// 1024 frames: one cascade after another per beam, against the lane groups of
// IirCascadeBank on each instruction set the machine has.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/dsp/FilterDesign.h"

using namespace dorvik;

namespace
{

const int rate = 96000, block = 1024;

// Low cut at 80 Hz and a 4th-order crossover at 120 Hz (the first beam the LFE).
std::vector<IirCascade> cascades(int beams)
{
    std::vector<IirCascade> c(static_cast<size_t>(beams));
    for (int b = 0; b < beams; ++b)
        c[size_t(b)].build(designOutputFilter(80, 120, 4, b == 0, 0, rate).toSections());
    return c;
}

std::vector<float> input(int beams)
{
    std::mt19937 rng(1);
    std::normal_distribution<float> nd(0, 0.1f);
    std::vector<float> x(size_t(block) * size_t(beams));
    for (float& v : x)
        v = nd(rng);
    return x;
}

void perBeam(benchmark::State& st)
{
    const int B = int(st.range(0));
    std::vector<IirCascade> c = cascades(B);
    const std::vector<float> in = input(B);
    std::vector<float> x(in.size());
    for (auto _ : st)
    {
        for (int t = 0; t < rate; t += block)
        {
            x = in; // fresh samples every block, as from the beam matrix
            for (int b = 0; b < B; ++b)
                c[size_t(b)].run(block, x.data() + b, B);
        }
        benchmark::DoNotOptimize(x.data());
    }
    st.counters["ns/sample"] = benchmark::Counter(double(rate) * B, benchmark::Counter::kIsIterationInvariantRate |
                                                                        benchmark::Counter::kInvert);
}

void bank(benchmark::State& st, IirPath path)
{
    if (!IirCascadeBank::supported(path))
    {
        st.SkipWithError("instruction set not available");
        return;
    }
    const int B = int(st.range(0));
    IirCascadeBank k;
    k.build(cascades(B), path);
    const std::vector<float> in = input(B);
    std::vector<float> x(in.size());
    for (auto _ : st)
    {
        for (int t = 0; t < rate; t += block)
        {
            x = in;
            k.run(block, x.data());
        }
        benchmark::DoNotOptimize(x.data());
    }
    st.counters["ns/sample"] = benchmark::Counter(double(rate) * B, benchmark::Counter::kIsIterationInvariantRate |
                                                                        benchmark::Counter::kInvert);
}

void args(benchmark::internal::Benchmark* b)
{
    for (int beams : {1, 5, 11, 16, 24, 32})
        b->Arg(beams);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(perBeam)->Apply(args);
BENCHMARK_CAPTURE(bank, sse2, IirPath::sse2)->Apply(args);
BENCHMARK_CAPTURE(bank, avx2, IirPath::avx2)->Apply(args);
BENCHMARK_CAPTURE(bank, avx512, IirPath::avx512)->Apply(args);

} // namespace

BENCHMARK_MAIN();
