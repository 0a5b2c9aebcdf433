// Reader and writer of uncompressed WAV (RIFF, RF64), AIFF and AIFC ("NONE") files on a C
// stdio stream, with samples converted to and from float in full-scale units.
//
// A plain record with free functions: errors are numbers in the record, a failed open is a
// null result. Positions and lengths are in samples (frames x channels), 64-bit.
//
// Files written here have fixed header layouts: WAV 94 bytes ("RIFF"/"WAVE", a 28-byte "JUNK"
// chunk that becomes "ds64" with "RF64" once the RIFF size reaches 2^31, "fmt " of 18 bytes,
// "fact", "data"); AIFF 54 bytes ("FORM"/"AIFF", "COMM", "SSND"). The length of a file is
// always (file size - data offset) / bytes per sample. A foreign file's samples end where its
// data chunk ends (dataEnd), when that lies within the file.
#pragma once

#include <cstdint>
#include <cstdio>

enum SoundFileKind : int
{
    kSoundFileWav = 0,
    kSoundFileAiff = 1,
    kSoundFileAifc = 2,
    kSoundFileRf64 = 3,
};

// Sample codes: 1..4 signed integers of that many bytes (1 = unsigned 8-bit in WAV),
// 5 = 32-bit IEEE float, 6 = 64-bit IEEE float (WAV only).
struct SoundFileHeader
{
    int kind = 0;
    int sampleCode = 3;
    int channels = 0;
    float sampleRate = 0.0f;
};

// Error codes (SoundFile::error).
enum SoundFileError : int
{
    kSoundFileOk = 0,
    kSoundFileNoContainer = 1,   // read: no container / short magic / chunks ended; write: first 12 bytes
    kSoundFileBadFormType = 2,   // read: form type; write: a chunk header
    kSoundFileShortChunk = 3,    // read: short ds64/fmt/COMM body; write: a chunk body
    kSoundFileShortFact = 4,     // read: short fact / SSND fields; write: data / SSND header
    kSoundFileAiffOffset = 5,    // write: AIFF offset and block size
    kSoundFileUnsupported = 6,   // read: format tag or compression; write: 0 channels
    kSoundFileInvalidFormat = 7, // read: 0 channels, bad rate, bad width, block align, data offset
    kSoundFileForeignLayout = 8, // update mode on a file whose header is not our own layout
    kSoundFileNoChunks = 9,      // AIFF: end of file before COMM and SSND
    kSoundFileCloseFailed = 10,  // flush, header rewrite or close failed
};

// Opened with soundFileOpen or soundFileAttach, freed by soundFileClose.
// mode 0 "rb" (read), 1 "wb" (write), 2 "r+b" (update an existing file of our own layout),
// 3 "w+b" (create, read and write).
struct SoundFile : SoundFileHeader
{
    FILE* stream = nullptr;
    int error = 0;
    int64_t dataOffset = 0;
    int mode = 0;
    // True when the header is one of our own layouts (94-byte WAV or 54-byte AIFF).
    bool ownLayout = false;
    // Byte offset just past the samples of a foreign file whose data chunk has a known size
    // (chunks may follow it); -1 for our own layouts and files written here, whose samples
    // run to the file's end.
    int64_t dataEnd = -1;
};

int bytesPerSample(int sampleCode);

// Opens path with the mode's stdio mode (0..3). Reading modes take kind, code, channels and
// rate from the file and copy them back into *header; writing modes use *header and write a
// header for 0 samples. Null on failure (nothing left open). header may not be null.
SoundFile* soundFileOpen(const char* path, int mode, SoundFileHeader* header);
// The same on an open stream (closed on failure).
SoundFile* soundFileAttach(FILE* stream, int mode, SoundFileHeader* header);

// Writable modes: flushes, rewrites the header for the final length. Then closes the stream
// and frees the record. Result 0 on success; non-zero when the flush, the header rewrite or
// the close failed, or the record holds an error.
int soundFileClose(SoundFile* file);

// Flushes the stream and fsyncs the file. 0 on success.
int soundFileSync(SoundFile* file);

// Reads up to count samples at the current position (modes 0, 2, 3); fewer at the end or on
// an error (ferror(file->stream) tells which).
int64_t readSamples(float* out, int64_t count, SoundFile* file);
// Writes count samples at the current position (modes 1..3); returns the samples written.
int64_t writeSamples(const float* in, int64_t count, SoundFile* file);

int64_t tellSamples(SoundFile* file);
// whence 0 from the data offset, 1 from the current position, 2 from the end. 0 on success.
int seekSamples(SoundFile* file, int64_t samples, int whence);
// Length in samples: (file size, or dataEnd when smaller - data offset) / bytes per sample
// (0 when negative).
// Moves the stream position.
int64_t lengthSamples(SoundFile* file);

// Header writers at the current stream position; set file->error on failure.
void writeWavHeader(SoundFile* file, int64_t samples);
void writeAiffHeader(SoundFile* file, int64_t samples);
// Rewrite the header for the current length without closing (writable modes).
void updateWavHeader(SoundFile* file);
void updateAiffHeader(SoundFile* file);

// Header readers from the start of the stream; report through file->error.
void detectContainer(SoundFile* file);
void parseWavHeader(SoundFile* file);
void parseAiffHeader(SoundFile* file);

// 80-bit IEEE extended rate; bytes held little-endian (reversed from the file order).
void toExtended80(float rate, unsigned char bytes[10]);
float fromExtended80(const unsigned char bytes[10]);
