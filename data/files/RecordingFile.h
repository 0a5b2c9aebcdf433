// One document's recording: 84 capsule channels as 24-bit integer samples in a WAV file, with
// the microphone's metadata kept in the LSBs of channels 0..79, read and written through a
// copy-on-write overlay. Every block read is decoded (record collected, samples in Pa); every
// block written is encoded (quantised to 23 bits, record embedded).
//
// Thrown texts (std::string): "No such file", "No such tmp file", "No filename",
// "Write error", "Unrecognized device", kForeignLinkError ("Link owned by another user", a
// save onto another user's link); the C string "Read error" from a failed copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/files/Metadata.h"
#include "data/files/OverlayFile.h"

class RecordingFile : public dorvik::MetadataExtractor
{
public:
    // A new, empty recording: header {WAV, 24-bit, channels, rate (whole Hz)}.
    explicit RecordingFile(int sampleRate = 96000, int channels = 84);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Reads up to n frames at the position; decodes them (record, samples in Pa). Returns the
    // frames read (fewer at the end, which sets the overlay's end flag).
    int readFrames(float* frames, int n);
    // Embeds source's device code and values into n frames of numChannels() samples in Pa (in
    // place: the buffer holds the encoded frames afterwards), takes source's record as this
    // record, and writes the frames at the position. Returns the samples written; throws
    // "Write error" (position and range stay on whole frames).
    int64_t writeFrames(float* frames, int n, const dorvik::Metadata& source);

    // Adopts a leftover temporary recording (unnamed, modified document), then checkDevice.
    void adoptTempFile(const std::string& path);
    // Recovery at start-up: the temporary file with its journal (OverlayFile::recover: the
    // saved document it was based on and the ranges it holds; without a journal as
    // adoptTempFile), then checkDevice. Throws "No such tmp file", "No such file" (its base is
    // gone or changed) or "Unrecognized device"; after a failure release() keeps the file.
    void recover(const std::string& path);
    // Journal for recovery (OverlayFile::beginTake / endTake): at the start of a take (after
    // seeking to where it records) and at its stop. Two fsyncs each; throw "No such tmp file"
    // or "Write error". The document's thread, under its document mutex.
    void beginTake() { overlay.beginTake(); }
    void endTake() { overlay.endTake(); }
    // Discards the temporary file, opens path read-only as the base file, then checkDevice.
    void openFile(const std::string& path);
    // Accepts the current file as a microphone recording (84 channels, integer samples, at
    // least one frame; metadata of the first frame decoded) or throws "Unrecognized device".
    void checkDevice();

    static std::vector<std::string> listRecoverableFiles() { return ::listRecoverableFiles(); }
    static uint64_t freeDiskSpace(const std::string& path) { return ::freeDiskSpace(path); }

    // Conveniences for the engine and the application.
    double sampleRate() const { return overlay.header.sampleRate; }
    int numChannels() const { return overlay.header.channels; }
    int64_t positionFrames() const { return overlay.tellFrames(); }
    // Seeks (whence 0, 1, 2 as OverlayFile::seek) and clears the end flag.
    void seekFrames(int64_t frames, int whence = 0) { overlay.seek(frames, whence); }
    // Length in frames (seek to the end, then back to the previous position).
    int64_t lengthFrames();
    bool atEnd() const { return overlay.endFlag; }
    bool isModified() const { return overlay.isModified(); }
    const std::string& fileName() const { return overlay.fileName; }
    void save(const std::string& name) { overlay.save(name); }
    // Closes both files and keeps the temporary file (with its journal) for the next start's
    // recovery, where the destructor would delete it: Exit, shut-down, a failed recovery.
    // The caller's thread (the document's, under its document mutex); never throws.
    void release() { overlay.release(); }

    // Factor from Pa to full scale used when writing (kDefaultEncodeGain), and its bit depth.
    float encodeGain;
    int encodeBits = 24;
    OverlayFile overlay;
};

namespace dorvik
{
using ::RecordingFile;
}
