/*
 * Decides by stat whether two paths reach one file; an empty or missing path never matches
 * anything.
 */
#include "app/ExportFile.h"

#include <sys/stat.h>

namespace dorvik
{

bool sameFileIdentity(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty())
        return false;
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace dorvik
