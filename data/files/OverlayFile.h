// Copy-on-write audio file: a read-only base file (the document as last saved, absent for a
// recording never saved), a temporary file of the same layout that receives every write, and
// the ordered map of sample ranges the temporary file holds. Reads merge the two; saving folds
// them into a file without destroying the old one before the new content is complete.
//
// Positions and lengths are in samples (frames x channels), 64-bit. Failures are thrown as
// std::string ("No such file", "No such tmp file", "No filename", "Write error",
// kForeignLinkError) or as the C string "Read error". One overlay serves one thread at a time
// and takes no lock of its own; its temporary file carries an exclusive flock from before it
// is named until it is renamed into a document or deleted, which keeps other processes'
// recovery away from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data/files/BesideFile.h"
#include "data/files/SoundFile.h"

// Process-wide folder for temporary recordings. Before main: defaultTempDirectory().
// New temporary files are made in the folder it names at the moment of creation.
extern std::string tempDirectory;

// "TMP", else "TMPDIR", else "/var/tmp".
std::string defaultTempDirectory();

// Name prefix of temporary recordings in tempDirectory.
extern const char* const kTempFilePrefix; // "net.velquor.dorvik."

// Name prefix of the records of saves in progress in tempDirectory (see BesideFile).
extern const char* const kSaveRecordPrefix; // ".net.velquor.dorvik.save."

// Full paths (tempDirectory + '/' + name) of the leftover temporary recordings: regular files
// owned by this user whose names begin with kTempFilePrefix and that no live overlay holds
// (an overlay keeps an exclusive flock on its temporary file from before it gets that name
// until it is renamed or deleted). Empty when none or when the folder cannot be listed.
// Nothing is opened for writing or deleted.
std::vector<std::string> listRecoverableFiles();

// Removes from tempDirectory what killed runs of this user left that holds nothing to
// recover, and only that: a temporary recording without a whole frame (its header parses and
// no frame follows, or none parses in under 94 + 252 bytes) whose journal names no saved document (a kill while a take started), with its journal; the
// journal of a recording that is gone; a half-written journal ("." + name + ".journal.*") of
// a recording no overlay holds; the hidden file of a recording being made when nobody holds
// it; and, through the records BesideFile keeps there, the partly written file a killed save
// left beside its target (the very file recorded, by device and inode). Files of other users,
// links, and files a live process holds (locked) are left. Returns the paths removed. For the
// start-up, before listRecoverableFiles.
std::vector<std::string> removeDeadLeftovers();

// What recovery needs to rebuild a document from its temporary file: the saved document it
// was based on, that file's identity when the journal was written, and the sample ranges the
// temporary file holds. Kept beside the temporary file as "." + its name + ".journal" (a name
// the recovery listing never offers), written atomically (a new file, fsync, rename, folder
// fsync).
struct OverlayJournal
{
    std::string basePath; // empty: no base (a recording never saved)
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool saving = false;    // an in-place save had begun: the base may be partly rewritten
    int64_t takeStart = -1; // a take in progress from this sample to the temporary file's end
    std::map<int64_t, int64_t> ranges;
};

// The journal's path for a temporary file's path.
std::string journalPath(const std::string& tempPath);
// Writes the journal atomically; throws "Write error" (an older journal stays as it was).
void writeJournal(const std::string& path, const OverlayJournal& journal);
// Reads a journal owned by this user; false when there is none or it is not whole.
bool readJournal(const std::string& path, OverlayJournal& journal);

// Free bytes (available blocks x fragment size) of the file system holding path, or of its
// nearest existing ancestor folder; 0 when none can be found.
uint64_t freeDiskSpace(const std::string& path);

class OverlayFile
{
public:
    OverlayFile();
    ~OverlayFile();
    OverlayFile(const OverlayFile&) = delete;
    OverlayFile& operator=(const OverlayFile&) = delete;

    // Opens fileName in mode (0 normally) with header; the header becomes the file's.
    // Throws "No such file". Clears the end flag.
    void openBase(int mode);
    // Mode 3: creates a fresh temporary file (a new random name in tempDirectory, locked
    // before it gets that name). Mode 2: reopens tempName. Throws "No such tmp file".
    void openTemp(int mode);

    int64_t tellFrames() const;
    bool isModified() const { return temp != nullptr; }

    // Reads n frames at the position (temporary file inside ranges, base file elsewhere;
    // zeros where neither has data before a later range). Returns frames read; a short result
    // sets the end flag. A named base that is not open is reopened; one that cannot be
    // reopened reads nothing.
    int read(float* frames, int n);
    // Writes n frames at the position into the temporary file (created when needed), records
    // the range and advances the position. Returns the samples written. A short write keeps
    // range and position on whole frames and throws "Write error".
    int64_t write(const float* frames, int n);
    // whence 0: frames x channels; 1: add; 2: from the end (the larger of the base and
    // temporary lengths). The position never goes below 0. Clears the end flag. Whence 2 may
    // throw "No such file".
    void seek(int64_t frames, int whence);

    // Makes the merged content the file `name` (empty: the file name); a symbolic link is
    // followed only when this user or its folder's owner owns it (else kForeignLinkError).
    // The same file by identity (another spelling or a hard link) whose header is our own
    // layout is patched in place: the journal is written first (saving), samples past the old
    // end are written and fsynced before any old sample changes, so a full disk leaves the
    // file as it was; then the ranges, the header, an fsync. Otherwise a complete new file is
    // written beside the target, synced and renamed over it. Afterwards: no temporary file,
    // empty map, file name = name. On failure the base handle, ranges and temporary file are
    // kept, so another save can follow. Caller's thread; no locks; throws the messages above.
    void save(const std::string& name);

    // Adopts an existing temporary file (mode 2): one range over its whole frames (a partial
    // last frame is cut off), no base file, no file name. Throws "No such tmp file" (state
    // unchanged).
    void setTempFile(const std::string& name);
    // Adopts a temporary file with its journal: the base it names (same device and inode; the
    // same size and mtime too unless an in-place save had begun) becomes the base file and
    // the journal's ranges (and a take in progress, to the file's end) the map, so the
    // document reads as it was. Without a journal, or one without a base, as setTempFile.
    // Throws "No such tmp file" or "No such file" (base gone or changed); state unchanged.
    void recover(const std::string& name);

    // Journal of the temporary file (see OverlayJournal) for recovery of a document with a
    // base. beginTake creates the temporary file if needed and records a take from the
    // position; endTake records the ranges as they are. Each costs two fsyncs. Throw "No such
    // tmp file" or "Write error". Caller's thread; no locks.
    void beginTake();
    void endTake();

    // False when the temporary file's folder can no longer take it: the name no longer leads
    // to the open file (the folder was removed or the file deleted) or the folder cannot be
    // written. Recording goes on into the open file, and a save still writes it whole (copied
    // from the open file), but nothing new can be made there and a crash would lose it. True
    // without a temporary file. Two system calls; no locks.
    bool tempFolderWritable() const;

    // Closes both files (deleting the temporary one), sets header {0, 3, channels, rate}.
    void reset(double rate, int channels);
    // Closes both files (deleting the temporary one), names the base and opens it (mode 0).
    void setFileName(const std::string& name);
    // Closes both files, deleting the temporary one and its journal; empties the map.
    void close();
    // Closes both files but keeps the temporary file on disk with an up-to-date journal for
    // the next start to recover; empties the map and forgets the temporary name. For Exit,
    // shut-down and a failed recovery. Caller's thread; never throws (a journal that cannot be
    // written leaves the previous one).
    void release();

    // Copies count samples of raw bytes from source to destination, both at sample start.
    // Past the end of the source the rest is zeros. Throws "Write error" or "Read error".
    static void copySamples(SoundFile* source, SoundFile* destination, int64_t start, int64_t count);

    int channels() const { return header.channels; }
    double sampleRate() const { return header.sampleRate; }

    // State (read by the engine and the application; change through the operations above).
    int64_t position = 0;
    bool endFlag = false;
    std::string fileName;
    std::string tempName;
    std::map<int64_t, int64_t> ranges;
    SoundFileHeader header;
    SoundFile* base = nullptr;
    SoundFile* temp = nullptr;

private:
    struct Identity
    {
        uint64_t device = 0, inode = 0;
        int64_t size = 0, mtimeNs = 0;
    };
    void closeBase();
    void closeTemp(bool remove);
    void addRange(int64_t start, int64_t end);
    void journal(bool saving, int64_t takeStart);
    void saveFirst(const std::string& name);
    void saveInPlace(const std::string& name);
    void patchInPlace(const std::string& target);
    void saveAs(const std::string& name);
    void dropTemp();

    Identity baseId_; // of the base when it was last opened or saved in place
};

namespace dorvik
{
using ::OverlayFile;
}
