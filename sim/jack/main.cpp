// dorvik-sim: the simulated microphone. A JACK client "Dorvikan <serial>" with 84 output
// ports (capsule_01 .. capsule_84) carrying the scene's 24-bit codes as code / 2^23.
#include "sim/jack/Scene.h"

#include <jack/jack.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

constexpr int kChannels = dorvik::sim::Scene::kChannels;
// Upper limit of one render() call. The code buffer and the scene's scratch are sized for it once,
// so a larger JACK period is split and needs no allocation in the process callback.
constexpr int kChunk = 1024;

// State shared between main() and JACK's threads. The scene is borrowed from main()'s stack, and
// shutdown is atomic because a JACK thread sets it while main() polls it.
struct Client
{
    jack_client_t* client = nullptr;
    jack_port_t* ports[kChannels] = {};
    dorvik::sim::Scene* scene = nullptr;
    std::vector<int32_t> codes;
    std::atomic<bool> shutdown{false};
};

// Renders one JACK period in chunks: 2500 frames become 1024, 1024 and 452. done is the offset of
// the current chunk in the port buffers.
int process(jack_nframes_t frames, void* arg)
{
    auto& c = *static_cast<Client*>(arg);
    float* out[kChannels];
    for (int ch = 0; ch < kChannels; ++ch)
        out[ch] = static_cast<float*>(jack_port_get_buffer(c.ports[ch], frames));
    for (jack_nframes_t done = 0; done < frames;)
    {
        const int n = static_cast<int>(std::min<jack_nframes_t>(kChunk, frames - done));
        c.scene->render(c.codes.data(), n);
        // Splits the interleaved codes into one buffer per port. A 24-bit code fits a float's
        // mantissa and the factor is a power of two, so the conversion is exact and the record in
        // the lowest bit survives.
        for (int t = 0; t < n; ++t)
            for (int ch = 0; ch < kChannels; ++ch)
                out[ch][done + static_cast<jack_nframes_t>(t)] =
                    static_cast<float>(c.codes[static_cast<size_t>(t * kChannels + ch)]) * (1.0f / 8388608.0f);
        done += static_cast<jack_nframes_t>(n);
    }
    // A nonzero result would tell JACK that the client failed.
    return 0;
}

void onShutdown(void* arg)
{
    // Called by JACK, so it just raises the flag; main() notices it within about 100 ms and does
    // the cleaning up.
    static_cast<Client*>(arg)->shutdown = true;
}

void usage()
{
    std::fprintf(stderr, "usage: dorvik-sim [options]\n"
                         "  --serial HEX           serial (client \"Dorvikan HEX\"), default 5A1B\n"
                         "  --source AZ,EL,SIG,DB  plane wave: azimuth, elevation (degrees), signal tone:HZ or noise,\n"
                         "                         level in dB SPL (RMS); repeatable; default 0,0,tone:1000,94\n"
                         "  --temperature C        capsule temperature in the record, default 25\n"
                         "  --orientation X,Y,Z    orientation vector in the record, default 0,1,0 (upright)\n"
                         "  --mount vertical|side-address   body frame of the sources, default vertical\n"
                         "  --tag N                device tag in the record, default 1\n"
                         "  --seed N               noise seed, default 1\n"
                         "  --counter              frame counter mode (no acoustics)\n"
                         "  --turn DEG_PER_S       tones turn counter-clockwise around the vertical axis\n"
                         "  --duration S           run S seconds (default: until SIGINT/SIGTERM)\n");
}

bool isHex(const std::string& s)
{
    if (s.empty() || s.size() > 16)
        return false;
    // isxdigit is undefined for negative values, hence the cast for bytes above 127.
    for (char ch : s)
        if (!std::isxdigit(static_cast<unsigned char>(ch)))
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    dorvik::sim::SceneOptions options;
    std::string serial = "5A1B";
    double duration = 0.0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // An option that needs a value but stands last fails its branch and ends in the usage text
        // with exit code 2.
        const bool hasValue = i + 1 < argc;
        // Moves i on to the value, so a branch calls it once, and after hasValue has been checked.
        auto value = [&]() { return std::string(argv[++i]); };
        if (a == "--counter")
            options.counter = true;
        else if (a == "--serial" && hasValue)
            serial = value();
        else if (a == "--source" && hasValue)
        {
            dorvik::sim::Source s;
            if (!dorvik::sim::parseSource(value(), s))
                return usage(), 2;
            options.sources.push_back(s);
        }
        else if (a == "--temperature" && hasValue)
            options.temperature = std::atof(value().c_str());
        else if (a == "--orientation" && hasValue)
        {
            double x, y, z;
            if (std::sscanf(value().c_str(), "%lf,%lf,%lf", &x, &y, &z) != 3)
                return usage(), 2;
            options.orientation = {x, y, z};
        }
        else if (a == "--mount" && hasValue)
        {
            const std::string m = value();
            if (m == "vertical")
                options.mount = dorvik::array::Orientation::vertical;
            else if (m == "side-address")
                options.mount = dorvik::array::Orientation::sideAddress;
            else
                return usage(), 2;
        }
        else if (a == "--tag" && hasValue)
            options.deviceTag = static_cast<uint16_t>(std::atoi(value().c_str()));
        else if (a == "--seed" && hasValue)
            options.seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--turn" && hasValue)
            options.turnRate = std::atof(value().c_str());
        else if (a == "--duration" && hasValue)
            duration = std::atof(value().c_str());
        else
            return usage(), 2;
    }
    if (!isHex(serial))
    {
        std::fprintf(stderr, "dorvik-sim: the serial must be 1 to 16 hexadecimal digits\n");
        return 2;
    }
    // A default Source is the 1000 Hz tone at 94 dB from the front. Counter mode needs no source.
    if (options.sources.empty() && !options.counter)
        options.sources.push_back({});

    // JACK's threads inherit the blocked signals; the main thread waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Has to come before jack_client_open(), which may start threads. Blocked signals also stay
    // pending for sigtimedwait() below instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::string name = "Dorvikan " + serial;
    jack_status_t status{};
    Client c;
    // With these options the open fails when no server runs or the name is taken, so the client is
    // not renamed behind the caller's back.
    c.client =
        jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (c.client == nullptr)
    {
        std::fprintf(stderr, "dorvik-sim: cannot open the JACK client \"%s\" (status 0x%x)\n", name.c_str(), status);
        return 1;
    }
    const double rate = jack_get_sample_rate(c.client);
    // Another rate is reported but accepted: the scene renders for whatever rate the server has.
    if (rate != 96000.0)
        std::fprintf(stderr, "dorvik-sim: the server runs at %.0f Hz, not 96000 Hz\n", rate);

    // Built before activation, since rendering the noise loops is too slow for the process
    // callback.
    dorvik::sim::Scene scene(options, rate);
    scene.reserve(kChunk);
    c.scene = &scene;
    c.codes.resize(static_cast<size_t>(kChunk) * kChannels);
    for (int ch = 0; ch < kChannels; ++ch)
    {
        char port[32];
        // Port numbers start at 1: channel 0 is capsule_01, channel 83 is capsule_84.
        std::snprintf(port, sizeof port, "capsule_%02d", ch + 1);
        c.ports[ch] =
            jack_port_register(c.client, port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);
        if (c.ports[ch] == nullptr)
        {
            std::fprintf(stderr, "dorvik-sim: cannot register port %s\n", port);
            jack_client_close(c.client);
            return 1;
        }
    }
    // Callbacks are registered while the client is inactive, and everything process() touches is
    // complete by now, because it can run as soon as jack_activate() is called.
    jack_set_process_callback(c.client, process, &c);
    jack_on_shutdown(c.client, onShutdown, &c);
    if (jack_activate(c.client) != 0)
    {
        std::fprintf(stderr, "dorvik-sim: cannot activate the JACK client\n");
        jack_client_close(c.client);
        return 1;
    }
    std::printf("ready %s\n", name.c_str());
    // Stdout is usually fully buffered on a pipe; without the flush a waiting parent process would
    // not see the line.
    std::fflush(stdout);

    // The monotonic clock keeps the duration right when the system time is changed.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!c.shutdown.load())
    {
        timespec wait{0, 100 * 1000 * 1000};
        // Returns the signal number, or -1 after 100 ms without one. The timeout lets the loop
        // look at shutdown and at the duration, which can therefore overrun by about 100 ms.
        if (sigtimedwait(&signals, nullptr, &wait) > 0)
            break;
        if (duration > 0.0)
        {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond difference may be negative: from 10.9 s to 12.1 s it is 2 - 0.8 = 1.2
            // s.
            if (static_cast<double>(now.tv_sec - start.tv_sec) +
                    1e-9 * static_cast<double>(now.tv_nsec - start.tv_nsec) >=
                duration)
                break;
        }
    }
    // Stops process() before scene and c go out of scope.
    jack_deactivate(c.client);
    jack_client_close(c.client);
    // A vanished server gives 1; a signal or an elapsed duration gives 0.
    return c.shutdown.load() ? 1 : 0;
}
