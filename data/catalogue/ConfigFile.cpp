/*
 * Answers lookups into a JSON tree of beamformers and gathers the filter samples of an
 * orientation's beams into one interleaved array. The getter stored with a catalogue fetches icons
 * and filter files on demand, while lookups walk down from the root on each call. openFilter
 * checks a filter file before filterInfo reports its size or loadFilters copies from it; callers
 * ask filterInfo for the sizes, allocate, then call loadFilters. Shared catalogues live in a
 * version cache under one mutex, and a second mutex covers the remembered tap counts.
 */
#include "data/catalogue/ConfigFile.h"

#include "data/catalogue/MemoryWavReader.h"
#include "data/resources/Resources.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace dorvik
{

namespace
{

using JSON::BasicValueRef;

// Speed of sound at 25 degrees Celsius, single precision: 331.3 x sqrt(1 + 25 / 273.15).
constexpr float speedOfSound25 = 346.12921142578125f;

// Element i of an array handle; null for a negative index, past the end or for null.
BasicValueRef item(const BasicValueRef& array, int i)
{
    return i < 0 ? BasicValueRef() : array.at(static_cast<unsigned>(i));
}

// Truncation toward zero that stays defined for NaN and values beyond int.
int toInt(double value)
{
    // Written as a negated range test so that NaN, which fails every comparison, also gives 0. The
    // bounds are exclusive and one beyond int on the low side because truncation comes after:
    // -2147483648.5 still becomes -2147483648.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return 0;
    return static_cast<int>(value);
}

int countOf(const BasicValueRef& array)
{
    // size() raises JSON error 3 for anything but an array, so callers that accept a missing list
    // must test the handle first. The clamp keeps the result from turning negative.
    const uint64_t n = array.size();
    return n > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
}

// Held while the version cache is read or filled and while instance is first set.
std::mutex instanceMutex;
// Guards every catalogue's reportedTaps_ (filterInfo and loadFilters run on any thread).
std::mutex tapsMutex;
// Points into the version cache, which owns the object.
std::atomic<ConfigFile*> instance{nullptr};

// Version cache; callers hold instanceMutex.
std::map<int, ConfigFile>& versionCache()
{
    // Map nodes do not move when other versions are inserted, so pointers already handed out stay
    // valid.
    static std::map<int, ConfigFile> cache;
    return cache;
}

ConfigFile* loadVersionLocked(int version)
{
    auto& cache = versionCache();
    auto it = cache.find(version);
    if (it != cache.end())
        return &it->second;
    FileGetter getter = [](std::string name) { return getResource(std::move(name)); };
    // Built completely before it enters the cache: if fetching, parsing or indexing throws, no
    // half-made entry is left behind for the next request to find.
    ConfigFile loaded(getter, "config-" + std::to_string(version) + ".json");
    return &cache.emplace(version, std::move(loaded)).first->second;
}

// A filter file fetched and checked: readable, every channel x frame sample present, a
// whole number of capsule blocks.
struct FilterFile
{
    std::string bytes;
    int frames = 0;
    // Beams in the file times capsules per beam: 64 channels with 32 capsules hold two beams.
    int channels = 0;
    float rate = 0;
};

// Passing null for samples checks the file and fills in its geometry without decoding, which is
// all filterInfo needs.
void openFilter(const ConfigFile& catalogue, const std::string& name, int nchin, FilterFile& file,
                std::vector<float>* samples)
{
    file.bytes = catalogue.fetch(name);
    if (file.bytes.empty())
        throwError(9);
    MemoryWavReader reader(file.bytes);
    if (!reader.ok() || !reader.complete())
        throwError(9);
    // The sign test comes first so that the remainder cannot divide by zero. With nchin 32, 64
    // channels pass and 40 are rejected.
    if (nchin <= 0 || reader.channels % nchin != 0)
        throwError(9);
    file.frames = reader.frames;
    file.channels = reader.channels;
    file.rate = reader.rate;
    if (samples != nullptr)
    {
        // Both factors are widened before multiplying, so a long file with many channels does not
        // overflow int.
        const size_t count = static_cast<size_t>(reader.channels) * static_cast<size_t>(reader.frames);
        samples->resize(count);
        if (reader.readAll(samples->data()) != static_cast<int64_t>(count))
            throwError(9);
    }
}

} // namespace

// ---- loading ----

ConfigFile* ConfigFile::getInstance()
{
    // Fast path without the mutex. The acquire pairs with the release store below, so a thread
    // that sees the pointer also sees the finished catalogue behind it.
    if (ConfigFile* p = instance.load(std::memory_order_acquire))
        return p;
    std::lock_guard<std::mutex> lock(instanceMutex);
    // Another thread may have loaded it while this one waited. Relaxed order is enough here
    // because the mutex already orders the two threads.
    if (ConfigFile* p = instance.load(std::memory_order_relaxed))
        return p;
    ConfigFile* loaded = loadVersionLocked(2); // throws: nothing stored, next call retries
    instance.store(loaded, std::memory_order_release);
    return loaded;
}

ConfigFile* ConfigFile::getInstanceOrNull() noexcept
{
    // An exception leaving a noexcept function would end the process, so all of them are turned
    // into null.
    try
    {
        return getInstance();
    }
    catch (...)
    {
        return nullptr;
    }
}

ConfigFile* ConfigFile::loadVersion(int version)
{
    // Shares the cache with getInstance, so version 2 gives the same object from both.
    std::lock_guard<std::mutex> lock(instanceMutex);
    return loadVersionLocked(version);
}

JSON::BasicValueRef ConfigFile::init(const FileGetter& getter, std::string name)
{
    std::string text = getter(std::move(name));
    if (text.empty())
        throwError(9);
    return JSON::parse(std::move(text));
}

JSON::BasicValueRef ConfigFile::init(std::string folder)
{
    return init(folderGetter(std::move(folder)), "config.json");
}

ConfigFile::ConfigFile(JSON::BasicValueRef root) : root_(std::move(root))
{
    buildIndex();
}

ConfigFile::ConfigFile(FileGetter getter, std::string name) : root_(init(getter, std::move(name)))
{
    buildIndex();
    // Moved here and not in the initialiser list: getter_ is declared before root_, so it would be
    // initialised first and init would then be handed an emptied getter.
    getter_ = std::move(getter);
}

ConfigFile::ConfigFile(std::string folder) : ConfigFile(folderGetter(std::move(folder)), "config.json") {}

void ConfigFile::buildIndex()
{
    const BasicValueRef list = root_.get("beamformers");
    const int n = countOf(list); // JSON error 3 when missing or not an array
    // When two beamformers share a name, the later position replaces the earlier one.
    for (int i = 0; i < n; ++i)
        index_[item(list, i).get("name").asString()] = i;
}

// ---- reading ----

BasicValueRef ConfigFile::beamformer(int a) const
{
    return item(root_.get("beamformers"), a);
}

BasicValueRef ConfigFile::orientation(int a, int b) const
{
    return item(beamformer(a).get("orientations"), b);
}

int ConfigFile::numBeamformers() const
{
    return countOf(root_.get("beamformers"));
}
int ConfigFile::numOrientations(int a) const
{
    return countOf(beamformer(a).get("orientations"));
}

std::string ConfigFile::beamformerName(int a) const
{
    return beamformer(a).get("name").asString();
}
std::string ConfigFile::beamformerDesc(int a) const
{
    return beamformer(a).get("desc").asString();
}
std::string ConfigFile::orientationName(int a, int b) const
{
    return orientation(a, b).get("name").asString();
}
std::string ConfigFile::orientationDesc(int a, int b) const
{
    return orientation(a, b).get("desc").asString();
}
int ConfigFile::orientationRank(int a, int b) const
{
    return toInt(orientation(a, b).get("rank").asNumber());
}

int ConfigFile::beamformerIndex(const std::string& name) const
{
    auto it = index_.find(name);
    return it == index_.end() ? -1 : it->second;
}

std::string ConfigFile::icon(const BasicValueRef& entry) const
{
    std::string name = entry.get("icon").asString();
    if (name.empty())
        return std::string();
    return fetch(std::move(name));
}

std::string ConfigFile::beamformerIcon(int a) const
{
    return icon(beamformer(a));
}
std::string ConfigFile::orientationIcon(int a, int b) const
{
    return icon(orientation(a, b));
}
std::string ConfigFile::productIcon() const
{
    return icon(root_);
}

void ConfigFile::getRot(int a, int b, float* out) const
{
    const BasicValueRef rot = orientation(a, b).get("rot");
    // The handle and its truth value are tested before size(), which would throw for a missing
    // "rot" where this method is meant to return quietly.
    if (!rot || !rot.asBool() || rot.size() != 3)
        return;
    for (unsigned row = 0; row < 3; ++row)
    {
        const BasicValueRef r = rot.at(row);
        if (!r || !r.asBool() || r.size() != 3)
            return;
        // out advances across rows, so row 1, column 2 lands in element 5 of the caller's array.
        for (unsigned col = 0; col < 3; ++col)
            *out++ = static_cast<float>(r.at(col).asNumber());
    }
}

JSON::BasicValueRef ConfigFile::beams(int a, int b) const
{
    return orientation(a, b).get("beams");
}

std::string ConfigFile::beamName(int a, int b, int c) const
{
    return item(beams(a, b), c).get("name").asString();
}

std::vector<bool> ConfigFile::lfeFlags(int a, int b) const
{
    const BasicValueRef list = beams(a, b);
    const int n = countOf(list);
    std::vector<bool> flags(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        flags[static_cast<size_t>(k)] = item(list, k).get("LFE").asBool();
    return flags;
}

int ConfigFile::getNchin() const
{
    return toInt(root_.get("nchin").asNumber());
}

std::string ConfigFile::productName() const
{
    return root_.get("productName").asString();
}

std::string ConfigFile::fetch(std::string name) const
{
    return getter_(std::move(name));
}

// ---- filters ----

void ConfigFile::filterInfo(int a, int b, int* taps, int* nchin, int* nbeams, float* rateScale) const
{
    const BasicValueRef list = beams(a, b);
    // Written before "beams" is examined, so the caller has this value even when a later step
    // throws.
    if (nchin != nullptr)
        *nchin = getNchin();
    if (nbeams != nullptr)
    {
        if (!list)
            JSON::throwJsonError(3);
        *nbeams = countOf(list);
    }
    // Callers wanting only the counts stop here and cost no file fetch.
    if (taps == nullptr && rateScale == nullptr)
        return;
    if (!list)
        JSON::throwJsonError(3);
    if (countOf(list) == 0)
    {
        if (taps != nullptr)
            *taps = 0;
        if (rateScale != nullptr)
            *rateScale = 0;
        return;
    }
    FilterFile file;
    openFilter(*this, item(list, 0).get("filename").asString(), getNchin(), file, nullptr);
    if (taps != nullptr)
        *taps = file.frames;
    {
        // Locked only around the map write, so fetching and checking the file does not hold up
        // other threads. The count is stored even when the caller asked for rateScale alone.
        std::lock_guard<std::mutex> lock(tapsMutex);
        reportedTaps_[{a, b}] = file.frames;
    }
    // For 48000 Hz this is 48000 x 6.28319 / 346.129, about 871.33. Multiplied by a frequency
    // given as a fraction of the sample rate, it yields the wave number in radians per metre.
    if (rateScale != nullptr)
        *rateScale = static_cast<float>(static_cast<double>(file.rate) * 6.283185307179586 /
                                        static_cast<double>(speedOfSound25));
}

void ConfigFile::loadFilters(int a, int b, float* out) const
{
    const BasicValueRef list = beams(a, b);
    if (!list || !list.asBool() || getNchin() <= 0)
        throwError(9);
    int taps = -1;
    {
        std::lock_guard<std::mutex> lock(tapsMutex);
        const auto it = reportedTaps_.find({a, b});
        if (it != reportedTaps_.end())
            taps = it->second;
    }
    // Called after the lock above is released, because filterInfo takes the same non-recursive
    // mutex and would otherwise deadlock.
    if (taps < 0)
        filterInfo(a, b, &taps, nullptr, nullptr, nullptr);
    loadFilters(a, b, out, taps);
}

void ConfigFile::loadFilters(int a, int b, float* out, int taps) const
{
    const BasicValueRef list = beams(a, b);
    if (!list || !list.asBool())
        throwError(9);
    const int nchin = getNchin();
    if (nchin <= 0)
        throwError(9);
    const int nbeams = countOf(list);

    FilterFile file;
    std::vector<float> samples;
    std::string previous;
    // A negative count would become a huge row number in the cast to size_t below.
    if (taps < 0)
        taps = 0;
    // Beams are checked and copied one at a time, so an error at a later beam leaves the earlier
    // ones already written to out.
    for (int k = 0; k < nbeams; ++k)
    {
        const BasicValueRef beam = item(list, k);
        std::string name = beam.get("filename").asString();
        // Neighbouring beams that name the same file reuse its decoded samples: files A, A, B, A
        // are opened three times. The first beam must load regardless, since nothing has been
        // decoded yet.
        if (k == 0 || name != previous)
        {
            openFilter(*this, name, nchin, file, &samples);
            previous = std::move(name);
        }
        const int fileBeams = file.channels / nchin;
        // Kept as a double until the range is checked, because converting an out-of-range value to
        // size_t is undefined.
        const double channel = beam.get("channel").asNumber();
        if (!(channel >= 0.0 && channel < static_cast<double>(fileBeams))) // NaN fails too
            throwError(9);
        const size_t j = static_cast<size_t>(channel);
        const size_t rows = static_cast<size_t>(std::min(file.frames, taps));
        const size_t m = static_cast<size_t>(nchin);
        for (size_t t = 0; t < rows; ++t)
        {
            // Both layouts run tap, then beam, then capsule, but with different beam counts. With
            // 32 capsules, tap 3 and beam 1 of a two-beam file start at (3 x 2 + 1) x 32 = 224; as
            // beam 4 of five they go to (3 x 5 + 4) x 32 = 608.
            const float* from = samples.data() + (t * static_cast<size_t>(fileBeams) + j) * m;
            float* to = out + (t * static_cast<size_t>(nbeams) + static_cast<size_t>(k)) * m;
            std::copy(from, from + m, to);
        }
    }
}

// ---- free functions ----

std::string beamformerLabel(int a)
{
    const ConfigFile* catalogue = ConfigFile::getInstanceOrNull();
    if (catalogue == nullptr)
        return std::string();
    return catalogue->beamformerName(a) + "\n" + catalogue->beamformerDesc(a);
}

std::string readTextFile(std::string directory, std::string name)
{
    const std::string path = directory + name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throwError(2);
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.append(buffer, n);
    // fread returns 0 both at the end of the file and on an error, and the error flag can only be
    // read before fclose.
    const bool failed = std::ferror(f) != 0; // a folder opens but does not read
    std::fclose(f);
    if (failed)
        throwError(2);
    return bytes;
}

FileGetter folderGetter(std::string folder)
{
    // The lambda owns its copy of the folder name, so the getter can outlive the caller's string.
    return [folder = std::move(folder)](std::string name) { return readTextFile(folder, std::move(name)); };
}

} // namespace dorvik
