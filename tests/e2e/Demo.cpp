// dorvik_demo: the whole journey of a microphone signal on this machine. A private JACK
// server and the simulated microphone with a 1 kHz source turning once around it; the
// driver registered and opened through the ASIO device type; the engine rendering several
// beamformers into 48 kHz host blocks. Prints what each beamformer measures per direction.
#include "tests/e2e/Analysis.h"
#include "tests/e2e/Session.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace
{

constexpr double kTone = 1000.0;
constexpr double kTurn = 30.0; // degrees per second
const char* kBeams[] = {"Omnidirectional", "Cardioid", "Hypercardioid", "Figure-of-eight front",
                        "Ambisonics 1st order"};

double db(double x)
{
    return 20.0 * std::log10(std::max(x, 1e-9));
}

// Textbook gain of a first-order pattern at a 30-degree direction (exact nulls come out 0).
double ideal(int beam, int degrees)
{
    const double c = degrees % 180 == 90 ? 0.0 : std::cos(degrees * M_PI / 180.0);
    switch (beam)
    {
    case 1:
        return std::fabs(0.5 + 0.5 * c);
    case 2:
        return std::fabs(0.25 + 0.75 * c);
    case 3:
        return std::fabs(c);
    default:
        return 1.0;
    }
}

// A gain in dB, "-inf" for a null.
std::string idealText(double gain)
{
    if (gain < 1e-12)
        return "-inf";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 20.0 * std::log10(gain));
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // One full turn (12 s) after the clock has locked and settled.
    double seconds = 16.0;
    if (argc > 1)
        seconds = std::max(4.0, std::atof(argv[1]));

    e2e::SessionOptions o;
    o.serial = "DE30";
    o.simArguments = {"--source", "0,0,tone:1000,94", "--turn", std::to_string(kTurn), "--temperature", "22.5"};
    o.beamformers.assign(std::begin(kBeams), std::end(kBeams));
    o.seconds = seconds;
    o.log = true;
    o.captureTonesHz = {kTone};

    std::printf("dorvik demo: a %.0f Hz source at 94 dB SPL turns around the microphone at %.0f degrees/s\n\n", kTone,
                kTurn);
    // The session (server, microphone) must outlive the process-wide device registry, which
    // closes its streams at exit: a function-local static made before the registry exists.
    static std::unique_ptr<e2e::Session> keep;
    keep = std::make_unique<e2e::Session>(o);
    auto& session = *keep;
    if (!session.error().empty())
    {
        std::fprintf(stderr, "demo: %s\n", session.error().c_str());
        return 1;
    }

    // 0.1 s windows; each gives levels of every beam and the first-order direction.
    const int window = 4800;
    std::vector<e2e::ToneMeter> meters;
    for (int b = 0; b < 5; ++b)
        meters.emplace_back(std::vector<double>{kTone}, b == 4 ? 4 : 1, o.hostRate, window);
    long firstValid = -1, invalidAfter = 0;
    dorvik::Metadata md;
    float temperature = 0;
    const bool ran = session.run([&](const e2e::Block& b) {
        if (!b.clockValid)
        {
            invalidAfter += firstValid >= 0 ? 1 : 0;
            return;
        }
        if (firstValid < 0)
            firstValid = b.index;
        md = b.metadata;
        temperature = b.stageTemperature;
        for (int i = 0; i < 5; ++i)
            if (!(*b.outputs)[size_t(i)].empty())
                meters[size_t(i)].add((*b.outputs)[size_t(i)].data(), o.blockFrames);
    });
    if (!ran)
    {
        std::fprintf(stderr, "demo: %s\n", session.error().c_str());
        return 1;
    }

    std::printf("\nclock locked after %.2f s, %ld unlocked blocks after that; server xruns %d\n",
                firstValid * o.blockFrames / o.hostRate, invalidAfter, session.stats().serverXruns);
    std::printf("metadata read by the engine: tag %d, %.2f C, orientation (%.2f, %.2f, %.2f); filters at %.2f C\n\n",
                md.deviceCode, md.values[0], md.values[1], md.values[2], md.values[3], temperature);

    // For every 30 degrees, the window whose first-order direction is nearest.
    struct Row
    {
        double error = 1e9;
        size_t window = 0;
        double azimuth = 0, elevation = 0;
    };
    std::map<int, Row> rows;
    const auto& ambi = meters[4];
    for (size_t w = 5; w < ambi.windows(); ++w) // skip the first half second after the lock
    {
        float amplitude = 0;
        const auto d =
            e2e::ambixDirection(ambi.at(w, 0, 0), ambi.at(w, 0, 1), ambi.at(w, 0, 2), ambi.at(w, 0, 3), &amplitude);
        double az = std::atan2(d[1], d[0]) * 180.0 / M_PI;
        if (az < 0)
            az += 360.0;
        const double el = std::asin(std::clamp(d[2], -1.0, 1.0)) * 180.0 / M_PI;
        const int sector = int(std::lround(az / 30.0)) % 12 * 30;
        const double err = std::fabs(std::remainder(az - sector, 360.0));
        auto& r = rows[sector];
        if (err < r.error)
            r = {err, w, az, el};
    }

    std::printf("source direction   level of each beam relative to the omni at the same moment, dB (ideal at the\n"
                "                   30-degree direction)\n");
    std::printf("(first-order)      %-16s %-16s %-22s\n", "Cardioid", "Hypercardioid", "Figure-of-eight front");
    std::printf("azimuth elevation\n");
    for (int sector = 0; sector < 360; sector += 30)
    {
        const auto it = rows.find(sector);
        if (it == rows.end() || it->second.error > 15.0)
        {
            std::printf("%6.1f      -     not reached in this run (run longer)\n", std::remainder(sector, 360.0) + 0.0);
            continue;
        }
        const Row& r = it->second;
        const double omni = std::abs(meters[0].at(r.window, 0, 0));
        std::printf("%6.1f  %6.1f    ", std::remainder(r.azimuth, 360.0) + 0.0, r.elevation + 0.0);
        for (int b = 1; b <= 3; ++b)
        {
            char cell[32];
            std::snprintf(cell, sizeof cell, "%6.1f (%6s)", db(std::abs(meters[size_t(b)].at(r.window, 0, 0)) / omni),
                          idealText(ideal(b, sector)).c_str());
            std::printf("%-*s ", b == 3 ? 22 : 16, cell);
        }
        std::printf("\n");
    }
    std::printf("\nomni level %.1f dB re 1 Pa peak (94 dB SPL is 3.0); the first-order direction follows the source.\n",
                meters[0].levelDb(0, 0, 5));
    std::printf("Capture discontinuities seen by the engine: %zu; server xruns: %d (a late server cycle need not "
                "break the captured signal)\n",
                session.stats().captureJumps.size(), session.stats().serverXruns);
    std::fflush(stdout);
    return 0;
}
