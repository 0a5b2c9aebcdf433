#pragma once
// Compiled-in files: the beamformer catalogue "config-2.json", the filter-set WAV files and
// the SVG icons, served by name from a read-only process-wide table.

#include <map>
#include <string>
#include <vector>

// A builder returns the complete bytes of one file as a new string.
using ResourceBuilder = std::string (*)();

// The table of compiled-in files, by name; complete at its first use, never changed.
const std::map<std::string, ResourceBuilder>& resourceTable();

// The bytes of the named file (exact, case-sensitive name), a new string at every call;
// an empty string for a name that is not in the table. Safe to call from any thread.
std::string getResource(std::string name);

// The names of all compiled-in files in ascending order.
std::vector<std::string> resourceNames();
