// Files we write are read by the tools people use: sox/soxi and libsndfile.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TestDir.h"
#include "data/files/RecordingFile.h"

namespace {

bool haveTool(const char* name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

extern "C" char** environ;

// Runs argv with line-buffered output until `marker` has been printed (or it exits), then
// stops it by its pid: sndfile-info would otherwise scan every sample for its signal maximum.
std::string runUntil(std::vector<std::string> argv, const std::string& marker) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  argv.insert(argv.begin(), {"stdbuf", "-oL"});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "stdbuf", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while (out.find(marker) == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return out;
}

struct Made { std::string path; int channels; int rate; int64_t frames; int bits; };

std::vector<Made> makeFiles(const TestDir& dir) {
  std::vector<Made> out;
  {  // an 84-channel 24-bit recording document
    RecordingFile r(96000, 84);
    std::vector<float> block(84 * 1000, 1.0f);
    dorvik::Metadata m;
    m.deviceCode = 1;
    r.writeFrames(block.data(), 1000, m);
    r.save(dir.file("doc.wav"));
    out.push_back({dir.file("doc.wav"), 84, 96000, 1000, 24});
  }
  makeSoundFile(dir.file("float.wav"), {0, 5, 6, 48000.0f}, std::vector<float>(6 * 777, 0.25f));
  out.push_back({dir.file("float.wav"), 6, 48000, 777, 32});
  makeSoundFile(dir.file("a.aif"), {1, 3, 3, 44100.0f}, std::vector<float>(3 * 500, -0.25f));
  out.push_back({dir.file("a.aif"), 3, 44100, 500, 24});
  {  // RF64 past 2 GiB as a sparse file
    SoundFileHeader h{0, 3, 84, 96000.0f};
    SoundFile* f = soundFileOpen(dir.file("big.wav").c_str(), 3, &h);
    const int64_t frames = 9000000;
    if (f && ftruncate(fileno(f->stream), 94 + frames * 84 * 3) == 0 && soundFileClose(f) == 0)
      out.push_back({dir.file("big.wav"), 84, 96000, frames, 24});
  }
  return out;
}

}  // namespace

TEST(ClientTools, SoxiReadsOurFiles) {
  if (!haveTool("soxi")) GTEST_SKIP() << "soxi not installed";
  TestDir dir;
  const auto files = makeFiles(dir);
  ASSERT_EQ(files.size(), 4u);
  for (const Made& m : files) {
    EXPECT_EQ(trim(run("soxi -c '" + m.path + "'")), std::to_string(m.channels)) << m.path;
    EXPECT_EQ(trim(run("soxi -r '" + m.path + "'")), std::to_string(m.rate)) << m.path;
    EXPECT_EQ(trim(run("soxi -s '" + m.path + "'")), std::to_string(m.frames)) << m.path;
    EXPECT_EQ(trim(run("soxi -b '" + m.path + "'")), std::to_string(m.bits)) << m.path;
  }
  // sox decodes the samples too (the document's full-scale channel 80 and above).
  const std::string stat = run("sox '" + dir.file("float.wav") + "' -n stat");
  EXPECT_NE(stat.find("Maximum amplitude:     0.250000"), std::string::npos) << stat;
}

TEST(ClientTools, LibsndfileReadsOurFiles) {
  if (!haveTool("sndfile-info") || !haveTool("stdbuf")) GTEST_SKIP() << "sndfile-info not installed";
  TestDir dir;
  const auto files = makeFiles(dir);
  ASSERT_EQ(files.size(), 4u);
  for (const Made& m : files) {
    const std::string info = runUntil({"sndfile-info", m.path}, "Duration");
    EXPECT_NE(info.find("Channels    : " + std::to_string(m.channels)), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate : " + std::to_string(m.rate)), std::string::npos) << info;
    EXPECT_NE(info.find("Frames      : " + std::to_string(m.frames)), std::string::npos) << info;
  }
}
