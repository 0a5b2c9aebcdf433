// Error categories of the shared library.
//
// Errors are thrown as bare std::error_code values (never std::system_error):
//   try { ... }
//   catch (const JSON::ErrorWithLineNumber& e) { e.line ... }  // before std::error_code
//   catch (const std::error_code& e) { e.category().name(), e.message() ... }
// JSON::ErrorWithLineNumber derives from std::error_code; catch it first (by reference)
// wherever its line is wanted, since a handler for std::error_code slices it.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace JSON
{

// Category "JSON": 1 syntax error (no text of its own), 2 "Array contains no element with
// index", 3 "Element is of unexpected type", 4 "Object contains no member with name".
struct ErrorCategory : std::error_category
{
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

// The process-wide instance to which every JSON error code refers.
const ErrorCategory& errorCategory() noexcept;

// A syntax error of JSON text: code 1 of the JSON category and the 1-based line at which
// reading stopped.
struct ErrorWithLineNumber : std::error_code
{
    explicit ErrorWithLineNumber(int32_t lineNumber) noexcept : std::error_code(1, errorCategory()), line(lineNumber) {}
    int32_t line;
};

// Throws std::error_code(code, JSON::errorCategory()).
[[noreturn]] void throwJsonError(int code);

// Throws JSON::ErrorWithLineNumber(line).
[[noreturn]] void throwParseError(int line);

} // namespace JSON

// Category "Dorvik": 1 "Unable to open device", 2 "Unable to open file",
// 3 "Unable to deserialize string", 4 "Device not found", 5 "Beamformer not found",
// 6 "Orientation not found", 7 and 8 "Communication error", 9 "Config file error";
// any other code "Unknown error".
struct DorvikanErrorCategory : std::error_category
{
    const char* name() const noexcept override;
    std::string message(int code) const override;
};

// The process-wide instance to which every engine error code refers.
const DorvikanErrorCategory& dorvikanErrorCategory() noexcept;

// Throws std::error_code(code, dorvikanErrorCategory()) as the exception object.
[[noreturn]] void throwError(int code);
