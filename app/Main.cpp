#include "app/DorvikApplication.h"

START_JUCE_APPLICATION(DorvikApplication)
