// dorvik_filtergen: writes the compiled-in filter sets.
//   dorvik_filtergen --out <folder> [--eval] [--sofa <file>] [--set <name>]...
//   dorvik_filtergen --eval [--table-only]  (design and print the evaluation table; exit 1 on a
//                                          failed figure unless --table-only)
//   dorvik_filtergen --capsule-layout (re-run the capsule layout optimisation)
//   dorvik_filtergen --conditioning   (spherical-harmonic matrix conditioning per order)
#include "tools/filtergen/Generator.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

using namespace dorvik;
using namespace dorvik::filtergen;

int main(int argc, char** argv)
{
    std::string out, sofa = DORVIK_KEMAR_SOFA;
    bool eval = false, tableOnly = false;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) out = argv[++i];
        else if (a == "--sofa" && i + 1 < argc) sofa = argv[++i];
        else if (a == "--set" && i + 1 < argc) only.insert(argv[++i]);
        else if (a == "--eval") eval = true;
        else if (a == "--table-only") tableOnly = true;
        else if (a == "--capsule-layout") { printCapsuleLayout(optimiseCapsuleLayout(array::kCapsules, 4000)); return 0; }
        else if (a == "--conditioning") {
            for (int n = 1; n <= 8; ++n) std::printf("order %d: %d coefficients, condition number %.3f\n", n, (n + 1) * (n + 1), array::shConditionNumber(n));
            return 0;
        } else {
            std::fprintf(stderr, "usage: dorvik_filtergen [--out <folder>] [--eval] [--sofa <file>] [--set <name>]\n");
            return 2;
        }
    }
    if (out.empty() && !eval) {
        std::fprintf(stderr, "dorvik_filtergen: nothing to do (give --out <folder> and/or --eval)\n");
        return 2;
    }
    try {
        struct Job { const FilterSet* set; array::Orientation o; };
        const auto sets = filterSets(sofa);
        std::vector<Job> jobs;
        for (const auto& s : sets) {
            if (!only.empty() && !only.count(s.name)) continue;
            for (auto o : {array::Orientation::sideAddress, array::Orientation::vertical}) jobs.push_back({&s, o});
        }
        // Independent designs on a few threads; results are identical for any thread count.
        std::vector<DesignedSet> designed(jobs.size());
        std::atomic<size_t> next{0};
        std::string failure;
        std::mutex failureLock;
        auto work = [&] {
            for (size_t i; (i = next++) < jobs.size();) {
                try {
                    designed[i] = designSet(*jobs[i].set, jobs[i].o, sofa);
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> l(failureLock);
                    failure = e.what();
                }
            }
        };
        const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
        if (!failure.empty()) throw std::runtime_error(failure);
        if (!out.empty())
            for (const auto& d : designed) {
                const std::string path = out + "/" + fileName(d.name, d.orientation);
                const std::string bytes = wavBytes(d);
                std::ofstream f(path, std::ios::binary | std::ios::trunc);
                f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                if (!f) throw std::runtime_error("cannot write " + path);
            }
        if (eval && !printEvaluation(designed) && !tableOnly) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dorvik_filtergen: %s\n", e.what());
        return 1;
    }
    return 0;
}
