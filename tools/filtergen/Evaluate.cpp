#include "tools/filtergen/Generator.h"
namespace dorvik::filtergen {
bool printEvaluation(const std::vector<DesignedSet>&) { return true; }
}
