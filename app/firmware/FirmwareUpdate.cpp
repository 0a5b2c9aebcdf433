/*
 * Talks to the download service and programs a microphone over the USB link. The URL builders
 * supply httpsGet, which runs one transfer in a curl multi loop that HttpCancel can wake from
 * another thread; requireConfirmedEnd, the validity checks and parseVersionList then judge the
 * reply. programFirmware probes the microphone, stores and verifies a backup copy where one is
 * due, then writes image and calibration and compares what it reads back. Its progress and outcome
 * go out through ProgramProgress, which another thread may read during the run. Link failures come
 * in as exceptions and leave as text, where an empty text means success.
 */
#include "app/firmware/FirmwareUpdate.h"

#include "data/json/Json.h"

#include <curl/curl.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace dorvik::firmware
{

namespace
{

constexpr const char* defaultServiceUrl = "https://download.velquor.net";

// The link throws its failures as text of two kinds.
template <typename F>
std::string linkFailure(F&& body)
{
    try
    {
        body();
        return {};
    }
    catch (const std::string& s)
    {
        // Callers take an empty result as success, so a failure thrown with an empty text has to
        // be given some words here.
        return s.empty() ? std::string("USB error") : s;
    }
    catch (const char* s)
    {
        return s ? std::string(s) : std::string("USB error");
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

// One connection: open, claim, transfers, release, close; released and closed on failure.
template <typename F>
void withConnection(UsbMicDevice& mic, F&& transfers)
{
    // Outside the try: when open() itself throws there is no connection to give back, and the
    // failure goes straight to the caller.
    mic.open();
    try
    {
        mic.claimInterface();
        transfers();
    }
    catch (...)
    {
        // A failed claim also comes through here, not just a failed transfer. The rethrow lets
        // linkFailure turn the original failure into text.
        mic.releaseInterface();
        mic.close();
        throw;
    }
    mic.releaseInterface();
    mic.close();
}

void startTransfer(ProgramProgress& p, double base, double scale)
{
    // Maps the next transfer onto its part of the whole run, as ProgramProgress::value() computes
    // usbProgress * scale + base. With base 0.25 and scale 0.25, a transfer that is half done
    // shows 0.5 * 0.25 + 0.25 = 0.375.
    p.progressBase = base;
    p.progressScale = scale;
    p.usbProgress = 0.0f;
}

size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<std::pair<Bytes*, size_t>*>(user);
    size_t n = size * count;
    // Checked before the insert, so the body never grows past the cap, even by part of a block.
    if (sink->first->size() + n > sink->second)
        return 0; // over the cap: curl ends the transfer with a write error
    sink->first->insert(sink->first->end(), data, data + n);
    return n;
}

// Whether the last response's body is chunked (an interim or redirect response resets it).
size_t headerLine(char* data, size_t size, size_t count, void* user)
{
    auto* chunked = static_cast<bool*>(user);
    size_t n = size * count;
    std::string line(data, n);
    for (auto& c : line)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A status line starts a new response. After a redirect this forgets the header of the earlier
    // one, so the flag describes the response whose body is kept.
    if (line.rfind("http/", 0) == 0)
        *chunked = false;
    else if (line.rfind("transfer-encoding:", 0) == 0)
        *chunked = line.find("chunked") != std::string::npos;
    return n;
}

void initCurlOnce()
{
    // curl's global setup must not run twice at the same time, and httpsGet may be called from
    // several threads at once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether brackets and braces outside strings nest deeper than the JSON reader takes.
bool nestsTooDeep(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        if (inString)
        {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > JSON::maxParseDepth)
                return true;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return false;
}

// An element's version number, 0 when it has none that a version can be.
int versionOf(const JSON::BasicValueRef& element)
{
    if (!element.isObject())
        return 0;
    double v = 0.0;
    try
    {
        // asNumber() also reads numeric text. Its two kinds of exception are caught apart because
        // std::error_code is not derived from std::exception.
        v = element.get("version").asNumber();
    }
    catch (const std::exception&) // text that is no number
    {
        return 0;
    }
    catch (const std::error_code&) // an array or object
    {
        return 0;
    }
    // NaN and infinities fail both comparisons.
    if (!(v >= 1.0 && v < static_cast<double>(INT_MAX) + 1.0))
        return 0;
    // The range check above makes this cast defined. The fraction is cut off: 1.9 gives 1, and 0.9
    // was already refused for being below 1.
    return static_cast<int>(v);
}

} // namespace

std::string versionText(long long version)
{
    // The mask keeps two bytes, the high one being the major number: 0x1010A becomes 0x010A and
    // gives "1.10".
    auto v = static_cast<uint16_t>(version & 0xFFFF);
    return std::to_string(v >> 8) + "." + std::to_string(v & 0xFF);
}

std::string microphoneItemText(const std::string& serial)
{
    return (serial.rfind("01", 0) == 0 ? "dorvik " : "dorvikan ") + serial;
}

std::string percentEncode(const std::string& value)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a byte from 0x80 up would be negative in a signed char and index outside
    // hex. A slash, 0x2F, takes hex[2] and hex[15] and becomes "%2F".
    for (unsigned char c : value)
    {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string serviceBaseUrl()
{
    const char* env = std::getenv("DORVIK_UPDATE_URL");
    std::string base = env && *env ? env : defaultServiceUrl;
    // The URL builders add a path that begins with a slash, so trailing ones are dropped to avoid
    // doubling it. A variable that is set but empty counts as unset.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::string versionListUrl(const std::string& base)
{
    return base + "/dorvik/firmware_download2.php?listversions";
}

std::string firmwareUrl(const std::string& base, int version)
{
    return base + "/dorvik/firmware_download2.php?version=" + std::to_string(version);
}

std::string calibrationUrl(const std::string& base, const std::string& serial, const std::string& uid)
{
    return base + "/dorvik/userdata_download.php?serialno=" + percentEncode(serial) + "&uid=" + percentEncode(uid);
}

std::optional<std::vector<int>> parseVersionList(const Bytes& reply)
{
    // 8-bit text, one character per byte, up to the first NUL.
    size_t n = 0;
    while (n < reply.size() && reply[n] != 0)
        ++n;
    std::string text(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));

    JSON::BasicValueRef parsed;
    try
    {
        parsed = JSON::parse(text);
    }
    catch (const std::error_code&)
    {
        // The parser fails alike for malformed text and for text nested too deep. This second scan
        // tells them apart: too deep gives no list, malformed gives an empty one.
        if (nestsTooDeep(text))
            return std::nullopt;
        return std::vector<int>{};
    }
    std::vector<int> versions;
    if (parsed.isArray())
    {
        for (uint64_t i = 0; i < parsed.size(); ++i)
            if (int v = versionOf(parsed.at(static_cast<unsigned>(i))); v != 0)
                versions.push_back(v);
    }
    return versions;
}

bool isValidFirmware(const Bytes& reply)
{
    // The length test comes first: it keeps memcmp inside the reply and size() - 4 from wrapping
    // below zero. The largest reply accepted is 614400 + 4 = 614404 bytes.
    return reply.size() >= 4 && std::memcmp(reply.data(), "FRMW", 4) == 0 && reply.size() - 4 <= maxImageBytes;
}

bool isValidCalibration(const Bytes& reply)
{
    return reply.size() >= 2 && reply[0] == 0xF1 && reply[1] == 0xC0;
}

void HttpCancel::cancel()
{
    // The flag is set before the lock is taken. If httpsGet has not registered its handle yet, its
    // loop sees the flag on the first turn; if it has, the wakeup ends its wait. Either order
    // stops the transfer.
    cancelled = true;
    std::lock_guard lock(mutex);
    if (transfer)
        curl_multi_wakeup(static_cast<CURLM*>(transfer));
}

HttpReply httpsGet(const std::string& url, size_t maxBytes, const HttpOptions& options, HttpCancel* cancel)
{
    initCurlOnce();
    HttpReply reply;
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!curl || !multi)
    {
        curl_easy_cleanup(curl);
        curl_multi_cleanup(multi);
        reply.error = "curl_easy_init failed";
        return reply;
    }
    // curl writes to this buffer, the sink and the chunked flag during the transfer, so they must
    // outlive the easy handle's cleanup below.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::pair<Bytes*, size_t> sink{&reply.body, maxBytes};
    bool chunked = false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile)
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.totalTimeoutSeconds);
    // Keeps curl from using signals for its timeouts, which would not do in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &chunked);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_multi_add_handle(multi, curl);

    // The transfer runs in this loop so that a cancel can wake its wait.
    if (cancel)
    {
        std::lock_guard lock(cancel->mutex);
        cancel->transfer = multi;
    }
    CURLcode result = CURLE_OK;
    std::string multiError;
    bool ended = false;
    bool cancelled = false;
    while (!ended)
    {
        if (cancel && cancel->isCancelled())
        {
            cancelled = true;
            break;
        }
        int running = 0;
        if (CURLMcode m = curl_multi_perform(multi, &running); m != CURLM_OK)
        {
            multiError = curl_multi_strerror(m);
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued))
            if (message->msg == CURLMSG_DONE)
            {
                result = message->data.result;
                ended = true;
            }
        // With nothing running any more the loop ends even if no final message was read. Otherwise
        // it waits for socket activity, a cancel's wakeup or at most one second.
        if (!ended && running > 0)
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        else
            ended = true;
    }
    if (cancel)
    {
        // The handle is withdrawn under the lock before it is destroyed, so a late cancel() cannot
        // wake a multi handle that is gone.
        std::lock_guard lock(cancel->mutex);
        cancel->transfer = nullptr;
    }

    long httpVersion = 0;
    curl_off_t declared = -1;
    // These values belong to the easy handle and must be read before its cleanup. The declared
    // length stays -1 when the server sent none.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &httpVersion);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    curl_multi_remove_handle(multi, curl);
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);

    if (cancelled)
        reply.error = "cancelled";
    else if (!multiError.empty())
        reply.error = multiError;
    else if (result != CURLE_OK)
        reply.error = *errorBuffer ? errorBuffer : curl_easy_strerror(result);
    else if (reply.status < 200 || reply.status > 299)
        reply.error = "HTTP status " + std::to_string(reply.status);
    else
        reply.ok = true;
    // A failed transfer may have left part of a body behind, so callers get either a successful
    // reply or no bytes.
    if (!reply.ok)
        reply.body.clear();
    // curl fails a chunked body without its last chunk and a body shorter than its length.
    reply.endConfirmed = reply.ok && (httpVersion >= CURL_HTTP_VERSION_2_0 || chunked ||
                                      (declared >= 0 && static_cast<uint64_t>(declared) == reply.body.size()));
    return reply;
}

void requireConfirmedEnd(HttpReply& reply)
{
    // A reply that failed earlier keeps its own error text.
    if (!reply.ok || reply.endConfirmed)
        return;
    reply.ok = false;
    reply.error = "reply's end not confirmed (no Content-Length, not chunked): it may be cut short";
    reply.body.clear();
}

std::string programFirmware(UsbMicDevice& mic, const Bytes& image, const Bytes& calibration, ProgramProgress& p)
{
    // Each way out of the run goes through here, since whoever watches the progress waits for
    // done.
    auto finish = [&p](bool ok, std::string reason) {
        if (ok)
            p.success = true;
        p.failure = reason;
        p.done = true;
        return reason;
    };

    // Probe: calibration header and the serial stored in the identity block.
    Bytes header, stored;
    std::string failure = linkFailure([&] {
        withConnection(mic, [&] {
            header = mic.readMemory(2, calibrationAddress, nullptr);
            stored = mic.readMemory(storedSerialLength, storedSerialAddress, nullptr);
        });
    });
    if (!failure.empty())
        return finish(false, failure);

    std::string storedSerial(stored.begin(), stored.end());
    // The stored serial is padded with NULs and is cut at the first one. One that fills all 16
    // bytes has none and stays whole.
    storedSerial.resize(strnlen(storedSerial.c_str(), storedSerial.size()));
    bool validHeader = header.size() == 2 && header[0] == 0xF1 && header[1] == 0xC0;
    // Only a microphone with a valid calibration header and a stored serial other than its own
    // goes without a backup.
    bool backup = !validHeader || storedSerial == mic.serial;

    // Checked before the first write. An image of 500000 bytes is below the general limit of
    // 614400, but is refused when a backup is due, where the limit is 434176.
    if (image.size() > maxImageBytes || (backup && image.size() > maxImageBytesWithBackup))
        return finish(false, "Image too large");

    if (backup)
    {
        bool verified = false;
        // Only a mismatch leads to the second pass, on a new connection; a link failure ends the
        // run at once. The copy stored here is the new image, not the firmware it replaces.
        for (int pass = 0; pass < 2 && !verified; ++pass)
        {
            Bytes readBack;
            failure = linkFailure([&] {
                withConnection(mic, [&] {
                    startTransfer(p, 0.0, 0.25);
                    mic.writeMemory(image, backupAddress, &p.usbProgress);
                    startTransfer(p, 0.25, 0.25);
                    readBack = mic.readMemory(image.size(), backupAddress, &p.usbProgress);
                });
            });
            if (!failure.empty())
                return finish(false, failure);
            verified = readBack == image;
        }
        if (!verified)
            return finish(false, "Verification failed");
    }

    // The share of the progress left for this phase: the second half after a backup, the whole
    // range without one. With a backup the image is written from 0.5 to 0.74, the calibration to
    // 0.75, and they are read back to 0.99 and 1.0.
    double c = backup ? 0.5 : 0.0;
    double s = backup ? 0.5 : 1.0;
    for (int pass = 0; pass < 2; ++pass)
    {
        Bytes imageBack, calibrationBack;
        failure = linkFailure([&] {
            withConnection(mic, [&] {
                startTransfer(p, c, 0.48 * s);
                mic.writeMemory(image, imageAddress, &p.usbProgress);
                startTransfer(p, c + 0.48 * s, 0.02 * s);
                mic.writeMemory(calibration, calibrationAddress, &p.usbProgress);
                startTransfer(p, c + 0.5 * s, 0.48 * s);
                imageBack = mic.readMemory(image.size(), imageAddress, &p.usbProgress);
                startTransfer(p, c + 0.98 * s, 0.02 * s);
                calibrationBack = mic.readMemory(calibration.size(), calibrationAddress, &p.usbProgress);
            });
        });
        if (!failure.empty())
            return finish(false, failure);
        // Both blocks must match in the same pass. If either differs, both are written again.
        if (imageBack == image && calibrationBack == calibration)
            return finish(true, {});
    }
    return finish(false, "Verification failed");
}

} // namespace dorvik::firmware
