// Copy-on-write audio file: a read-only base file (the document as last saved, absent for a
// recording never saved), a temporary file of the same layout that receives every write, and
// the ordered map of sample ranges the temporary file holds. Reads merge the two; saving folds
// them into a file without destroying the old one before the new content is complete.
//
// Positions and lengths are in samples (frames x channels), 64-bit. Failures are thrown as
// std::string ("No such file", "No such tmp file", "No filename", "Write error") or as the
// C string "Read error". One overlay serves one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data/files/SoundFile.h"

// Process-wide folder for temporary recordings. Before main: defaultTempDirectory().
// New temporary files are made in the folder it names at the moment of creation.
extern std::string tempDirectory;

// "TMP", else "TMPDIR", else "/var/tmp".
std::string defaultTempDirectory();

// Name prefix of temporary recordings in tempDirectory.
extern const char* const kTempFilePrefix;  // "net.velquor.dorvik."

// Full paths (tempDirectory + '/' + name) of the leftover temporary recordings: regular files
// owned by this user whose names begin with kTempFilePrefix and that no live overlay holds
// (an overlay keeps an exclusive flock on its temporary file). Empty when none or when the
// folder cannot be listed. Nothing is opened for writing or deleted.
std::vector<std::string> listRecoverableFiles();

// Free bytes (available blocks x fragment size) of the file system holding path, or of its
// nearest existing ancestor folder; 0 when none can be found.
uint64_t freeDiskSpace(const std::string& path);

class OverlayFile {
 public:
  OverlayFile();
  ~OverlayFile();
  OverlayFile(const OverlayFile&) = delete;
  OverlayFile& operator=(const OverlayFile&) = delete;

  // Opens fileName in mode (0 normally) with header; the header becomes the file's.
  // Throws "No such file". Clears the end flag.
  void openBase(int mode);
  // Mode 3: creates a fresh temporary file (new exclusive name in tempDirectory).
  // Mode 2: reopens tempName. Throws "No such tmp file".
  void openTemp(int mode);

  int64_t tellFrames() const;
  bool isModified() const { return temp != nullptr; }

  // Reads n frames at the position (temporary file inside ranges, base file elsewhere).
  // Returns frames read; a short result sets the end flag. A named base that is not open is
  // reopened; one that cannot be reopened reads nothing.
  int read(float* frames, int n);
  // Writes n frames at the position into the temporary file (created when needed), records
  // the range and advances the position. Returns the samples written. A short write keeps
  // range and position on whole frames and throws "Write error".
  int64_t write(const float* frames, int n);
  // whence 0: frames x channels; 1: add; 2: from the end (the larger of the base and
  // temporary lengths). Clears the end flag. Whence 2 may throw "No such file".
  void seek(int64_t frames, int whence);

  // Makes the merged content the file `name` (empty: the file name). In place (same file by
  // identity) it patches the ranges into the base when the base has our own header layout;
  // otherwise a complete new file is written beside the target, synced and renamed over it.
  // Afterwards: no temporary file, empty map, file name = name.
  void save(const std::string& name);

  // Adopts an existing temporary file (mode 2): one range over its whole frames (a partial
  // last frame is cut off), no base file, no file name. Throws "No such tmp file" (state
  // unchanged).
  void setTempFile(const std::string& name);
  // Closes both files (deleting the temporary one), sets header {0, 3, channels, rate}.
  void reset(double rate, int channels);
  // Closes both files (deleting the temporary one), names the base and opens it (mode 0).
  void setFileName(const std::string& name);
  // Closes both files, deleting the temporary one; empties the map.
  void close();
  // Closes both files but keeps the temporary file (and its journal) on disk for the next
  // start to recover; empties the map and forgets the temporary name. For Exit, shut-down
  // and a failed recovery. Caller's thread; never throws.
  void release();

  // Copies count samples of raw bytes from source to destination, both at sample start.
  // Past the end of the source the rest is zeros. Throws "Write error" or "Read error".
  static void copySamples(SoundFile* source, SoundFile* destination, int64_t start,
                          int64_t count);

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
  void closeBase();
  void closeTemp(bool remove);
  void saveFirst(const std::string& name);
  void saveInPlace();
  void saveAs(const std::string& name, bool sameAsBase);
};

namespace dorvik {
using ::OverlayFile;
}
