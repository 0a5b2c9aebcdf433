#include "data/resources/Resources.h"

#include <algorithm>
#include <cstddef>
#include <utility>

// Bytes linked in by ResourceBlobs.S: file i occupies [dorvik_res_<i>_begin, dorvik_res_<i>_end).
#define DORVIK_RESOURCE(i, name) extern "C" const char dorvik_res_##i##_begin[], dorvik_res_##i##_end[];
#include "ResourceTable.inc"
#undef DORVIK_RESOURCE

namespace
{
constexpr std::size_t pieceSize = 1200;

std::string copyBytes(const char* begin, const char* end)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (const char* p = begin; p < end;)
    {
        const std::size_t n = std::min(pieceSize, static_cast<std::size_t>(end - p));
        out.append(p, n);
        p += n;
    }
    return out;
}

template <int I>
struct Blob;

#define DORVIK_RESOURCE(i, name)                                                                                       \
    template <>                                                                                                        \
    struct Blob<i>                                                                                                     \
    {                                                                                                                  \
        static std::string build() { return copyBytes(dorvik_res_##i##_begin, dorvik_res_##i##_end); }                 \
    };
#include "ResourceTable.inc"
#undef DORVIK_RESOURCE

std::map<std::string, ResourceBuilder> makeTable()
{
    static const std::pair<const char*, ResourceBuilder> entries[] = {
#define DORVIK_RESOURCE(i, name) {name, &Blob<i>::build},
#include "ResourceTable.inc"
#undef DORVIK_RESOURCE
    };
    std::map<std::string, ResourceBuilder> table;
    for (const auto& [name, builder] : entries)
        table.emplace(name, builder); // a repeated name keeps its first builder
    return table;
}
} // namespace

const std::map<std::string, ResourceBuilder>& resourceTable()
{
    // Built on first use, so no static-initialisation order can see it empty.
    static const std::map<std::string, ResourceBuilder> table = makeTable();
    return table;
}

std::string getResource(std::string name)
{
    const auto& table = resourceTable();
    const auto it = table.find(name);
    return it == table.end() ? std::string() : it->second();
}

std::vector<std::string> resourceNames()
{
    std::vector<std::string> names;
    for (const auto& entry : resourceTable())
        names.push_back(entry.first);
    return names;
}

namespace
{
// Fill the table during static initialisation as well, so that the first request at run time
// does not build it.
[[maybe_unused]] const bool tableFilled = !resourceTable().empty();
} // namespace
