// dorvik_filtergen: writes the compiled-in filter sets.
//   dorvik_filtergen --out <folder> [--eval] [--sofa <file>] [--set <name>]...
//   dorvik_filtergen --eval [--table-only] [--from <Hz>]  (design and print the evaluation table
//                     on the dense grid, from that frequency; exit 1 on a failed figure unless --table-only)
//   dorvik_filtergen --eval --in <folder>  (the table of the sets that --out wrote there, not designed again)
//   dorvik_filtergen --capsule-layout (re-run the capsule layout optimisation)
//   dorvik_filtergen --conditioning   (spherical-harmonic matrix conditioning per order)
#include "tools/filtergen/Generator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

using namespace dorvik;
using namespace dorvik::filtergen;

// Parses the options, picks the filter sets, designs them or reads them back from a folder, then
// writes them, evaluates them or both. Data flows one way, from the chosen FilterSets to the
// DesignedSets, which the file writer and the evaluation share. Files are written before the
// evaluation, so a failed figure still leaves them on disk. The exit code is 0 for success, 1 for
// an exception or a failed evaluation and 2 for a wrong command line.
int main(int argc, char** argv)
{
    std::string out, in, sofa = DORVIK_KEMAR_SOFA;
    bool eval = false, tableOnly = false;
    double fromHz = 0;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // An option that takes a value matches only when another argument follows, so a trailing
        // --out drops through to the usage message and exit code 2. The value is taken as it
        // stands: "--out --eval" names a folder called "--eval".
        if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--in" && i + 1 < argc)
            in = argv[++i];
        else if (a == "--sofa" && i + 1 < argc)
            sofa = argv[++i];
        else if (a == "--set" && i + 1 < argc)
            only.insert(argv[++i]);
        else if (a == "--eval")
            eval = true;
        else if (a == "--table-only")
            tableOnly = true;
        else if (a == "--from" && i + 1 < argc)
            fromHz = std::atof(argv[++i]);
        else if (a == "--capsule-layout")
        {
            // Runs as soon as the option is met: valid options before it have no effect and those
            // after it are not parsed.
            printCapsuleLayout(optimiseCapsuleLayout(array::kCapsules, 4000));
            return 0;
        }
        else if (a == "--conditioning")
        {
            // Order 3, for example, has (3 + 1) * (3 + 1) = 16 coefficients.
            for (int n = 1; n <= 8; ++n)
                std::printf("order %d: %d coefficients, condition number %.3f\n", n, (n + 1) * (n + 1),
                            array::shConditionNumber(n));
            return 0;
        }
        else
        {
            std::fprintf(stderr, "usage: dorvik_filtergen [--out <folder> | --in <folder>] [--eval] [--sofa <file>] "
                                 "[--set <name>]\n");
            return 2;
        }
    }
    if (out.empty() && !eval)
    {
        std::fprintf(stderr, "dorvik_filtergen: nothing to do (give --out <folder> and/or --eval)\n");
        return 2;
    }
    if (!in.empty() && !out.empty())
    {
        std::fprintf(stderr, "dorvik_filtergen: --in and --out exclude each other\n");
        return 2;
    }
    try
    {
        std::vector<FilterSet> sets;
        // Without --set every set is kept. The order stays that of filterSets, whatever the order
        // of the --set options.
        for (const auto& s : filterSets(sofa))
            if (only.empty() || only.count(s.name))
                sets.push_back(s);
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<DesignedSet> designed = in.empty() ? designAll(sets, sofa) : readAll(sets, in);
        const auto t1 = std::chrono::steady_clock::now();
        if (!out.empty())
            for (const auto& d : designed)
            {
                const std::string path = out + "/" + fileName(d.name, d.orientation);
                const std::string bytes = wavBytes(d);
                std::ofstream f(path, std::ios::binary | std::ios::trunc);
                f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                // A failed open leaves the stream in its fail state and makes the write a no-op,
                // so this test catches a missing folder too.
                if (!f)
                    throw std::runtime_error("cannot write " + path);
            }
        if (eval)
        {
            EvalGrid grid = EvalGrid::dense();
            // remove_if moves the kept frequencies to the front and erase cuts the rest. With the
            // default of 0 Hz the grid stays whole.
            grid.freqs.erase(std::remove_if(grid.freqs.begin(), grid.freqs.end(), [&](double f) { return f < fromHz; }),
                             grid.freqs.end());
            const auto checks = evaluate(designed, grid);
            // Taken before the table is printed, so slow console output does not count as
            // evaluation time.
            const auto t2 = std::chrono::steady_clock::now();
            const bool ok = printEvaluation(checks);
            std::printf("grid: %zu frequencies (1/24 octave to 19.6 kHz), %zu directions (48 x 96 Gauss-Legendre), "
                        "cones in %d steps; %u threads; %s %.1f s, evaluation %.1f s wall time\n",
                        grid.freqs.size(), grid.dirs.size(), grid.coneSteps,
                        std::max(1u, std::thread::hardware_concurrency()), in.empty() ? "design" : "reading",
                        std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
            if (!ok && !tableOnly)
                return 1;
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "dorvik_filtergen: %s\n", e.what());
        return 1;
    }
    return 0;
}
