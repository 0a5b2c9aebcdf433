#include "data/files/BesideFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

const char* const kForeignLinkError = "Link owned by another user";

namespace
{

[[noreturn]] void fail(const char* message)
{
    throw std::string(message);
}

mode_t processUmask()
{
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "r"))
    {
        char line[256];
        while (std::fgets(line, sizeof line, f))
        {
            if (std::strncmp(line, "Umask:", 6) == 0)
            {
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
                break;
            }
        }
        std::fclose(f);
    }
    return mask;
}

std::string readLink(const std::string& path)
{
    std::vector<char> buf(256);
    for (;;)
    {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0)
            fail("Write error");
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

} // namespace

namespace dorvik::files
{

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string leafOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return a == b;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void syncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}

mode_t documentMode(const std::string& target)
{
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    return 0666 & ~processUmask();
}

std::string resolveSaveTarget(const std::string& name)
{
    std::string path = name;
    for (int hop = 0; hop < 40; ++hop)
    {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        const std::string dir = folderOf(path);
        struct stat folder;
        if (::stat(dir.c_str(), &folder) != 0)
            fail("Write error");
        if (st.st_uid != ::geteuid() && st.st_uid != folder.st_uid)
            throw std::string(kForeignLinkError);
        const std::string to = readLink(path);
        const std::string next = (!to.empty() && to[0] == '/') ? to : dir + "/" + to;
        // A dangling link is replaced itself, as before links were checked.
        struct stat end;
        if (::stat(next.c_str(), &end) != 0)
            return path;
        path = next;
    }
    fail("Write error");
}

} // namespace dorvik::files

using namespace dorvik::files;

BesideFile::BesideFile(const std::string& target) : target_(resolveSaveTarget(target))
{
    std::string tmpl = folderOf(target_) + "/." + leafOf(target_) + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
        fail("Write error");
    path_ = buf.data();
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    stream_ = fd_ >= 0 ? ::fdopen(fd, "w+b") : nullptr;
    if (!stream_)
    {
        ::close(fd);
        discard();
        fail("Write error");
    }
}

BesideFile::~BesideFile()
{
    discard();
}

FILE* BesideFile::takeStream()
{
    FILE* s = stream_;
    stream_ = nullptr;
    return s;
}

void BesideFile::commit()
{
    bool ok = !done_;
    if (stream_)
    {
        if (std::fflush(stream_) != 0)
            ok = false;
        if (std::fclose(stream_) != 0)
            ok = false;
        stream_ = nullptr;
    }
    if (ok && ::fsync(fd_) != 0)
        ok = false;
    if (ok)
        ::fchmod(fd_, documentMode(target_));
    if (ok && ::rename(path_.c_str(), target_.c_str()) != 0)
        ok = false;
    if (!ok)
    {
        discard();
        fail("Write error");
    }
    done_ = true;
    ::close(fd_);
    fd_ = -1;
    syncDirectory(folderOf(target_));
}

void BesideFile::discard()
{
    if (stream_)
        std::fclose(stream_);
    stream_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!done_ && !path_.empty())
        ::unlink(path_.c_str());
    done_ = true;
}
