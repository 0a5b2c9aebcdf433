/*
 * Moves frames between float buffers and an overlay file, decoding the metadata after each read
 * and embedding it before each write. Adopting, recovering or opening a recording first hands the
 * file to the overlay and then runs checkDevice, which takes the bit depth from that file's header
 * and decodes one frame as a test.
 */
#include "data/files/RecordingFile.h"

namespace
{
[[noreturn]] void unrecognized()
{
    throw std::string("Unrecognized device");
}
} // namespace

RecordingFile::RecordingFile(int rate, int channels) : encodeGain(dorvik::kDefaultEncodeGain)
{
    overlay.reset(static_cast<double>(rate), channels);
    bitDepth = 8 * overlay.header.sampleCode;
    encodeBits = bitDepth;
    reset(channels);
}

RecordingFile::~RecordingFile() = default;

int RecordingFile::readFrames(float* frames, int n)
{
    const int got = overlay.read(frames, n);
    // Decode with the width of the frames actually read.
    if (channelCount != overlay.header.channels)
        reset(overlay.header.channels);
    decodeLsbMetadata(frames, got);
    return got;
}

int64_t RecordingFile::writeFrames(float* frames, int n, const dorvik::Metadata& source)
{
    const int ch = overlay.header.channels;
    dorvik::encodeLsbFloats(source, frames, n, ch, encodeBits, encodeGain);
    reset(ch);
    for (int i = 0; i < 4; ++i)
        values[i] = source.values[i];
    deviceCode = source.deviceCode;
    state = ((deviceCode == 1 || deviceCode == 2) && ch == 84) ? 2 : 0;
    return overlay.write(frames, n);
}

void RecordingFile::adoptTempFile(const std::string& path)
{
    overlay.setTempFile(path);
    checkDevice();
}

void RecordingFile::recover(const std::string& path)
{
    overlay.recover(path);
    checkDevice();
}

void RecordingFile::openFile(const std::string& path)
{
    overlay.close();
    overlay.fileName = path;
    overlay.openBase(0);
    checkDevice();
}

void RecordingFile::checkDevice()
{
    if (overlay.header.channels != 84)
        unrecognized();
    const int code = overlay.header.sampleCode;
    if (code < 1 || code > 4)
        unrecognized(); // float documents carry no integer LSBs
    bitDepth = 8 * code;
    encodeBits = bitDepth;
    reset(84);
    // The first seek makes the test read start at frame 0. The one after the read puts the
    // position back, so that the caller does not begin at frame 1.
    overlay.seek(0, 0);
    float frame[84];
    if (readFrames(frame, 1) < 1)
        unrecognized();
    overlay.seek(0, 0);
}

int64_t RecordingFile::lengthFrames()
{
    // Measuring seeks to the end, which moves the position and clears the end flag, so both are
    // saved and put back.
    const int64_t saved = overlay.position;
    const bool end = overlay.endFlag;
    overlay.seek(0, 2);
    const int64_t length = overlay.tellFrames();
    overlay.position = saved;
    overlay.endFlag = end;
    return length;
}
