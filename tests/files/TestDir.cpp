/*
 * Makes a unique scratch folder and points the global tempDirectory at it until the object dies,
 * next to plain byte-level file helpers. The constructor saves the old tempDirectory and the
 * destructor puts it back, so nested objects must end in reverse order of creation. The helpers
 * take full paths and do not depend on the folder; makeSoundFile goes through the sound library,
 * while readAll and writeAll bypass it.
 */
#include "TestDir.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "data/files/OverlayFile.h"

namespace
{
// Returning remove's result makes nftw stop at the first entry it cannot delete.
int removeEntry(const char* p, const struct stat*, int, struct FTW*)
{
    return ::remove(p);
}
} // namespace

TestDir::TestDir(const char* parent)
{
    std::string tmpl = std::string(parent) + "/dorvik-files-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    savedTemp_ = tempDirectory;
    tempDirectory = path_;
}

TestDir::~TestDir()
{
    tempDirectory = savedTemp_;
    ::chmod(path_.c_str(), 0700);
    ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<unsigned char> readAll(const std::string& path)
{
    // A file that cannot be opened reads as empty, the same as an empty one.
    std::vector<unsigned char> out;
    if (FILE* f = std::fopen(path.c_str(), "rb"))
    {
        unsigned char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

void writeAll(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void makeSoundFile(const std::string& path, SoundFileHeader h, const std::vector<float>& samples)
{
    SoundFile* f = soundFileOpen(path.c_str(), 1, &h);
    if (!f)
        throw std::runtime_error("cannot create " + path);
    if (!samples.empty())
        writeSamples(samples.data(), static_cast<int64_t>(samples.size()), f);
    if (soundFileClose(f) != 0)
        throw std::runtime_error("close failed " + path);
}
