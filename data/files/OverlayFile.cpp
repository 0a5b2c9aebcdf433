#include "data/files/OverlayFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

const char* const kTempFilePrefix = "net.velquor.dorvik.";

std::string defaultTempDirectory() {
  for (const char* var : {"TMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "/var/tmp";
}

std::string tempDirectory = defaultTempDirectory();

namespace {

[[noreturn]] void fail(const char* message) { throw std::string(message); }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string dirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

mode_t processUmask() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

// Permissions a saved document gets: those of the file it replaces, else 0666 less the umask.
mode_t documentMode(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0666 & ~processUmask();
}

// A save onto a symbolic link replaces the file it points to.
std::string resolveTarget(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(name.c_str(), nullptr)) {
      std::string r(real);
      std::free(real);
      return r;
    }
  }
  return name;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A fresh, exclusively created temporary recording in tempDirectory, locked.
FILE* createTempFile(std::string& nameOut) {
  static std::atomic<uint64_t> counter{static_cast<uint64_t>(::getpid()) * 100000u +
                                       static_cast<uint64_t>(std::time(nullptr) % 100000)};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string name =
        joinPath(tempDirectory, kTempFilePrefix + std::to_string(counter.fetch_add(1)));
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    FILE* f = ::fdopen(fd, "w+b");
    if (!f) {
      ::close(fd);
      ::unlink(name.c_str());
      return nullptr;
    }
    nameOut = name;
    return f;
  }
  return nullptr;
}

// An existing regular temporary file for update, locked; null when another process holds it.
FILE* openExistingTemp(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "r+b");
  if (!f) ::close(fd);
  return f;
}

// Creates a file beside target for a complete new copy (exclusive, 0600).
FILE* createBeside(const std::string& target, std::string& besideOut) {
  std::string tmpl = joinPath(dirName(target), "." + baseName(target) + ".XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "w+b");
  if (!f) {
    ::close(fd);
    ::unlink(buf.data());
    return nullptr;
  }
  besideOut = buf.data();
  return f;
}

// Rewrites the header, flushes and fsyncs, closes. 0 on success.
int finishFile(SoundFile* f) {
  if (f->kind == kSoundFileWav || f->kind == kSoundFileRf64) updateWavHeader(f);
  else updateAiffHeader(f);
  int bad = f->error != 0;
  if (soundFileSync(f) != 0) bad = 1;
  if (soundFileClose(f) != 0) bad = 1;
  return bad;
}

// Places a finished file over target: permissions, rename, directory sync.
bool installOver(const std::string& beside, const std::string& target) {
  ::chmod(beside.c_str(), documentMode(target));
  if (::rename(beside.c_str(), target.c_str()) != 0) return false;
  syncDirectory(dirName(target));
  return true;
}

// Copies a whole file to a synced file beside target and renames it over target.
bool copyOver(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string beside;
  FILE* out = createBeside(target, beside);
  if (!out) {
    ::close(in);
    return false;
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (got == 0) break;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (std::fflush(out) != 0 || ::fsync(fileno(out)) != 0) ok = false;
  if (std::fclose(out) != 0) ok = false;
  if (ok) ok = installOver(beside, target);
  if (!ok) ::unlink(beside.c_str());
  return ok;
}

int64_t saturatingSamples(int64_t frames, int channels) {
  const int64_t limit = (int64_t{1} << 62) / (channels > 0 ? channels : 1);
  if (frames > limit) frames = limit;
  if (frames < -limit) frames = -limit;
  return frames * channels;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::string> listRecoverableFiles() {
  std::vector<std::string> out;
  const std::string dir = tempDirectory;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  const size_t prefixLen = std::strlen(kTempFilePrefix);
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, kTempFilePrefix, prefixLen) != 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    // Skip the live temporary file of a running overlay (it holds an exclusive lock).
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(fd);
      if (held) continue;
    }
    out.push_back(joinPath(dir, e->d_name));
  }
  ::closedir(d);
  return out;
}

uint64_t freeDiskSpace(const std::string& path) {
  std::string p = path;
  for (int depth = 0; depth < 4096 && !p.empty(); ++depth) {
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) == 0)
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    const std::string parent = dirName(p);
    if (parent == p) return 0;
    p = parent;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

OverlayFile::OverlayFile() { header = SoundFileHeader{0, 3, 84, 96000.0f}; }

OverlayFile::~OverlayFile() {
  try {
    close();
  } catch (...) {
  }
}

void OverlayFile::closeBase() {
  if (base) soundFileClose(base);
  base = nullptr;
}

void OverlayFile::closeTemp(bool remove) {
  if (temp) soundFileClose(temp);
  temp = nullptr;
  if (remove && !tempName.empty()) ::unlink(tempName.c_str());
}

void OverlayFile::openBase(int mode) {
  closeBase();
  SoundFileHeader h = header;
  SoundFile* f = fileName.empty() ? nullptr : soundFileOpen(fileName.c_str(), mode, &h);
  if (!f) fail("No such file");
  base = f;
  header = h;
  endFlag = false;
}

void OverlayFile::openTemp(int mode) {
  if (temp) return;
  FILE* stream = nullptr;
  std::string name = tempName;
  if (mode == 3) stream = createTempFile(name);
  else if (mode == 2 && !name.empty()) stream = openExistingTemp(name);
  if (!stream) fail("No such tmp file");
  SoundFileHeader h = header;
  SoundFile* f = soundFileAttach(stream, mode, &h);
  if (!f) {
    if (mode == 3) ::unlink(name.c_str());
    fail("No such tmp file");
  }
  temp = f;
  tempName = name;
  header = h;
}

int64_t OverlayFile::tellFrames() const {
  return header.channels > 0 ? position / header.channels : 0;
}

int OverlayFile::read(float* frames, int n) {
  const int ch = header.channels;
  if (n <= 0 || ch <= 0) return 0;
  if (!base && !fileName.empty()) {
    try {
      openBase(0);
    } catch (const std::string&) {
    }
  }
  int64_t wanted = int64_t{n} * ch;
  int64_t total = 0;
  while (wanted > 0) {
    const int64_t p = position;
    SoundFile* from = base;
    int64_t part = wanted;
    auto it = ranges.upper_bound(p);
    if (it != ranges.begin()) {
      auto prev = std::prev(it);
      if (p < prev->first + prev->second) {
        from = temp;
        part = std::min(wanted, prev->first + prev->second - p);
      }
    }
    if (from != temp && it != ranges.end()) part = std::min(wanted, it->first - p);
    int64_t got = 0;
    if (from && seekSamples(from, p, 0) == 0) got = readSamples(frames + total, part, from);
    position += got;
    total += got;
    wanted -= got;
    if (got < part) {
      endFlag = true;
      break;
    }
  }
  return static_cast<int>(total / ch);
}

int64_t OverlayFile::write(const float* frames, int n) {
  const int ch = header.channels;
  if (n <= 0 || ch <= 0) return 0;
  if (!temp) openTemp(3);
  const int64_t p = position;
  const int64_t want = int64_t{n} * ch;
  int64_t w = 0;
  if (seekSamples(temp, p, 0) == 0) {
    w = writeSamples(frames, want, temp);
    if (std::fflush(temp->stream) != 0) w = 0;
  }
  w -= w % ch;
  if (w > 0) {
    int64_t start = p, end = p + w;
    auto it = ranges.upper_bound(end);
    while (it != ranges.begin()) {
      auto prev = std::prev(it);
      if (prev->first + prev->second < start) break;
      start = std::min(start, prev->first);
      end = std::max(end, prev->first + prev->second);
      it = ranges.erase(prev);
    }
    ranges[start] = end - start;
  }
  position = p + w;
  if (w < want) {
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

void OverlayFile::seek(int64_t frames, int whence) {
  const int ch = header.channels;
  if (whence < 0 || whence > 2) return;
  endFlag = false;
  const int64_t delta = saturatingSamples(frames, ch);
  if (whence == 0) {
    position = delta;
  } else if (whence == 1) {
    position += delta;
  } else {
    position = 0;
    if (!base && !fileName.empty()) openBase(0);
    endFlag = false;
    position = (base ? lengthSamples(base) : 0) + delta;
    if (temp) position = std::max(position, lengthSamples(temp) + delta);
  }
}

void OverlayFile::copySamples(SoundFile* source, SoundFile* destination, int64_t start,
                              int64_t count) {
  if (count <= 0) return;
  const int64_t bps = bytesPerSample(source ? source->sampleCode : destination->sampleCode);
  bool sourceEnded = source == nullptr || seekSamples(source, start, 0) != 0;
  if (seekSamples(destination, start, 0) != 0) fail("Write error");
  constexpr int64_t kBlock = 1048576;
  std::vector<unsigned char> buf(kBlock, 0);
  int64_t remaining = count * bps;
  while (remaining > 0) {
    const int64_t block = remaining < kBlock ? remaining : kBlock;
    size_t got = 0;
    if (!sourceEnded) {
      got = std::fread(buf.data(), 1, static_cast<size_t>(block), source->stream);
      if (got < static_cast<size_t>(block)) {
        if (std::ferror(source->stream)) throw "Read error";
        sourceEnded = true;
      }
    }
    std::memset(buf.data() + got, 0, static_cast<size_t>(block) - got);
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(block), destination->stream) !=
        static_cast<size_t>(block))
      fail("Write error");
    remaining -= block;
  }
}

void OverlayFile::save(const std::string& nameIn) {
  const std::string name = nameIn.empty() ? fileName : nameIn;
  if (name.empty()) fail("No filename");
  if (fileName.empty()) saveFirst(name);
  else if (name == fileName || sameFile(name, fileName)) saveInPlace();
  else saveAs(name, false);
}

void OverlayFile::saveFirst(const std::string& name) {
  if (!temp) fail("No such tmp file");
  const std::string target = resolveTarget(name);
  int bad = finishFile(temp);
  temp = nullptr;
  bool moved = false;
  if (!bad) {
    const mode_t mode = documentMode(target);
    if (::rename(tempName.c_str(), target.c_str()) == 0) {
      ::chmod(target.c_str(), mode);
      syncDirectory(dirName(target));
      moved = true;
    } else if (errno == EXDEV && copyOver(tempName, target)) {
      ::unlink(tempName.c_str());
      moved = true;
    }
  }
  if (!moved) {
    try {
      openTemp(2);
    } catch (const std::string&) {
    }
    fail("Write error");
  }
  fileName = name;
  ranges.clear();
}

void OverlayFile::saveInPlace() {
  SoundFileHeader h = header;
  SoundFile* probe = soundFileOpen(fileName.c_str(), 0, &h);
  if (!probe) {
    closeBase();
    fail("No such file");
  }
  const bool own = probe->ownLayout && probe->kind != kSoundFileAifc;
  soundFileClose(probe);
  if (!temp) return;  // nothing changed
  if (!own) {
    saveAs(fileName, true);
    return;
  }
  closeBase();
  h = header;
  SoundFile* target = soundFileOpen(fileName.c_str(), 2, &h);
  if (!target) fail("No such file");
  header = h;
  try {
    for (const auto& [start, length] : ranges) copySamples(temp, target, start, length);
  } catch (...) {
    soundFileClose(target);
    throw;
  }
  if (finishFile(target) != 0) fail("Write error");
  closeTemp(true);
  ranges.clear();
}

void OverlayFile::saveAs(const std::string& name, bool sameAsBase) {
  if (!base && !fileName.empty()) openBase(0);
  const std::string target = resolveTarget(name);
  std::string beside;
  FILE* stream = createBeside(target, beside);
  if (!stream) fail("Write error");
  SoundFileHeader h = header;
  SoundFile* out = soundFileAttach(stream, 1, &h);
  if (!out) {
    ::unlink(beside.c_str());
    fail("Write error");
  }
  try {
    int64_t g = 0;
    for (const auto& [start, length] : ranges) {
      if (start > g) copySamples(base, out, g, start - g);
      copySamples(temp, out, start, length);
      g = start + length;
    }
    const int64_t baseLength = base ? lengthSamples(base) : 0;
    if (baseLength > g) copySamples(base, out, g, baseLength - g);
  } catch (...) {
    soundFileClose(out);
    ::unlink(beside.c_str());
    throw;
  }
  if (finishFile(out) != 0 || !installOver(beside, target)) {
    ::unlink(beside.c_str());
    fail("Write error");
  }
  (void)sameAsBase;
  closeTemp(true);
  closeBase();
  ranges.clear();
  fileName = name;
  try {
    openBase(0);
  } catch (const std::string&) {
    // Saved; the base is reopened by the next read or seek from the end.
  }
}

void OverlayFile::setTempFile(const std::string& name) {
  FILE* stream = openExistingTemp(name);
  if (!stream) fail("No such tmp file");
  SoundFileHeader h = header;
  SoundFile* f = soundFileAttach(stream, 2, &h);
  if (!f) fail("No such tmp file");
  const int64_t length = lengthSamples(f);
  const int64_t whole = h.channels > 0 ? length - length % h.channels : 0;
  if (whole < length) {
    std::fflush(f->stream);
    if (::ftruncate(fileno(f->stream), f->dataOffset + whole * bytesPerSample(f->sampleCode)) != 0) {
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
  if (whole > 0) ranges[0] = whole;
  endFlag = false;
}

void OverlayFile::reset(double rate, int channels) {
  close();
  header = SoundFileHeader{0, 3, channels, static_cast<float>(rate)};
  endFlag = false;
}

void OverlayFile::setFileName(const std::string& name) {
  close();
  fileName = name;
  openBase(0);
}

void OverlayFile::release() {
  closeBase();
  closeTemp(false);
  tempName.clear();
  ranges.clear();
}

void OverlayFile::close() {
  closeBase();
  closeTemp(true);
  ranges.clear();
}
