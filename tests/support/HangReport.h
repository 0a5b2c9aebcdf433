#pragma once

// For a watchdog about to end a hung test: every thread's stack, printed by gdb attached to
// this process (nothing when gdb is missing or may not attach), then the caller exits.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace testsupport
{
inline void printThreadsOfThisProcess()
{
    const std::string command = "timeout 30 gdb -p " + std::to_string(::getpid()) +
                                " -batch -nx -ex 'thread apply all bt' </dev/null 1>&2 2>/dev/null";
    std::fflush(stdout);
    std::fflush(stderr);
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "(no stacks: gdb is missing or could not attach)\n");
}
} // namespace testsupport
