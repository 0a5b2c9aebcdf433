// A fresh folder under the system's temporary folder, removed with its content at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace asiotest
{

class TempFolder
{
public:
    explicit TempFolder(const std::string& prefix = "dorvik-asio-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr)
            folder = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return folder; }

private:
    std::filesystem::path folder;
};

// Sets an environment variable for the scope and restores the old value.
class ScopedEnv
{
public:
    ScopedEnv(const char* n, const char* value) : name(n)
    {
        if (const char* old = std::getenv(n))
            previous = old, hadValue = true;
        if (value != nullptr)
            ::setenv(n, value, 1);
        else
            ::unsetenv(n);
    }
    ~ScopedEnv()
    {
        if (hadValue)
            ::setenv(name.c_str(), previous.c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name, previous;
    bool hadValue = false;
};

} // namespace asiotest
