// Identity of files named by an export target.
#pragma once

#include <string>

namespace dorvik
{

// True when both paths name one existing file (device and inode, links followed).
bool sameFileIdentity(const std::string& a, const std::string& b);

} // namespace dorvik
