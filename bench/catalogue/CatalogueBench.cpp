// Parsing and writing the compiled-in catalogue, catalogue reads, and a filter load.
#include "data/catalogue/ConfigFile.h"
#include "data/resources/Resources.h"

#include <benchmark/benchmark.h>

#include <vector>

// Measures the JSON catalogue and the filter loading built on it, using Google Benchmark. Each
// function prepares its input before the state loop, so only the loop body is timed, and the
// results go through DoNotOptimize or ClobberMemory so that the compiler cannot drop the work. The
// first three use the compiled-in data, the last builds its own WAV file and catalogue in memory.
static void BM_ParseCatalogue(benchmark::State& state)
{
    const std::string text = getResource("config-2.json");
    for (auto _ : state)
        benchmark::DoNotOptimize(JSON::parse(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseCatalogue);

static void BM_WriteCatalogue(benchmark::State& state)
{
    const JSON::BasicValueRef root = JSON::parse(getResource("config-2.json"));
    for (auto _ : state)
        benchmark::DoNotOptimize(JSON::writeString(root));
}
BENCHMARK(BM_WriteCatalogue);

static void BM_BeamformerNames(benchmark::State& state)
{
    const dorvik::ConfigFile& cat = *dorvik::ConfigFile::getInstance();
    // One iteration reads the names of all beamformers, so the time grows with the catalogue.
    for (auto _ : state)
        for (int a = 0; a < cat.numBeamformers(); ++a)
            benchmark::DoNotOptimize(cat.beamformerName(a));
}
BENCHMARK(BM_BeamformerNames);

// A 16-beam orientation of 84 capsules and 199 taps from one synthetic file.
static void BM_LoadFilters16(benchmark::State& state)
{
    std::string wav = "RIFF";
    // Appends the low n bytes of v, lowest first, as RIFF requires: put(18, 4) gives 12 00 00 00
    // in hex.
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            wav.push_back(char((v >> (8 * i)) & 0xFF));
    };
    const uint32_t channels = 84 * 16, frames = 199;
    put(0, 4);
    wav += "WAVEfmt ";
    // Format tag 3 is IEEE float; the block align is 1344 * 4 = 5376 bytes per frame.
    put(18, 4), put(3, 2), put(channels, 2), put(40202, 4), put(40202 * 4, 4), put(channels * 4, 2), put(32, 2),
        put(0, 2);
    wav += "fact";
    put(4, 4), put(frames, 4);
    wav += "data";
    put(channels * frames * 4, 4);
    // 1344 * 199 * 4 = 1069824 bytes of zero samples, matching the data chunk size written just
    // before.
    wav.append(size_t(channels) * frames * 4, '\0');
    std::string text = R"({"nchin": 84, "beamformers": [{"orientations": [{"beams": [)";
    for (int k = 0; k < 16; ++k)
        text += std::string(k ? "," : "") + R"({"filename": "f.wav", "channel": )" + std::to_string(k) + "}";
    text += "]}]}]}";
    // The reader callback serves both files from memory: "cat" yields the JSON, any other name the
    // WAV.
    const dorvik::ConfigFile cat([&](std::string name) { return name == "cat" ? text : wav; }, "cat");
    std::vector<float> out(size_t(channels) * frames);
    for (auto _ : state)
    {
        cat.loadFilters(0, 0, out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LoadFilters16);
