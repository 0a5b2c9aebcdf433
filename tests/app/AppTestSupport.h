/*
 * The constructor builds a fresh folder tree and points environment variables and the global
 * tempDirectory into it; the destructor restores them and deletes the tree. Variables change only
 * through set and unset, which save the old value first. The environment is process-wide, so child
 * processes inherit it, and overlapping instances must end in reverse order.
 */
#pragma once

// Scratch environment of one application test: its own temporary folder, settings folder,
// runtime folder and registry store, never the user's.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "data/files/OverlayFile.h"

namespace apptest
{

class ScratchEnv
{
public:
    ScratchEnv()
    {
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/dorvik-app-test.XXXXXX";
        root = ::mkdtemp(pattern);
        for (const char* d : {"tmp", "config", "registry"})
            std::filesystem::create_directories(root / d);
        // The umask limits the mode at creation (022 gives 0755), hence the explicit chmod.
        std::filesystem::create_directories(root / "run");
        ::chmod((root / "run").c_str(), 0700);
        set("TMP", (root / "tmp").string());
        set("XDG_CONFIG_HOME", (root / "config").string());
        set("XDG_RUNTIME_DIR", (root / "run").string());
        set("DORVIK_REGISTRY", (root / "registry").string());
        savedTemp = tempDirectory;
        tempDirectory = (root / "tmp").string();
    }
    ~ScratchEnv()
    {
        tempDirectory = savedTemp;
        for (const auto& [name, value] : saved)
        {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // With ec, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    ScratchEnv(const ScratchEnv&) = delete;
    ScratchEnv& operator=(const ScratchEnv&) = delete;

    void set(const std::string& name, const std::string& value)
    {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name)
    {
        remember(name);
        ::unsetenv(name.c_str());
    }

    std::filesystem::path path(const std::string& name) const { return root / name; }
    std::filesystem::path settingsFile() const { return root / "config" / "Dorvik" / "Dorvik.settings"; }

    std::filesystem::path root;

private:
    void remember(const std::string& name)
    {
        // Only the first change saves: after "x" becomes "y", then "z", "x" is restored.
        if (saved.count(name) != 0)
            return;
        const char* v = std::getenv(name.c_str());
        saved[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }

    // nullopt marks a variable that was unset, as distinct from empty.
    std::map<std::string, std::optional<std::string>> saved;
    std::string savedTemp;
};

// A file that cannot be opened gives an empty string, so callers can poll before it exists.
inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace apptest
