// A complete new file written beside the file it replaces and put in its place only once it
// is whole and on disk: created exclusively (mode 0600) in the target's folder as
// "." + name + ".dorvik-" + twelve random characters (recorded, while it exists, in the
// temporary folder as kSaveRecordPrefix + "XXXXXX": its path before it is made, then its
// device and inode, locked; removeDeadLeftovers at the next start removes what a killed save
// left; cost: one small file written twice, no fsync), fsynced, given the target's permissions, renamed over the target,
// and the folder fsynced. A failure at any step leaves the target as it was.
//
// Any thread; one object serves one thread at a time; no locks. Failures are thrown as
// std::string: "Write error", or kForeignLinkError for a target that is a link another user
// planted.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// The refusal of a target that is a symbolic link owned neither by this user nor by the
// owner of the folder that holds it.
extern const char* const kForeignLinkError; // "Link owned by another user"

namespace dorvik::files
{

// The file a save to name writes: name itself, or, when a component of name (a folder on the
// way or the file itself) is a symbolic link, the path with the links followed. Every link,
// at every component, is followed only when it is owned by this user or by the owner of its
// folder (the kernel's protected_symlinks rule); otherwise throws kForeignLinkError. A link whose end cannot be reached (dangling, looping) is replaced
// itself; an unreadable link or folder throws "Write error". No file is opened.
std::string resolveSaveTarget(const std::string& name);

// Permissions a saved document gets: those of the regular file it replaces, else 0666 less
// the umask.
mode_t documentMode(const std::string& target);

// True when both paths lead to one file (device and inode, links followed); when either
// cannot be examined, whether the two texts are equal. No file is opened.
bool sameFile(const std::string& a, const std::string& b);

// Fsyncs a folder (best effort: a folder that cannot be opened is left).
void syncDirectory(const std::string& dir);

// The folder part of a path ("." without a '/', "/" for the root) and the text after the
// last '/'.
std::string folderOf(const std::string& path);
std::string leafOf(const std::string& path);

} // namespace dorvik::files

class BesideFile
{
public:
    // Resolves target (files::resolveSaveTarget) and creates the new file beside it. Throws
    // kForeignLinkError or "Write error".
    explicit BesideFile(const std::string& target);
    // Deletes the new file unless it was committed.
    ~BesideFile();
    BesideFile(const BesideFile&) = delete;
    BesideFile& operator=(const BesideFile&) = delete;

    // The stream to write (owned here; closed by commit). Null after takeStream.
    FILE* stream() const { return stream_; }
    // Hands the stream to the caller, for example to soundFileAttach; the caller must close
    // it (soundFileClose) before commit, and commit still fsyncs the file.
    FILE* takeStream();

    // Closes the stream if still owned, fsyncs the file, gives it files::documentMode(target),
    // renames it over the target and fsyncs the folder. Throws "Write error" (the new file is
    // deleted, the target unchanged). Cost: two fsyncs (file and folder).
    void commit();
    // Deletes the new file now.
    void discard();

    // The new file's path, and the file it replaces (links followed).
    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }

private:
    std::string target_;
    std::string path_;
    FILE* stream_ = nullptr;
    int fd_ = -1; // kept for fsync and fchmod whoever closes the stream
    bool done_ = false;
    int record_ = -1; // the save's record in the temporary folder, locked
    std::string recordPath_;
    void dropRecord();
};

namespace dorvik
{
using ::BesideFile;
}
