// The registry store: keys are folders, values are files (written atomically through a
// temporary file and a rename). Key paths are registry text with backslashes, for example
// "SOFTWARE\\ASIO\\dorvikan" under the hive folder "HKEY_LOCAL_MACHINE". The default
// value of a key is stored in the file "@".
//
// Root folder: $DORVIK_REGISTRY, else $XDG_CONFIG_HOME/dorvik/registry, else
// ~/.config/dorvik/registry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dorvik::registry
{

enum class Hive
{
    ClassesRoot,  // HKEY_CLASSES_ROOT
    LocalMachine, // HKEY_LOCAL_MACHINE
};

// The root folder named by the environment at the time of the call.
std::filesystem::path defaultRoot();

class Store
{
public:
    Store(); // at defaultRoot()
    explicit Store(std::filesystem::path root);

    const std::filesystem::path& root() const { return rootFolder; }

    // Key paths are checked: every component non-empty, no '/', no NUL, not starting with '.'.
    // An invalid path makes every operation fail (false / nothing).
    bool keyExists(Hive hive, const std::string& key) const;
    bool createKey(Hive hive, const std::string& key);
    // Deletes the key with all its subkeys and values; true also when it did not exist.
    bool deleteTree(Hive hive, const std::string& key);
    std::vector<std::string> subKeys(Hive hive, const std::string& key) const;

    // name "" is the default value.
    std::optional<std::string> getValue(Hive hive, const std::string& key, const std::string& name) const;
    // Creates the key when missing; replaces the value atomically.
    bool setValue(Hive hive, const std::string& key, const std::string& name, const std::string& value);

private:
    std::optional<std::filesystem::path> keyFolder(Hive hive, const std::string& key) const;
    static std::optional<std::string> valueFileName(const std::string& name);

    std::filesystem::path rootFolder;
};

} // namespace dorvik::registry
