#pragma once

// One row of the suite's bench table (scripts/bench.sh collects them from every benchmark):
//   @row<TAB>what<TAB>figure<TAB>unit<TAB>reference
// `reference` names the figure it is compared with in the same run and that figure, or is
// empty where the run has none. The benchmarks print their own readable output beside it.

#include <cstdio>
#include <string>

namespace bench {

inline void row(const std::string &what, double figure, const char *unit,
                const std::string &reference = {})
{
    const char *format = figure >= 100 || figure == static_cast<double>(static_cast<long long>(figure)) ? "%.0f" : "%.3g";
    char number[64];
    std::snprintf(number, sizeof number, format, figure);
    std::printf("@row\t%s\t%s\t%s\t%s\n", what.c_str(), number, unit, reference.c_str());
    std::fflush(stdout);
}

// "name figure unit (ratio x)" for a reference column: what the row's figure stands beside.
inline std::string reference(const std::string &name, double figure, const char *unit,
                             double ratio)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s %.1f %s (ratio %.2f)", name.c_str(), figure, unit,
                  ratio);
    return text;
}

} // namespace bench
