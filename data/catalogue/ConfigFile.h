// The beamformer catalogue: beamformers, their orientations and beams, icons and filter
// sets. One process-wide catalogue is loaded on first use from the compiled-in
// "config-2.json" and lives until the process ends.
//
// Every reading operation is const and uses only non-creating JSON lookups, so the shared
// catalogue may be read from any number of threads at once: a missing member or an index
// past the end reads as null ("null" as text, 0 as a number) and nothing is inserted.
// Code that reads getRoot() directly must do the same (get(name), at(index); never the
// creating operator[]).
#pragma once

#include "data/json/Json.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dorvik
{

// Turns a file name (catalogue, icon, filter set) into the file's bytes.
using FileGetter = std::function<std::string(std::string)>;

class ConfigFile
{
public:
    // The process-wide catalogue, loaded once even when several threads ask first at the
    // same time. Load failures propagate (Dorvik error 9 for a missing or empty text,
    // JSON::ErrorWithLineNumber, JSON error 3 without "beamformers"); nothing is kept, so
    // the next call loads again.
    static ConfigFile* getInstance();
    // As getInstance, but null when the catalogue cannot be loaded.
    static ConfigFile* getInstanceOrNull() noexcept;
    // The cached catalogue of a version ("config-<version>.json" through getResource),
    // loaded on its first request.
    static ConfigFile* loadVersion(int version);

    // getter(name) parsed: Dorvik error 9 when the text is empty; parse errors propagate.
    static JSON::BasicValueRef init(const FileGetter& getter, std::string name);
    // folder + "config.json" parsed (no separator added); Dorvik error 2 when unreadable.
    static JSON::BasicValueRef init(std::string folder);

    // A catalogue of the root alone: no getter (icon and filter operations throw
    // std::bad_function_call). JSON error 3 when "beamformers" is not an array.
    explicit ConfigFile(JSON::BasicValueRef root);
    // init(getter, name), the name index, and the getter kept for icons and filters.
    ConfigFile(FileGetter getter, std::string name);
    // The catalogue "config.json" of a folder; icons and filters also load from the folder.
    explicit ConfigFile(std::string folder);
    explicit ConfigFile(const char* folder) : ConfigFile(std::string(folder)) {}

    // Element count of "beamformers" / of beamformer a's "orientations"; JSON error 3 when
    // missing or not an array.
    int numBeamformers() const;
    int numOrientations(int a) const;

    std::string beamformerName(int a) const;
    std::string beamformerDesc(int a) const;
    std::string orientationName(int a, int b) const;
    std::string orientationDesc(int a, int b) const;
    int orientationRank(int a, int b) const; // 0 when missing
    // Position of the beamformer of that name, -1 when there is none.
    int beamformerIndex(const std::string& name) const;

    // SVG text of the file named by "icon"; empty without fetching when the name is empty,
    // else whatever the getter gives (empty for a name that is not a compiled-in file).
    std::string beamformerIcon(int a) const;
    std::string orientationIcon(int a, int b) const;
    std::string productIcon() const;

    // The nine elements of "rot" row by row into out[0..8]; nothing when "rot" is missing
    // or not three rows (rows already written stay written).
    void getRot(int a, int b, float* out) const;

    // Handle sharing the orientation's "beams" array (null when missing); read it only
    // with the non-creating lookups.
    JSON::BasicValueRef beams(int a, int b) const;
    std::string beamName(int a, int b, int c) const;
    // One per beam: its "LFE" (false when missing); JSON error 3 when "beams" is missing.
    std::vector<bool> lfeFlags(int a, int b) const;

    // Root "nchin", the capsule count (0 when missing).
    int getNchin() const;
    // Root "productName" as text ("null" when missing).
    std::string productName() const;

    // The getter's result for name.
    std::string fetch(std::string name) const;

    // Filter geometry of an orientation; any pointer may be null. taps and rateScale come
    // from the first beam's filter file (0 without beams): its frames, and its rate x 2 pi
    // / c(25). Dorvik error 9 for an unreadable or incomplete filter file; JSON error 3
    // when "beams" is missing.
    void filterInfo(int a, int b, int* taps, int* nchin, int* nbeams, float* rateScale) const;
    // Fills taps x nbeams x nchin floats: tap t, beam k, capsule m at (t x nbeams + k) x
    // nchin + m. Dorvik error 9 for any unreadable filter file or beam channel out of its
    // file's range. taps is the count the caller sized out with (filterInfo's); without it,
    // the count filterInfo last reported for a and b in this process (filterInfo is asked
    // when it never was). A filter file that has grown since is cut to that count and one
    // that has shrunk leaves the caller's values in the rows it lacks: nothing beyond the
    // buffer is written. Any thread (the remembered counts are guarded by a mutex).
    void loadFilters(int a, int b, float* out) const;
    void loadFilters(int a, int b, float* out, int taps) const;

    const JSON::BasicValueRef& getRoot() const { return root_; }

private:
    JSON::BasicValueRef beamformer(int a) const;
    JSON::BasicValueRef orientation(int a, int b) const;
    std::string icon(const JSON::BasicValueRef& entry) const;
    void buildIndex();

    std::map<std::string, int> index_;
    // Taps filterInfo reported per (a, b); the bound of loadFilters without a count.
    mutable std::map<std::pair<int, int>, int> reportedTaps_;
    FileGetter getter_;
    JSON::BasicValueRef root_;
};

// Name of beamformer a, a line feed, then its "desc" ("null" for each missing part); empty
// when no catalogue can be loaded.
std::string beamformerLabel(int a);

// The whole file at directory + name (no separator added), bytes unchanged; Dorvik error 2
// when it cannot be opened or read.
std::string readTextFile(std::string directory, std::string name);

// A getter reading files from a folder through readTextFile.
FileGetter folderGetter(std::string folder);

} // namespace dorvik
