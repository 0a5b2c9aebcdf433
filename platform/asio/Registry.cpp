/*
 * Keeps a registry as a folder tree: a key is a folder below its hive's folder, and a value is a
 * file in it holding the raw text. keyFolder and valueFileName turn names into paths and refuse
 * unsuitable ones before the disk is touched. Since subkeys and values share a folder, one key
 * cannot hold both under the same name. Errors are reported as false, an empty optional or an
 * empty list.
 */
#include "platform/asio/Registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace dorvik::registry
{
namespace
{

// Refusing a leading dot covers "." and ".." as well as setValue's temporary files. A slash would
// add path levels, and a zero byte would cut the name short in system calls.
bool validComponent(const std::string& c)
{
    return !c.empty() && c.front() != '.' && c.find('/') == std::string::npos && c.find('\0') == std::string::npos;
}

const char* hiveFolder(Hive hive)
{
    return hive == Hive::ClassesRoot ? "HKEY_CLASSES_ROOT" : "HKEY_LOCAL_MACHINE";
}

// write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers the
// remaining 5904. An interrupted call is repeated.
bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

fs::path defaultRoot()
{
    // A variable that is set but empty counts as unset, here and for XDG_CONFIG_HOME.
    if (const char* r = std::getenv("DORVIK_REGISTRY"); r != nullptr && *r != 0)
        return fs::path(r);
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != 0)
        return fs::path(x) / "dorvik" / "registry";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "") / ".config" / "dorvik" / "registry";
}

Store::Store() : rootFolder(defaultRoot()) {}

Store::Store(fs::path root) : rootFolder(std::move(root)) {}

std::optional<fs::path> Store::keyFolder(Hive hive, const std::string& key) const
{
    fs::path folder = rootFolder / hiveFolder(hive);
    size_t begin = 0;
    // The <= lets an empty key or a trailing backslash produce an empty part, which is refused.
    // For "A\" the second round starts at 2, the key's size. Refusing the empty key also keeps
    // deleteTree from removing a whole hive.
    while (begin <= key.size())
    {
        const size_t end = key.find('\\', begin);
        const std::string part = key.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!validComponent(part))
            return std::nullopt;
        folder /= part;
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return folder;
}

std::optional<std::string> Store::valueFileName(const std::string& name)
{
    if (name.empty())
        return std::string("@");
    // "@" is the file of the default value, so a value of that name would collide with it.
    if (name == "@" || !validComponent(name))
        return std::nullopt;
    return name;
}

// symlink_status does not follow a link, so a link to a folder is not a key.
bool Store::keyExists(Hive hive, const std::string& key) const
{
    const auto folder = keyFolder(hive, key);
    std::error_code ec;
    return folder && fs::is_directory(fs::symlink_status(*folder, ec));
}

bool Store::createKey(Hive hive, const std::string& key)
{
    const auto folder = keyFolder(hive, key);
    if (!folder)
        return false;
    std::error_code ec;
    // The error code is not consulted; the check below decides, so an existing key counts as
    // success.
    fs::create_directories(*folder, ec);
    return fs::is_directory(fs::symlink_status(*folder, ec));
}

// Removes subkeys and values too. A key that does not exist is no error and gives true.
bool Store::deleteTree(Hive hive, const std::string& key)
{
    const auto folder = keyFolder(hive, key);
    if (!folder)
        return false;
    std::error_code ec;
    fs::remove_all(*folder, ec);
    return !ec;
}

std::vector<std::string> Store::subKeys(Hive hive, const std::string& key) const
{
    std::vector<std::string> names;
    const auto folder = keyFolder(hive, key);
    if (!folder)
        return names;
    std::error_code ec;
    // A missing key sets ec, so the loop is not entered and the list stays empty. increment
    // reports errors through ec, where ++ could throw.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        // is_directory follows links, hence the separate symlink test.
        if (validComponent(name) && it->is_directory(ec) && !it->is_symlink(ec))
            names.push_back(name);
    }
    // Directory order is unspecified; sorting gives listDrivers its name order.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> Store::getValue(Hive hive, const std::string& key, const std::string& name) const
{
    const auto folder = keyFolder(hive, key);
    const auto file = valueFileName(name);
    if (!folder || !file)
        return std::nullopt;
    // O_NOFOLLOW makes the open fail if the value file itself is a symbolic link.
    const int fd = ::open((*folder / *file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file, so an empty file gives an empty value. A read error
        // discards what was collected so far.
        if (n <= 0)
        {
            ::close(fd);
            if (n < 0)
                return std::nullopt;
            return data;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

bool Store::setValue(Hive hive, const std::string& key, const std::string& name, const std::string& value)
{
    const auto folder = keyFolder(hive, key);
    const auto file = valueFileName(name);
    if (!folder || !file || !createKey(hive, key))
        return false;
    // The temporary file lies in the key's own folder because rename cannot cross file systems.
    // mkstemp replaces the X characters in place, so the string must be writable.
    std::string temp = (*folder / ".tmp-XXXXXX").string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // Flushing before the rename keeps a crash from leaving the value's name on unwritten data.
    const bool written = writeAll(fd, value) && ::fsync(fd) == 0;
    // A separate statement, so the descriptor is closed even when writing failed.
    const bool closed = ::close(fd) == 0;
    // rename replaces an existing value in one step, so a reader gets the old or the new text, and
    // a failure before it leaves the old value in place.
    if (!written || !closed || ::rename(temp.c_str(), (*folder / *file).c_str()) != 0)
    {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace dorvik::registry
