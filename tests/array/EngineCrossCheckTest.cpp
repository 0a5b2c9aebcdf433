// The designed taps against the engine's own integrator test and removal.
#include "engine/dsp/FilterDesign.h"
#include "engine/dsp/FilterSpectra.h"
#include "tests/array/BuiltSets.h"
#include "tools/filtergen/Generator.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace dorvik;
using namespace dorvik::filtergen;

namespace
{

TEST(EngineCrossCheck, IntegratorClassificationAndRemovalAgree)
{
    for (const char* name : {"OMNI", "CARDIOID", "VOICE0", "HIDIR", "LOWNOISE", "TOA", "SURROUND5_0", "AURO13_0"})
    {
        const DesignedSet& d = suite::designedNamed(name, array::Orientation::vertical);
        // Designed for 40202 Hz, the same rate handed to removeIntegrator below; the two results
        // are comparable only at one rate.
        const ZpkFilter P = designOutputFilter(0, 0, 0, false, 1000.0f, 40202.0f);
        for (size_t k = 0; k < d.beams.size(); ++k)
        {
            // Taps lie beam by beam, then capsule by capsule: 84 * 199 = 16716 floats a beam, so
            // beam 2 starts at 33432. A copy is needed because applyToTaps changes its input in
            // place.
            std::vector<float> engineTaps(d.taps.begin() + k * 84 * 199, d.taps.begin() + (k + 1) * 84 * 199);
            const bool engine = dorvik::hasIntegrator(engineTaps.data(), 84, 199);
            EXPECT_EQ(engine, filtergen::hasIntegrator(engineTaps.data(), 84, 199)) << name << " " << k;
            // The flag stored with the beam must agree as well, not just the two detectors.
            EXPECT_EQ(engine, d.beams[k].integrator) << name << " beam " << k;
            if (!engine)
                continue;
            std::vector<float> mine = engineTaps;
            for (int m = 0; m < 84; ++m)
            {
                dorvik::applyToTaps(&engineTaps[m * 199], 199, P);
                filtergen::removeIntegrator(&mine[m * 199], 199, 40202.0);
            }
            // Sums of squares over all capsules, so the ratios below do not depend on the beam's
            // level.
            double err = 0, ref = 0, outer = 0;
            for (size_t i = 0; i < mine.size(); ++i)
            {
                err += std::pow(double(engineTaps[i]) - mine[i], 2);
                ref += double(mine[i]) * mine[i];
                // The remainder is the tap's place within its capsule. Taps 0 to 9 and 189 to 198
                // count as outer; nearly all energy must lie in the 179 between them.
                const int t = static_cast<int>(i % 199);
                if (t < 10 || t >= 189)
                    outer += double(engineTaps[i]) * engineTaps[i];
            }
            EXPECT_LT(err / ref, 1e-6) << name << " beam " << k;
            EXPECT_LT(outer / ref, 1e-3) << name << " beam " << k << ": compact filter after removal";
        }
    }
}

} // namespace
