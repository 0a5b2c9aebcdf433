// dorvikan_ASIO: the ASIO driver that shows every connected microphone (a PortAudio capture
// device with exactly 84 inputs and no outputs whose name contains "Dorvikan <serial>") as a
// block of 84 float input channels, one PortAudio input stream per microphone in use, all
// blocks gathered into one double-buffered cycle.
#pragma once

#include "platform/asio/Asio.h"
#include "platform/asio/ComBase.h"

#include <portaudio.h>

#include <atomic>
#include <memory>
#include <mutex>
// libstdc++'s regex compiler trips -Wmaybe-uninitialized under the sanitizers (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

// {5F0D2C7A-93B4-4E8D-A1C6-2B7E94D0F356}: the COM class, the interface ID hosts ask for
// and the "CLSID" value of the ASIO entry.
inline constexpr CLSID CLSID_dorvikan_ASIO = {
    0x5F0D2C7A, 0x93B4, 0x4E8D, {0xA1, 0xC6, 0x2B, 0x7E, 0x94, 0xD0, 0xF3, 0x56}};

class dorvikan_ASIO : public IASIO, public CUnknown
{
public:
    static constexpr int kCapsules = 84;

    dorvikan_ASIO(IUnknown* outer, HRESULT* result);
    ~dorvikan_ASIO() override;

    // IUnknown, forwarded to the owner.
    HRESULT QueryInterface(REFIID iid, void** object) override { return GetOwner()->QueryInterface(iid, object); }
    ULONG AddRef() override { return GetOwner()->AddRef(); }
    ULONG Release() override { return GetOwner()->Release(); }
    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* opt) override;
    ASIOError outputReady() override;

    // PortAudio's entry points. At first those of the linked library; after the JACK server
    // went away, those of a fresh copy loaded in a link-map namespace of its own: the old
    // copy's streams can be neither stopped, closed nor terminated (its calls wait for the
    // gone server, then abort), so they and that copy are left as they are.
    struct PortAudio
    {
        void* module = nullptr; // the fresh copy's handle; null for the linked library
        decltype(&Pa_Initialize) initialize = nullptr;
        decltype(&Pa_Terminate) terminate = nullptr;
        decltype(&Pa_GetDeviceCount) deviceCount = nullptr;
        decltype(&Pa_GetDeviceInfo) deviceInfo = nullptr;
        decltype(&Pa_GetHostApiInfo) hostApiInfo = nullptr;
        decltype(&Pa_OpenStream) openStream = nullptr;
        decltype(&Pa_StartStream) startStream = nullptr;
        decltype(&Pa_StopStream) stopStream = nullptr;
        decltype(&Pa_CloseStream) closeStream = nullptr;
        decltype(&Pa_IsStreamActive) isStreamActive = nullptr;
        decltype(&Pa_IsStreamStopped) isStreamStopped = nullptr;
        decltype(&Pa_GetErrorText) errorText = nullptr;
        bool initialised = false;

        static PortAudio linked();
        // Null when no further copy can be loaded.
        static std::unique_ptr<PortAudio> fresh();
    };

private:
    struct Context
    {
        dorvikan_ASIO* driver;
        int slot;
        // (entry of the buffer list, capsule) pairs that this microphone fills.
        std::vector<std::pair<int, int>> copies;
    };
    struct Stream
    {
        PaStream* stream = nullptr;
        PortAudio* api = nullptr;
        // Started since its last stop; a running stream that PortAudio no longer calls
        // active has lost its server.
        bool running = false;
    };
    class JackWatch;

    static int streamCallback(const void* input, void* output, unsigned long frameCount,
                              const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags, void* userData);
    void deliver(Context& context, const float* input, unsigned long frameCount,
                 const PaStreamCallbackTimeInfo* timeInfo);

    // The serial of PortAudio device i when it is a microphone, else empty.
    std::string deviceLabel(int index) const;
    // Microphone of channel c, or -1 beyond the last one (negative channels included).
    int microphoneOf(int32_t channel) const;
    void closeStreams();
    void setError(PaError error);
    // A running stream whose server went away: never stopped or closed.
    bool isDead(const Stream& s) const;
    // After the server went away: a fresh PortAudio, the microphones found again by serial.
    bool renewPortAudio();
    void watchMicrophones();

    std::regex devicePattern{"[dD]orvikan ([0-9a-zA-Z]+)", std::regex::ECMAScript};
    std::vector<int> devices;
    std::vector<Stream> streams;
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<ASIOBufferInfo> bufferInfos;
    std::atomic<int64_t> cycleCount{0};
    std::vector<bool> delivered;
    std::atomic<int64_t> bufferSize{0};
    std::vector<float> bufferMemory;
    std::string errorMessage;
    double sampleRate = 48000.0;
    ASIOCallbacks callbacks{};
    std::atomic<uint64_t> timeStamp{0};

    // Serialises one delivery: the half copy, the marking, the completeness test, the
    // bufferSwitch call and the reset.
    std::mutex cycleLock;
    size_t deliveredCount = 0;
    size_t openStreams = 0;

    std::vector<std::unique_ptr<PortAudio>> portAudios; // the current one last; older ones are dead
    PortAudio* pa = nullptr;
    // Per microphone: the device name (its JACK client) and whether it went away since the
    // last createBuffers; its deliveries are then dropped, so the cycle stalls.
    std::vector<std::string> deviceNames;
    std::unique_ptr<std::atomic<bool>[]> lost;
    std::atomic<bool> serverGone{false};
    std::unique_ptr<JackWatch> watch;
};

// Creation function of the factory-template table.
IUnknown* createDriverInstance(IUnknown* outer, HRESULT* result);
