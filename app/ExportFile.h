// Files of an export: a new file beside its target, renamed over the target once complete.
// Stand-in for the data layer's beside-file writer until that one is public.
#pragma once

#include <cstdio>
#include <string>

namespace dorvik
{

// A new file (exclusive, 0600) in target's folder; null when it cannot be made.
FILE* createExportBeside(const std::string& target, std::string& besideOut);
// Gives the finished file the target's mode (0644 under the umask when new), renames it over
// target and syncs the folder. False when the rename fails (the beside file then stays).
bool installExportFile(const std::string& beside, const std::string& target);
// True when both paths name one existing file (device and inode).
bool sameFileIdentity(const std::string& a, const std::string& b);

} // namespace dorvik
