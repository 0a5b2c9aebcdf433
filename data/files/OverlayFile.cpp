#include "data/files/OverlayFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <sstream>
#include <vector>

using namespace dorvik::files;

const char* const kTempFilePrefix = "net.velquor.dorvik.";
const char* const kSaveRecordPrefix = ".net.velquor.dorvik.save.";

std::string defaultTempDirectory()
{
    for (const char* var : {"TMP", "TMPDIR"})
    {
        const char* v = std::getenv(var);
        if (v && *v)
            return v;
    }
    return "/var/tmp";
}

std::string tempDirectory = defaultTempDirectory();

namespace
{

[[noreturn]] void fail(const char* message)
{
    throw std::string(message);
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

int64_t mtimeNs(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

uint64_t randomNumber()
{
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
    {
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        v ^= (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
             (static_cast<uint64_t>(::getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&v);
    }
    return v >> 1;
}

// Gives the locked file at hidden the name `name` unless that name exists. 0, or errno.
int nameExclusively(const std::string& hidden, const std::string& name)
{
    if (::link(hidden.c_str(), name.c_str()) == 0)
        return 0;
    if (errno == EEXIST)
        return EEXIST;
    // File systems without hard links.
    if (::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    return errno;
}

// A fresh temporary recording in tempDirectory: created exclusively under a hidden name the
// recovery listing never offers and that tells nothing of the name to come, locked, its
// journal created exclusively (empty, locked while it has no recording) and only then given
// its random prefixed name. So no name a take uses can be known, and planted, before the take
// owns it; in a sticky folder nobody else can remove or replace what it owns.
FILE* createTempFile(std::string& nameOut)
{
    const std::string dir = tempDirectory;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string leaf = kTempFilePrefix + std::to_string(randomNumber());
        const std::string name = joinPath(dir, leaf);
        const std::string hidden =
            joinPath(dir, std::string(".") + kTempFilePrefix + "new." + std::to_string(randomNumber()));
        const int fd = ::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            ::unlink(hidden.c_str());
            ::close(fd);
            continue;
        }
        const std::string journal = journalPath(name);
        const int jfd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (jfd < 0 || ::flock(jfd, LOCK_EX | LOCK_NB) != 0)
        {
            const int error = errno;
            if (jfd >= 0)
            {
                ::unlink(journal.c_str());
                ::close(jfd);
            }
            ::unlink(hidden.c_str());
            ::close(fd);
            if (error == EEXIST || error == EWOULDBLOCK)
                continue;
            return nullptr;
        }
        const int named = nameExclusively(hidden, name);
        ::unlink(hidden.c_str()); // nothing when it was renamed
        if (named != 0)
        {
            ::unlink(journal.c_str());
            ::close(jfd);
            ::close(fd);
            // ENOENT: a start-up's tidying took the hidden file before it was locked.
            if (named == EEXIST || named == ENOENT)
                continue;
            return nullptr;
        }
        ::close(jfd);
        FILE* f = ::fdopen(fd, "w+b");
        if (!f)
        {
            ::unlink(name.c_str());
            ::unlink(journal.c_str());
            ::close(fd);
            return nullptr;
        }
        nameOut = name;
        return f;
    }
    return nullptr;
}

// An existing regular temporary file for update, locked; null when another process holds it
// or when, once locked, the name no longer leads to the file opened (it was renamed into a
// document or deleted meanwhile).
FILE* openExistingTemp(const std::string& name)
{
    const int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st, now;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::lstat(name.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    {
        ::close(fd);
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "r+b");
    if (!f)
        ::close(fd);
    return f;
}

// Closes a record without rewriting its header (a deleted file, or a file to leave as is).
int closeRaw(SoundFile* f)
{
    const int r = std::fclose(f->stream);
    delete f;
    return r;
}

// Closes a record opened for update and gives the file its old size back, header untouched.
void restoreSize(SoundFile* f, off_t size)
{
    const int fd = ::fcntl(fileno(f->stream), F_DUPFD_CLOEXEC, 0);
    closeRaw(f);
    if (fd < 0)
        return;
    (void)::ftruncate(fd, size);
    ::fsync(fd);
    ::close(fd);
}

bool rewriteHeader(SoundFile* f)
{
    if (f->kind == kSoundFileWav || f->kind == kSoundFileRf64)
        updateWavHeader(f);
    else
        updateAiffHeader(f);
    return f->error == 0;
}

// Whether path still leads to the file open at fd (not a link, same device and inode).
bool namesOpenFile(const std::string& path, int fd)
{
    struct stat open, named;
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// Deletes path only while it is the file open at fd (never what took its name since).
bool unlinkIfOpenFile(const std::string& path, int fd)
{
    return namesOpenFile(path, fd) && ::unlink(path.c_str()) == 0;
}

// Copies the whole file open at fd to a synced file beside target and renames it over.
bool copyOver(int fd, const std::string& target)
{
    try
    {
        BesideFile out(target);
        std::vector<char> buf(1 << 20);
        off_t at = 0;
        for (;;)
        {
            const ssize_t got = ::pread(fd, buf.data(), buf.size(), at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return false;
            if (got == 0)
                break;
            if (std::fwrite(buf.data(), 1, static_cast<size_t>(got), out.stream()) != static_cast<size_t>(got))
                return false;
            at += got;
        }
        out.commit();
        return true;
    }
    catch (const std::string&)
    {
        return false;
    }
}

int64_t saturatingSamples(int64_t frames, int channels)
{
    const int64_t limit = (int64_t{1} << 62) / (channels > 0 ? channels : 1);
    if (frames > limit)
        frames = limit;
    if (frames < -limit)
        frames = -limit;
    return frames * channels;
}

bool readWhole(int fd, std::string& out)
{
    char buf[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > (size_t{64} << 20))
            return false;
    }
}

constexpr const char* kJournalMagic = "dorvik-overlay-journal 1\n";

} // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::string> listRecoverableFiles()
{
    std::vector<std::string> out;
    const std::string dir = tempDirectory;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return out;
    const size_t prefixLen = std::strlen(kTempFilePrefix);
    const uid_t me = ::geteuid();
    while (dirent* e = ::readdir(d))
    {
        if (std::strncmp(e->d_name, kTempFilePrefix, prefixLen) != 0)
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        // Skip the live temporary file of a running overlay (it holds an exclusive lock); a
        // shared probe does not disturb another lister.
        const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
        {
            const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
            if (held)
                continue;
        }
        out.push_back(joinPath(dir, e->d_name));
    }
    ::closedir(d);
    return out;
}

namespace
{

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An entry of dir for the tidying: a regular file of this user, opened without following a
// link and locked exclusively (-1 when it is not one, or a live process holds it).
int lockOwnFile(int dir, const char* name, int flags)
{
    const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether dir holds name (any kind), and whether a live process holds it locked.
bool present(int dir, const std::string& name)
{
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool held(int dir, const std::string& name)
{
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

// The partly written file a save record names, removed when it is still that very file.
void removeRecordedSave(int recordFd, std::vector<std::string>& removed)
{
    std::string text;
    if (!readWhole(recordFd, text))
        return;
    std::istringstream in(text);
    std::string magic, word;
    size_t length = 0;
    uint64_t device = 0, inode = 0;
    if (!std::getline(in, magic) || magic != "dorvik-save 1" || !(in >> word >> length) || word != "path" ||
        in.get() != ' ')
        return;
    std::string path(length, '\0');
    if (length == 0 || !in.read(path.data(), static_cast<std::streamsize>(length)))
        return;
    // Without an identity the save was killed as it made the file: the name, unpredictable
    // and recorded first, is ours only while nothing was written to it.
    const bool identified = static_cast<bool>(in >> word >> device >> inode) && word == "identity";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        !startsWith(leafOf(path), ".") || path.find(".dorvik-") == std::string::npos)
        return;
    if (identified ? static_cast<uint64_t>(st.st_dev) != device || static_cast<uint64_t>(st.st_ino) != inode :
                     st.st_size != 0)
        return;
    if (::unlink(path.c_str()) == 0)
        removed.push_back(path);
}

} // namespace

std::vector<std::string> removeDeadLeftovers()
{
    std::vector<std::string> removed;
    const std::string dirName = tempDirectory.empty() ? "." : tempDirectory;
    DIR* d = ::opendir(dirName.c_str());
    if (!d)
        return removed;
    const int dir = ::dirfd(d);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        names.emplace_back(e->d_name);
    const std::string prefix = kTempFilePrefix;
    const std::string hiddenPrefix = "." + prefix;
    const std::string newPrefix = hiddenPrefix + "new.";
    const std::string journalEnd = ".journal";
    auto drop = [&](const std::string& name) {
        if (::unlinkat(dir, name.c_str(), 0) == 0)
            removed.push_back(joinPath(tempDirectory, name));
    };
    for (const std::string& name : names)
    {
        if (startsWith(name, prefix))
        {
            const int fd = lockOwnFile(dir, name.c_str(), O_RDONLY);
            if (fd < 0)
                continue;
            // No whole frame: a header that parses with none after it, or, where no header
            // parses, less than our header and one frame of 84 channels at 24 bits.
            bool empty = false;
            SoundFileHeader h{0, 3, 84, 96000.0f};
            if (SoundFile* f = soundFileOpen(joinPath(tempDirectory, name).c_str(), 0, &h))
            {
                empty = lengthSamples(f) < std::max(h.channels, 1);
                soundFileClose(f);
            }
            else
            {
                struct stat st;
                empty = ::fstat(fd, &st) == 0 && st.st_size < 94 + 84 * 3;
            }
            OverlayJournal j;
            const std::string journal = "." + name + journalEnd;
            const bool based = readJournal(joinPath(tempDirectory, journal), j) && !j.basePath.empty();
            if (empty && !based)
            {
                drop(name);
                if (present(dir, journal))
                    drop(journal);
            }
            ::close(fd);
        }
        else if (startsWith(name, kSaveRecordPrefix))
        {
            const int fd = lockOwnFile(dir, name.c_str(), O_RDONLY);
            if (fd < 0)
                continue;
            removeRecordedSave(fd, removed);
            drop(name);
            ::close(fd);
        }
        else if (startsWith(name, newPrefix))
        {
            const int fd = lockOwnFile(dir, name.c_str(), O_RDONLY);
            if (fd < 0)
                continue;
            drop(name);
            ::close(fd);
        }
        else if (startsWith(name, hiddenPrefix) && endsWith(name, journalEnd))
        {
            const std::string recording = name.substr(1, name.size() - 1 - journalEnd.size());
            if (present(dir, recording))
                continue;
            // Locked while its recording is being made.
            const int fd = lockOwnFile(dir, name.c_str(), O_RDONLY);
            if (fd < 0)
                continue;
            if (!present(dir, recording))
                drop(name);
            ::close(fd);
        }
        else if (startsWith(name, hiddenPrefix) && name.find(journalEnd + ".") != std::string::npos)
        {
            const std::string recording = name.substr(1, name.rfind(journalEnd + ".") - 1);
            if (held(dir, recording))
                continue;
            const int fd = lockOwnFile(dir, name.c_str(), O_RDONLY);
            if (fd < 0)
                continue;
            drop(name);
            ::close(fd);
        }
    }
    ::closedir(d);
    return removed;
}

uint64_t freeDiskSpace(const std::string& path)
{
    std::string p = path;
    for (int depth = 0; depth < 4096 && !p.empty(); ++depth)
    {
        struct statvfs vfs;
        if (::statvfs(p.c_str(), &vfs) == 0)
            return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
        if (errno != ENOENT && errno != ENOTDIR)
            return 0;
        const std::string parent = folderOf(p);
        if (parent == p)
            return 0;
        p = parent;
    }
    return 0;
}

std::string journalPath(const std::string& tempPath)
{
    return joinPath(folderOf(tempPath), "." + leafOf(tempPath) + ".journal");
}

void writeJournal(const std::string& path, const OverlayJournal& j)
{
    std::ostringstream text;
    text << kJournalMagic << "base " << j.basePath.size() << ' ' << j.basePath << '\n'
         << "identity " << j.device << ' ' << j.inode << ' ' << j.size << ' ' << j.mtimeNs << '\n'
         << "saving " << (j.saving ? 1 : 0) << '\n'
         << "take " << j.takeStart << '\n'
         << "ranges " << j.ranges.size() << '\n';
    for (const auto& [start, length] : j.ranges)
        text << start << ' ' << length << '\n';
    text << "end\n";
    const std::string bytes = text.str();
    std::string tmpl = path + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        fail("Write error");
    const std::string next = tmpl;
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();)
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(next.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok)
    {
        ::unlink(next.c_str());
        fail("Write error");
    }
    syncDirectory(folderOf(path));
}

bool readJournal(const std::string& path, OverlayJournal& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    std::string text;
    const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && readWhole(fd, text);
    ::close(fd);
    const size_t magic = std::strlen(kJournalMagic);
    if (!read || text.compare(0, magic, kJournalMagic) != 0)
        return false;
    std::istringstream in(text.substr(magic));
    OverlayJournal j;
    std::string word;
    size_t length = 0;
    if (!(in >> word >> length) || word != "base" || in.get() != ' ')
        return false;
    j.basePath.resize(length);
    if (length > 0 && !in.read(j.basePath.data(), static_cast<std::streamsize>(length)))
        return false;
    int saving = 0;
    size_t count = 0;
    if (!(in >> word >> j.device >> j.inode >> j.size >> j.mtimeNs) || word != "identity")
        return false;
    if (!(in >> word >> saving) || word != "saving")
        return false;
    if (!(in >> word >> j.takeStart) || word != "take")
        return false;
    if (!(in >> word >> count) || word != "ranges")
        return false;
    for (size_t i = 0; i < count; ++i)
    {
        int64_t start = 0, len = 0;
        if (!(in >> start >> len) || start < 0 || len <= 0)
            return false;
        j.ranges[start] = len;
    }
    if (!(in >> word) || word != "end")
        return false;
    j.saving = saving != 0;
    out = std::move(j);
    return true;
}

// ---------------------------------------------------------------------------------------------

OverlayFile::OverlayFile()
{
    header = SoundFileHeader{0, 3, 84, 96000.0f};
}

OverlayFile::~OverlayFile()
{
    try
    {
        close();
    }
    catch (...)
    {}
}

void OverlayFile::closeBase()
{
    if (base)
        soundFileClose(base);
    base = nullptr;
}

void OverlayFile::closeTemp(bool remove)
{
    if (!temp)
        return;
    if (remove)
    {
        // Deleted while still locked, so no other process can have adopted it; the journal
        // after it, since a temporary file without its journal would be adopted alone.
        if (!tempName.empty() && unlinkIfOpenFile(tempName, fileno(temp->stream)))
            ::unlink(journalPath(tempName).c_str());
        closeRaw(temp);
        tempName.clear();
    }
    else
    {
        soundFileClose(temp);
    }
    temp = nullptr;
}

void OverlayFile::dropTemp()
{
    closeTemp(true);
    ranges.clear();
}

void OverlayFile::openBase(int mode)
{
    closeBase();
    SoundFileHeader h = header;
    SoundFile* f = fileName.empty() ? nullptr : soundFileOpen(fileName.c_str(), mode, &h);
    if (!f)
        fail("No such file");
    base = f;
    header = h;
    endFlag = false;
    struct stat st;
    if (::fstat(fileno(f->stream), &st) == 0)
        baseId_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   mtimeNs(st)};
}

void OverlayFile::openTemp(int mode)
{
    if (temp)
        return;
    FILE* stream = nullptr;
    std::string name = tempName;
    if (mode == 3)
        stream = createTempFile(name);
    else if (mode == 2 && !name.empty())
        stream = openExistingTemp(name);
    if (!stream)
        fail("No such tmp file");
    SoundFileHeader h = header;
    SoundFile* f = soundFileAttach(stream, mode, &h);
    if (!f)
    {
        if (mode == 3)
            ::unlink(name.c_str());
        fail("No such tmp file");
    }
    temp = f;
    tempName = name;
    header = h;
}

int64_t OverlayFile::tellFrames() const
{
    return header.channels > 0 ? position / header.channels : 0;
}

int OverlayFile::read(float* frames, int n)
{
    const int ch = header.channels;
    if (n <= 0 || ch <= 0)
        return 0;
    if (position < 0)
        position = 0;
    if (!base && !fileName.empty())
    {
        try
        {
            openBase(0);
        }
        catch (const std::string&)
        {}
    }
    int64_t wanted = int64_t{n} * ch;
    int64_t total = 0;
    while (wanted > 0)
    {
        const int64_t p = position;
        SoundFile* from = base;
        int64_t part = wanted;
        auto it = ranges.upper_bound(p);
        if (it != ranges.begin())
        {
            auto prev = std::prev(it);
            if (p < prev->first + prev->second)
            {
                from = temp;
                part = std::min(wanted, prev->first + prev->second - p);
            }
        }
        if (from != temp && it != ranges.end())
            part = std::min(wanted, it->first - p);
        int64_t got = 0;
        if (from && seekSamples(from, p, 0) == 0)
            got = readSamples(frames + total, part, from);
        // Before a later range neither file may hold data (a gap past the base's end): zeros,
        // as a save writes there. A failing base still ends the read.
        if (got < part && from != temp && it != ranges.end() && !(from && std::ferror(from->stream)))
        {
            std::fill(frames + total + got, frames + total + part, 0.0f);
            got = part;
        }
        position += got;
        total += got;
        wanted -= got;
        if (got < part)
        {
            endFlag = true;
            break;
        }
    }
    return static_cast<int>(total / ch);
}

void OverlayFile::addRange(int64_t start, int64_t end)
{
    auto it = ranges.upper_bound(end);
    while (it != ranges.begin())
    {
        auto prev = std::prev(it);
        if (prev->first + prev->second < start)
            break;
        start = std::min(start, prev->first);
        end = std::max(end, prev->first + prev->second);
        it = ranges.erase(prev);
    }
    ranges[start] = end - start;
}

int64_t OverlayFile::write(const float* frames, int n)
{
    const int ch = header.channels;
    if (n <= 0 || ch <= 0)
        return 0;
    if (!temp)
        openTemp(3);
    if (position < 0)
        position = 0;
    const int64_t p = position;
    const int64_t want = int64_t{n} * ch;
    int64_t w = 0;
    if (seekSamples(temp, p, 0) == 0)
    {
        w = writeSamples(frames, want, temp);
        if (std::fflush(temp->stream) != 0)
            w = 0;
    }
    w -= w % ch;
    if (w > 0)
        addRange(p, p + w);
    position = p + w;
    if (w < want)
    {
        // Cut anything past the last whole range, so the file ends on a frame.
        const int64_t last = ranges.empty() ? 0 : ranges.rbegin()->first + ranges.rbegin()->second;
        const int64_t bytes = temp->dataOffset + last * bytesPerSample(temp->sampleCode);
        struct stat st;
        if (::fstat(fileno(temp->stream), &st) == 0 && st.st_size > bytes)
            (void)::ftruncate(fileno(temp->stream), bytes);
        fail("Write error");
    }
    return w;
}

void OverlayFile::seek(int64_t frames, int whence)
{
    const int ch = header.channels;
    if (whence < 0 || whence > 2)
        return;
    endFlag = false;
    const int64_t delta = saturatingSamples(frames, ch);
    if (whence == 0)
    {
        position = delta;
    }
    else if (whence == 1)
    {
        position = std::min(position, int64_t{1} << 62) + delta;
    }
    else
    {
        position = 0;
        if (!base && !fileName.empty())
            openBase(0);
        endFlag = false;
        position = (base ? lengthSamples(base) : 0) + delta;
        if (temp)
            position = std::max(position, lengthSamples(temp) + delta);
    }
    // Before sample 0 lies the temporary file's header.
    if (position < 0)
        position = 0;
}

void OverlayFile::copySamples(SoundFile* source, SoundFile* destination, int64_t start, int64_t count)
{
    if (count <= 0)
        return;
    const int64_t bps = bytesPerSample(source ? source->sampleCode : destination->sampleCode);
    // A foreign file's chunks after its samples are not samples: zeros there.
    int64_t available = source ? count : 0;
    if (source && source->dataEnd >= 0)
        available = std::max<int64_t>(0, std::min(count, (source->dataEnd - source->dataOffset) / bps - start));
    if (available > 0 && seekSamples(source, start, 0) != 0)
        available = 0;
    if (seekSamples(destination, start, 0) != 0)
        fail("Write error");
    constexpr int64_t kBlock = 1048576;
    std::vector<unsigned char> buf(kBlock, 0);
    int64_t remaining = count * bps;
    int64_t fromSource = available * bps;
    while (remaining > 0)
    {
        const int64_t block = remaining < kBlock ? remaining : kBlock;
        size_t got = 0;
        if (fromSource > 0)
        {
            const size_t want = static_cast<size_t>(std::min(block, fromSource));
            got = std::fread(buf.data(), 1, want, source->stream);
            if (got < want && std::ferror(source->stream))
                throw "Read error";
            fromSource = got < want ? 0 : fromSource - static_cast<int64_t>(got);
        }
        std::memset(buf.data() + got, 0, static_cast<size_t>(block) - got);
        if (std::fwrite(buf.data(), 1, static_cast<size_t>(block), destination->stream) != static_cast<size_t>(block))
            fail("Write error");
        remaining -= block;
    }
}

void OverlayFile::save(const std::string& nameIn)
{
    const std::string name = nameIn.empty() ? fileName : nameIn;
    if (name.empty())
        fail("No filename");
    const std::string target = resolveSaveTarget(name);
    if (fileName.empty())
        saveFirst(name);
    else if (name == fileName || sameFile(target, fileName))
        saveInPlace(name);
    else
        saveAs(name);
}

void OverlayFile::saveFirst(const std::string& name)
{
    if (!temp)
        fail("No such tmp file");
    const std::string target = resolveSaveTarget(name);
    // The temporary file stays open and locked until it has its new name, so a recovery in
    // another process can never take it.
    if (!rewriteHeader(temp) || soundFileSync(temp) != 0)
    {
        temp->error = 0;
        fail("Write error");
    }
    const int fd = fileno(temp->stream);
    const mode_t mode = documentMode(target);
    bool copied = false;
    ::fchmod(fd, mode);
    // The name must still lead to the open file: a folder removed (and perhaps made again by
    // someone else) or one that cannot be written any more leaves only the open file to copy.
    if (namesOpenFile(tempName, fd) && ::rename(tempName.c_str(), target.c_str()) == 0)
    {
        syncDirectory(folderOf(target));
    }
    else if (copyOver(fd, target))
    {
        copied = true;
    }
    else
    {
        ::fchmod(fd, 0600);
        fail("Write error");
    }
    struct stat st;
    if (!copied && ::fstat(fd, &st) == 0)
        baseId_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   mtimeNs(st)};
    if (copied)
        unlinkIfOpenFile(tempName, fd);
    ::unlink(journalPath(tempName).c_str());
    closeRaw(temp);
    temp = nullptr;
    tempName.clear();
    fileName = name;
    ranges.clear();
    if (copied)
    {
        try
        {
            openBase(0);
            closeBase();
        }
        catch (const std::string&)
        {}
    }
}

void OverlayFile::saveInPlace(const std::string& name)
{
    const std::string target = resolveSaveTarget(name);
    struct stat st;
    // A vanished file: the base handle stays, so Save As can still write the document.
    if (::stat(target.c_str(), &st) != 0)
        fail("No such file");
    if (base)
    {
        struct stat open;
        if (::fstat(fileno(base->stream), &open) == 0 && (open.st_dev != st.st_dev || open.st_ino != st.st_ino))
        {
            // Another file has taken the name since the document was opened: write it anew.
            saveAs(name);
            return;
        }
    }
    SoundFileHeader h = header;
    SoundFile* probe = soundFileOpen(target.c_str(), 0, &h);
    if (!probe)
        fail("No such file");
    const bool own = probe->ownLayout && probe->kind != kSoundFileAifc;
    soundFileClose(probe);
    if (!temp)
    {
        fileName = name; // nothing changed
        return;
    }
    if (!own)
    {
        saveAs(name);
        return;
    }
    try
    {
        journal(true, -1);
    }
    catch (const std::string&)
    {
        // No journal (the temporary folder cannot be written): a patch could not be recovered
        // after a crash, so a complete new file replaces the document instead.
        saveAs(name);
        return;
    }
    patchInPlace(target);
    fileName = name;
}

void OverlayFile::patchInPlace(const std::string& target)
{
    SoundFileHeader h = header;
    SoundFile* f = soundFileOpen(target.c_str(), 2, &h);
    if (!f)
        fail("No such file");
    const int fd = fileno(f->stream);
    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        closeRaw(f);
        fail("No such file");
    }
    const off_t oldSize = st.st_size;
    const int64_t oldLength = std::max<int64_t>(0, (oldSize - f->dataOffset) / bytesPerSample(f->sampleCode));
    // Samples past the old end first, synced: a full disk fails here, before any old sample
    // or the header has changed, and the file gets its old size back.
    try
    {
        bool grows = false;
        for (const auto& [start, length] : ranges)
        {
            const int64_t from = std::max(start, oldLength);
            if (from >= start + length)
                continue;
            copySamples(temp, f, from, start + length - from);
            grows = true;
        }
        if (grows && (std::fflush(f->stream) != 0 || ::fsync(fd) != 0))
            fail("Write error");
    }
    catch (...)
    {
        restoreSize(f, oldSize);
        throw;
    }
    try
    {
        for (const auto& [start, length] : ranges)
        {
            const int64_t end = std::min(start + length, oldLength);
            if (start < end)
                copySamples(temp, f, start, end - start);
        }
        if (!rewriteHeader(f) || std::fflush(f->stream) != 0 || ::fsync(fd) != 0)
            fail("Write error");
    }
    catch (...)
    {
        // Old samples may be partly replaced by new ones; the temporary file and the journal
        // still hold every range, so the document reads as before and can be saved again.
        closeRaw(f);
        throw;
    }
    if (::fstat(fd, &st) == 0)
        baseId_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   mtimeNs(st)};
    const bool closed = closeRaw(f) == 0;
    if (!closed)
        fail("Write error");
    header = h;
    dropTemp();
    closeBase();
}

void OverlayFile::saveAs(const std::string& name)
{
    if (!base && !fileName.empty())
        openBase(0);
    BesideFile beside(name);
    SoundFileHeader h = header;
    SoundFile* out = soundFileAttach(beside.takeStream(), 1, &h);
    if (!out)
        fail("Write error");
    try
    {
        int64_t g = 0;
        for (const auto& [start, length] : ranges)
        {
            if (start > g)
                copySamples(base, out, g, start - g);
            copySamples(temp, out, start, length);
            g = start + length;
        }
        const int64_t baseLength = base ? lengthSamples(base) : 0;
        if (baseLength > g)
            copySamples(base, out, g, baseLength - g);
    }
    catch (...)
    {
        closeRaw(out);
        throw;
    }
    if (soundFileClose(out) != 0)
        fail("Write error");
    beside.commit();
    dropTemp();
    closeBase();
    fileName = name;
    try
    {
        openBase(0);
    }
    catch (const std::string&)
    {
        // Saved; the base is reopened by the next read or seek from the end.
    }
}

void OverlayFile::journal(bool saving, int64_t takeStart)
{
    if (!temp || tempName.empty())
        return;
    OverlayJournal j;
    j.basePath = fileName;
    if (!fileName.empty())
    {
        j.device = baseId_.device;
        j.inode = baseId_.inode;
        j.size = baseId_.size;
        j.mtimeNs = baseId_.mtimeNs;
    }
    j.saving = saving;
    j.takeStart = takeStart;
    j.ranges = ranges;
    writeJournal(journalPath(tempName), j);
}

void OverlayFile::beginTake()
{
    if (!temp)
        openTemp(3);
    if (position < 0)
        position = 0;
    const int64_t p = position;
    const int64_t length = lengthSamples(temp);
    if (p < length)
    {
        // After a crash the take is taken to run to the temporary file's end; gaps between
        // ranges there would then read as silence, so they get the base's samples first.
        if (!base && !fileName.empty())
            openBase(0);
        int64_t g = p;
        std::vector<std::pair<int64_t, int64_t>> gaps;
        for (const auto& [start, len] : ranges)
        {
            if (start + len <= g)
                continue;
            if (start > g)
                gaps.emplace_back(g, std::min(start, length));
            g = std::max(g, start + len);
        }
        if (g < length)
            gaps.emplace_back(g, length);
        for (const auto& [a, b] : gaps)
        {
            if (b <= a)
                continue;
            copySamples(base, temp, a, b - a);
            addRange(a, b);
        }
        if (std::fflush(temp->stream) != 0)
            fail("Write error");
    }
    journal(false, p);
}

bool OverlayFile::tempFolderWritable() const
{
    if (!temp || tempName.empty())
        return true;
    return namesOpenFile(tempName, fileno(temp->stream)) && ::access(folderOf(tempName).c_str(), W_OK | X_OK) == 0;
}

void OverlayFile::endTake()
{
    journal(false, -1);
}

void OverlayFile::setTempFile(const std::string& name)
{
    FILE* stream = openExistingTemp(name);
    if (!stream)
        fail("No such tmp file");
    SoundFileHeader h = header;
    SoundFile* f = soundFileAttach(stream, 2, &h);
    if (!f)
        fail("No such tmp file");
    const int64_t length = lengthSamples(f);
    const int64_t whole = h.channels > 0 ? length - length % h.channels : 0;
    if (whole < length)
    {
        std::fflush(f->stream);
        if (::ftruncate(fileno(f->stream), f->dataOffset + whole * bytesPerSample(f->sampleCode)) != 0)
        {
            soundFileClose(f);
            fail("No such tmp file");
        }
    }
    closeBase();
    closeTemp(true);
    ranges.clear();
    temp = f;
    tempName = name;
    header = h;
    fileName.clear();
    if (whole > 0)
        ranges[0] = whole;
    endFlag = false;
}

void OverlayFile::recover(const std::string& name)
{
    OverlayJournal j;
    if (!readJournal(journalPath(name), j) || j.basePath.empty())
    {
        setTempFile(name);
        return;
    }
    FILE* stream = openExistingTemp(name);
    if (!stream)
        fail("No such tmp file");
    SoundFileHeader th = header;
    SoundFile* t = soundFileAttach(stream, 2, &th);
    if (!t)
        fail("No such tmp file");
    SoundFileHeader bh = header;
    SoundFile* b = soundFileOpen(j.basePath.c_str(), 0, &bh);
    struct stat st;
    const bool same = b && ::fstat(fileno(b->stream), &st) == 0 && static_cast<uint64_t>(st.st_dev) == j.device &&
                      static_cast<uint64_t>(st.st_ino) == j.inode &&
                      (j.saving || (st.st_size == j.size && mtimeNs(st) == j.mtimeNs));
    if (!same || bh.channels != th.channels || bh.sampleCode != th.sampleCode)
    {
        if (b)
            soundFileClose(b);
        closeRaw(t);
        fail(same ? "No such tmp file" : "No such file");
    }
    // Whole frames only; a take in progress ran to the file's end.
    const int64_t length = lengthSamples(t);
    const int64_t whole = th.channels > 0 ? length - length % th.channels : 0;
    closeBase();
    closeTemp(true);
    ranges.clear();
    for (const auto& [start, len] : j.ranges)
    {
        const int64_t end = std::min(start + len, whole);
        if (start < end)
            addRange(start, end);
    }
    if (j.takeStart >= 0 && j.takeStart < whole)
        addRange(j.takeStart, whole);
    temp = t;
    tempName = name;
    base = b;
    header = bh;
    fileName = j.basePath;
    baseId_ = {j.device, j.inode, static_cast<int64_t>(st.st_size), mtimeNs(st)};
    position = 0;
    endFlag = false;
}

void OverlayFile::reset(double rate, int channels)
{
    close();
    header = SoundFileHeader{0, 3, channels, static_cast<float>(rate)};
    endFlag = false;
}

void OverlayFile::setFileName(const std::string& name)
{
    close();
    fileName = name;
    openBase(0);
}

void OverlayFile::release()
{
    if (temp)
    {
        try
        {
            journal(false, -1);
        }
        catch (const std::string&)
        {
            // The previous journal, if any, stays.
        }
    }
    closeBase();
    closeTemp(false);
    tempName.clear();
    ranges.clear();
}

void OverlayFile::close()
{
    closeBase();
    closeTemp(true);
    ranges.clear();
}
