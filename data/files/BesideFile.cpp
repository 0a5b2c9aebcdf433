#include "data/files/BesideFile.h"
#include "data/files/OverlayFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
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
    // Walks the path a component at a time, folders included: a link anywhere on the way is
    // followed only under the owner rule (its owner is this user or the owner of the folder
    // holding it), so a folder link planted in a shared sticky folder cannot redirect a save.
    // Without any link the name comes back as given.
    const uid_t me = ::geteuid();
    std::vector<std::string> todo; // components still to walk, the next one last
    auto push = [&todo](const std::string& path) {
        std::vector<std::string> parts;
        size_t at = 0;
        while (at <= path.size())
        {
            const size_t slash = path.find('/', at);
            const size_t stop = slash == std::string::npos ? path.size() : slash;
            if (stop > at)
                parts.push_back(path.substr(at, stop - at));
            at = stop + 1;
        }
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    push(name);
    std::string done = !name.empty() && name[0] == '/' ? "/" : ".";
    auto join = [](const std::string& dir, const std::string& leaf) {
        return dir == "/" ? "/" + leaf : dir + "/" + leaf;
    };
    bool linked = false;
    int hops = 0;
    while (!todo.empty())
    {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".")
            continue;
        if (part == "..")
        {
            done = done == "." ? ".." : (leafOf(done) == ".." ? done + "/.." : folderOf(done));
            continue;
        }
        const std::string next = join(done, part);
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        {
            done = next;
            if (::lstat(next.c_str(), &st) != 0)
            {
                // Nothing further exists: the rest is taken as it stands (the save fails there).
                while (!todo.empty())
                {
                    done = join(done, todo.back());
                    todo.pop_back();
                }
            }
            continue;
        }
        struct stat folder;
        if (::stat(done.c_str(), &folder) != 0)
            fail("Write error");
        if (st.st_uid != me && st.st_uid != folder.st_uid)
            throw std::string(kForeignLinkError);
        if (++hops > 40)
            fail("Write error");
        const std::string to = readLink(next);
        if (todo.empty())
        {
            // The last component: a dangling link is replaced itself, as before links were
            // checked.
            const std::string end = (!to.empty() && to[0] == '/') ? to : join(done, to);
            struct stat target;
            if (::stat(end.c_str(), &target) != 0)
            {
                done = next;
                continue;
            }
        }
        linked = true;
        if (!to.empty() && to[0] == '/')
            done = "/";
        push(to);
    }
    return linked ? done : name;
}

} // namespace dorvik::files

using namespace dorvik::files;

namespace
{

std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size()) == nullptr)
        return path;
    return std::string(buf.data()) + "/" + path;
}

// Twelve random letters and digits.
std::string randomSuffix()
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[12] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    {
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(::getpid()) << 32) ^
                     static_cast<uint64_t>(ts.tv_sec) * 2654435761u;
        for (auto& b : bytes)
        {
            v = v * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<unsigned char>(v >> 56);
        }
    }
    std::string out;
    for (unsigned char b : bytes)
        out += digits[b % 62];
    return out;
}

bool writeAt(int fd, const std::string& text, off_t at)
{
    return ::ftruncate(fd, at) == 0 && ::pwrite(fd, text.data(), text.size(), at) == static_cast<ssize_t>(text.size());
}

// Writes text, which begins with what the file holds, over it in one call and truncates
// nothing: killed before the write, the file keeps its old text, never none.
bool extendTo(int fd, const std::string& text)
{
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

} // namespace

BesideFile::BesideFile(const std::string& target) : target_(resolveSaveTarget(target))
{
    // Recognisably a save's: "." + name + ".dorvik-" and twelve random characters. The name is
    // recorded in the temporary folder before the file is made and its identity after, so
    // that the next start can tell a killed save's file from anything else (see
    // removeDeadLeftovers); without a record (the folder cannot be written) the save goes on.
    const std::string stem = folderOf(target_) + "/." + leafOf(target_) + ".dorvik-";
    std::string recordTmpl =
        (tempDirectory.empty() ? std::string(".") : tempDirectory) + "/" + kSaveRecordPrefix + "XXXXXX";
    record_ = ::mkostemp(recordTmpl.data(), O_CLOEXEC);
    if (record_ >= 0 && ::flock(record_, LOCK_EX | LOCK_NB) != 0)
    {
        ::unlink(recordTmpl.c_str());
        ::close(record_);
        record_ = -1;
    }
    if (record_ >= 0)
        recordPath_ = recordTmpl;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        const std::string name = stem + randomSuffix();
        const std::string where = absolute(name);
        const std::string head = "dorvik-save 1\npath " + std::to_string(where.size()) + " " + where + "\n";
        if (record_ >= 0 && !writeAt(record_, head, 0))
            dropRecord();
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
        if (fd >= 0)
        {
            path_ = name;
            struct stat st;
            // The record keeps the path while it gains the identity: a kill between a
            // truncation and the write would leave a record without either, and the file
            // would stay beside the target for good.
            if (record_ >= 0 &&
                (::fstat(fd, &st) != 0 ||
                 !extendTo(record_, head + "identity " + std::to_string(static_cast<uint64_t>(st.st_dev)) + " " +
                                        std::to_string(static_cast<uint64_t>(st.st_ino)) + "\n")))
                dropRecord();
        }
    }
    if (fd < 0)
    {
        dropRecord();
        fail("Write error");
    }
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
    dropRecord();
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
    dropRecord();
}

void BesideFile::dropRecord()
{
    if (record_ < 0)
        return;
    ::unlink(recordPath_.c_str());
    ::close(record_);
    record_ = -1;
}
