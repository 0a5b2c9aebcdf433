// Scratch folder for one test: made with mkdtemp under /tmp, set as the temporary folder of
// recordings while it lives, removed with its contents afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/files/SoundFile.h"

class TestDir
{
public:
    explicit TestDir(const char* parent = "/tmp");
    ~TestDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string savedTemp_;
};

std::vector<unsigned char> readAll(const std::string& path);
void writeAll(const std::string& path, const std::vector<unsigned char>& bytes);
bool exists(const std::string& path);

// Writes a sound file with the given header and samples through the library.
void makeSoundFile(const std::string& path, SoundFileHeader h, const std::vector<float>& samples);
