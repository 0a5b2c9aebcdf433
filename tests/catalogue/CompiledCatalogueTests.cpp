// The process-wide catalogue loaded from the compiled-in files.
#include "data/catalogue/ConfigFile.h"
#include "data/resources/Resources.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

using dorvik::ConfigFile;

// Half of the threads call getInstance and half getInstanceOrNull, so the case also shows that the
// two entry points hand out the same object.
TEST(CompiledCatalogue, FirstCallsFromManyThreadsShareOneInstance)
{
    // ctest runs every case in a process of its own, so these threads race for the
    // first load.
    constexpr int threads = 8;
    // Holds each thread until all eight have arrived, so that their first calls overlap instead of
    // running one after another.
    std::latch start(threads);
    // One slot per thread, allocated before the threads start. Each thread writes its own element
    // and the slots are read after the joins, so no lock is needed.
    std::vector<ConfigFile*> seen(threads, nullptr);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = i % 2 ? ConfigFile::getInstance() : ConfigFile::getInstanceOrNull();
        });
    for (auto& t : pool)
        t.join();
    // Slot 0 comes from getInstanceOrNull. Null has to be ruled out first, since eight null
    // pointers would also compare equal.
    ASSERT_NE(seen[0], nullptr);
    for (ConfigFile* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(ConfigFile::loadVersion(2), seen[0]);
}

TEST(CompiledCatalogue, Contents)
{
    const ConfigFile& cat = *ConfigFile::getInstance();
    // Text of the whole tree before the reads below. The comparison at the end shows that lookups,
    // including those of absent entries, left the tree as it was.
    const std::string before = JSON::writeString(cat.getRoot());
    EXPECT_EQ(cat.numBeamformers(), 33);
    EXPECT_EQ(cat.beamformerName(0), "Long range");
    EXPECT_EQ(cat.beamformerName(24), "Raw array input");
    EXPECT_EQ(cat.numOrientations(24), 1);
    EXPECT_EQ(cat.orientationName(24, 0), "undefined");
    EXPECT_EQ(cat.orientationRank(24, 0), 0);
    EXPECT_EQ(cat.orientationRank(3, 1), 3);
    EXPECT_EQ(cat.getNchin(), 84);
    EXPECT_EQ(cat.productName(), "qmx");
    EXPECT_EQ(cat.beamformerIndex("Surround 22.2"), 32);

    float rot[9];
    cat.getRot(0, 0, rot);
    EXPECT_EQ(std::vector<float>(rot, rot + 9), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, -1, 0}));
    cat.getRot(0, 1, rot);
    EXPECT_EQ(std::vector<float>(rot, rot + 9), (std::vector<float>{0, 1, 0, 0, 0, 1, 1, 0, 0}));
    cat.getRot(24, 0, rot);
    EXPECT_EQ(std::vector<float>(rot, rot + 9), std::vector<float>(9, 0.0f));

    EXPECT_EQ(cat.lfeFlags(20, 0), (std::vector<bool>{false, false, false, true, false, false}));
    std::vector<bool> lfe32(24, false);
    lfe32[3] = lfe32[9] = true;
    EXPECT_EQ(cat.lfeFlags(32, 0), lfe32);
    EXPECT_TRUE(cat.lfeFlags(24, 0).empty());
    EXPECT_EQ(cat.beamName(0, 0, 0), "");
    EXPECT_EQ(cat.beamName(4, 0, 1), "Back");

    EXPECT_EQ(dorvik::beamformerLabel(12),
              "Omnidirectional\nA pattern with flat and equal frequency response in all directions");
    // Index 40 lies past the 33 entries. The name falls back to "null" and the rank to 0, while
    // numOrientations throws.
    EXPECT_EQ(cat.beamformerName(40), "null");
    EXPECT_EQ(cat.orientationRank(40, 0), 0);
    EXPECT_THROW(cat.numOrientations(40), std::error_code);
    EXPECT_EQ(cat.numBeamformers(), 33);

    EXPECT_EQ(cat.beamformerIcon(0), getResource("icon-HIDIR.svg"));
    EXPECT_EQ(cat.productIcon(), getResource("icon-tql3.svg"));
    EXPECT_EQ(cat.orientationIcon(0, 1), getResource("side-address.svg"));
    EXPECT_FALSE(cat.beamformerIcon(0).empty());
    for (int a = 0; a < cat.numBeamformers(); ++a)
    {
        EXPECT_FALSE(cat.beamformerIcon(a).empty()) << a;
        for (int b = 0; b < cat.numOrientations(a); ++b)
            EXPECT_FALSE(cat.orientationIcon(a, b).empty()) << a << "/" << b;
    }
    EXPECT_EQ(JSON::writeString(cat.getRoot()), before);
}

#ifdef DORVIK_HAVE_FILTER_SETS
TEST(CompiledCatalogue, EveryBeamformerLoadsItsFilters)
{
    const ConfigFile& cat = *ConfigFile::getInstance();
    for (int a = 0; a < cat.numBeamformers(); ++a)
        for (int b = 0; b < cat.numOrientations(a); ++b)
        {
            // No valid result is -1, so an output that filterInfo leaves unwritten fails the
            // checks below.
            int taps = -1, nchin = -1, nbeams = -1;
            float rateScale = -1;
            ASSERT_NO_THROW(cat.filterInfo(a, b, &taps, &nchin, &nbeams, &rateScale)) << a << "/" << b;
            EXPECT_EQ(nchin, 84);
            EXPECT_EQ(nbeams, int(cat.lfeFlags(a, b).size()));
            if (nbeams == 0)
            {
                EXPECT_EQ(taps, 0);
                EXPECT_EQ(rateScale, 0.0f);
            }
            else
            {
                EXPECT_EQ(taps, 199) << a << "/" << b;
                EXPECT_EQ(rateScale, 729.7755126953125f) << a << "/" << b;
            }
            // The buffer has one element more than the filters need, and 1e30 marks what has not
            // been written. The last element must keep the mark, which catches a write past the
            // end, and the others must lose it, which catches gaps. Without beams the size is 0 x
            // 0 x 84 + 1 = 1, so just the guard element is left and the loop does not run.
            std::vector<float> out(size_t(taps) * nbeams * nchin + 1, 1e30f);
            ASSERT_NO_THROW(cat.loadFilters(a, b, out.data())) << a << "/" << b;
            EXPECT_EQ(out.back(), 1e30f);
            for (size_t i = 0; i + 1 < out.size(); ++i)
                ASSERT_NE(out[i], 1e30f) << a << "/" << b << " element " << i;
        }
}
#endif
