// The filter sets of this build, once per program: the files the generator wrote at build time
// (the compiled-in sets) read back, or designed here when the tree has no such files.
#pragma once

#include "tools/filtergen/Generator.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace dorvik::filtergen::suite
{

inline const std::vector<FilterSet>& sets()
{
    static const std::vector<FilterSet> s = filterSets(DORVIK_KEMAR_SOFA);
    return s;
}

inline const std::vector<DesignedSet>& designed()
{
#ifdef DORVIK_FILTER_SETS_FOLDER
    static const std::vector<DesignedSet> d = readAll(sets(), DORVIK_FILTER_SETS_FOLDER);
#else
    static const std::vector<DesignedSet> d = designAll(sets(), DORVIK_KEMAR_SOFA);
#endif
    return d;
}

inline const FilterSet& setNamed(const std::string& name)
{
    for (const auto& s : sets())
        if (s.name == name)
            return s;
    throw std::runtime_error("no set " + name);
}

inline const DesignedSet& designedNamed(const std::string& name, array::Orientation o)
{
    for (const auto& d : designed())
        if (d.name == name && d.orientation == o)
            return d;
    throw std::runtime_error("no designed set " + name);
}

} // namespace dorvik::filtergen::suite
