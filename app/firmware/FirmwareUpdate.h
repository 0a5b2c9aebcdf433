#pragma once
// Firmware and calibration update without the interface: the download service's
// requests and replies, the memory map, and the programming run over the USB link.
#include "data/usb/UsbMic.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dorvik::firmware
{

using Bytes = std::vector<uint8_t>;

// Microphone memory used by an update.
constexpr uint32_t imageAddress = 0;
constexpr uint32_t backupAddress = 0x096000;
constexpr uint32_t storedSerialAddress = 0x100012;
constexpr uint32_t identityAddress = 0x100000;
constexpr uint32_t calibrationAddress = 0x12C000;
constexpr size_t storedSerialLength = 16;

// An image longer than this would overwrite the backup copy at 0x096000.
constexpr size_t maxImageBytes = backupAddress - imageAddress;
// With a backup, an image longer than this would run into the identity block.
constexpr size_t maxImageBytesWithBackup = identityAddress - backupAddress;
// Replies are held in memory; these bound them.
constexpr size_t maxFirmwareReply = maxImageBytes + 4;
constexpr size_t maxCalibrationReply = 1 << 20;
constexpr size_t maxVersionListReply = 1 << 20;

// "major.minor" of the low 16 bits: 0x0102 -> "1.2".
std::string versionText(long long version);

// The microphone choice's text: "dorvik " for serials beginning "01", else "dorvikan ".
std::string microphoneItemText(const std::string& serial);

// RFC 3986 percent-encoding of a query value; unreserved characters stay as they are.
std::string percentEncode(const std::string& value);

// The download service: `DORVIK_UPDATE_URL` when set, else the maker's host.
std::string serviceBaseUrl();
std::string versionListUrl(const std::string& base);
std::string firmwareUrl(const std::string& base, int version);
std::string calibrationUrl(const std::string& base, const std::string& serial, const std::string& uid);

// The version numbers of a version-list reply, in list order: the text ends at the first
// NUL and is read with the depth-limited JSON reader; anything but a JSON array gives none.
// An element counts when its "version" is a number (or numeric text) from 1 to INT_MAX,
// taken without its fraction; every other element is skipped. Nothing (no list at all) for
// a text that nests deeper than JSON::maxParseDepth: a bad list, not an empty one.
std::optional<std::vector<int>> parseVersionList(const Bytes& reply);

// A firmware reply: at least "FRMW", and an image that fits below the backup copy.
bool isValidFirmware(const Bytes& reply);
// A calibration reply: at least 2 bytes beginning 0xF1 0xC0.
bool isValidCalibration(const Bytes& reply);

struct HttpOptions
{
    long connectTimeoutSeconds = 10;
    long totalTimeoutSeconds = 60;
};

struct HttpReply
{
    bool ok = false; // transport succeeded, 2xx status, within the size cap
    long status = 0;
    Bytes body;
    std::string error; // why it failed, for the debug log
    // The body is known to be whole: HTTP/2 or later, a complete chunked body, or a
    // Content-Length that the body matches. A close-delimited HTTP/1 body is not.
    bool endConfirmed = false;
};

class HttpCancel;

// A blocking GET over HTTPS only (redirects too, at most 5), certificate and host checked
// against `SSL_CERT_FILE` when set, else the system's bundle. A reply longer than
// maxBytes fails, and so does one whose transfer `cancel` ended. Any thread; no shared
// state but `cancel`.
HttpReply httpsGet(const std::string& url, size_t maxBytes, const HttpOptions& options = {},
                   HttpCancel* cancel = nullptr);

// Ends a running httpsGet from another thread: the request stops at once and fails.
class HttpCancel
{
public:
    void cancel();
    bool isCancelled() const { return cancelled.load(); }

private:
    friend HttpReply httpsGet(const std::string& url, size_t maxBytes, const HttpOptions& options, HttpCancel* cancel);
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    void* transfer = nullptr; // the running request's curl multi handle, under mutex
};

// Fails a reply whose end is not confirmed (it may have been cut short) and drops its body.
// Images and calibration blocks go through this before any check of their content.
void requireConfirmedEnd(HttpReply& reply);

// Shared between the programming thread (writer) and the progress timer (reader).
struct ProgramProgress
{
    std::atomic<float> usbProgress{0.0f};
    std::atomic<double> progressBase{0.0};
    std::atomic<double> progressScale{1.0};
    std::atomic<bool> done{false};
    std::atomic<bool> success{false}; // stored before done
    // Why the run failed ("" on success): written by the run before done, read only by
    // whoever has seen done (the store and load of done order it).
    std::string failure;

    double value() const { return usbProgress.load() * progressScale.load() + progressBase.load(); }
};

// One programming run on the calling thread: probe, optional backup (two passes), image
// and calibration (two passes), each write read back. Every connection releases the
// interface and closes the microphone, also on failure. Sets success (when a pass
// verified) and failure, then done. Returns the reason of a failure ("" on success).
std::string programFirmware(UsbMicDevice& mic, const Bytes& image, const Bytes& calibration, ProgramProgress& progress);

} // namespace dorvik::firmware
