/*
 * Maps numeric error codes to text for two std::error_category types and throws codes bound to
 * them. The throw helpers pair a number with the one instance its accessor returns, because error
 * categories compare by address and equal numbers from two instances would be unequal.
 */
#include "data/json/ErrorCategories.h"

namespace JSON
{

const char* ErrorCategory::name() const noexcept
{
    return "JSON";
}

std::string ErrorCategory::message(int code) const
{
    switch (code)
    {
    case 2:
        return "Array contains no element with index";
    case 3:
        return "Element is of unexpected type";
    case 4:
        return "Object contains no member with name";
    default:
        return "Unknown error";
    }
}

const ErrorCategory& errorCategory() noexcept
{
    // Built on the first call, so an error raised during another file's static initialization
    // still finds a constructed category.
    static const ErrorCategory instance;
    return instance;
}

void throwJsonError(int code)
{
    // The thrown object is the error_code itself, which does not derive from std::exception, so a
    // handler for that type misses it.
    throw std::error_code(code, errorCategory());
}

void throwParseError(int line)
{
    throw ErrorWithLineNumber(line);
}

} // namespace JSON

const char* DorvikanErrorCategory::name() const noexcept
{
    return "Dorvik";
}

std::string DorvikanErrorCategory::message(int code) const
{
    switch (code)
    {
    case 1:
        return "Unable to open device";
    case 2:
        return "Unable to open file";
    case 3:
        return "Unable to deserialize string";
    case 4:
        return "Device not found";
    case 5:
        return "Beamformer not found";
    case 6:
        return "Orientation not found";
    case 7:
    case 8:
        return "Communication error";
    case 9:
        return "Config file error";
    default:
        return "Unknown error";
    }
}

const DorvikanErrorCategory& dorvikanErrorCategory() noexcept
{
    static const DorvikanErrorCategory instance;
    return instance;
}

void throwError(int code)
{
    throw std::error_code(code, dorvikanErrorCategory());
}
