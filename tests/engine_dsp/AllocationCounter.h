// Counts every allocation of the program, operator new and the malloc family alike, from
// any thread, between start() and stop() (the definitions are in AllocationTest.cpp).
#pragma once

namespace alloccount
{
void start();
// The allocations since start().
long stop();
} // namespace alloccount
