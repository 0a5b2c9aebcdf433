/*
 * Starts the program: the X11 atoms are prepared first, then JUCE's main runs with a factory that
 * creates DorvikApplication.
 */
#include "app/DorvikApplication.h"
#include "ui/x11/X11Atoms.h"

namespace
{
juce::JUCEApplicationBase* createApplication()
{
    return new DorvikApplication();
}
} // namespace

int main(int argc, char* argv[])
{
    dorvik::prepareX11Atoms();
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
