// Test main of the interface tests: JUCE and the interface font for the whole program.
#include "tests/ui/UiTestSupport.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new uitest::JuceEnvironment);
    return RUN_ALL_TESTS();
}
