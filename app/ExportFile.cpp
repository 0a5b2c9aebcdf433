#include "app/ExportFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace dorvik
{

namespace
{
std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

FILE* createExportBeside(const std::string& target, std::string& besideOut)
{
    std::string pattern = target + ".export-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data()); // O_EXCL, 0600
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "w+b");
    if (f == nullptr)
    {
        ::close(fd);
        ::unlink(buf.data());
        return nullptr;
    }
    besideOut = buf.data();
    return f;
}

bool installExportFile(const std::string& beside, const std::string& target)
{
    struct stat st;
    mode_t mode;
    if (::stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    else
    {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::chmod(beside.c_str(), mode);
    if (::rename(beside.c_str(), target.c_str()) != 0)
        return false;
    const int dir = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0)
    {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool sameFileIdentity(const std::string& a, const std::string& b)
{
    if (a.empty() || b.empty())
        return false;
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace dorvik
