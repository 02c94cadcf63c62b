// The README's section of the fault table: its text and where it stands.
#pragma once

#include "fault_table.h"

#include <string>

namespace readme_section
{

inline constexpr const char *heading = "## What the suites check";

inline std::string text()
{
    return std::string(heading) + "\n\n" + fault_table::markdown();
}

// The section's extent in `readme`: from its heading to the next heading of the same
// level or the end. npos when there is none.
inline std::pair<size_t, size_t> find(const std::string &readme)
{
    const std::string head = std::string("\n") + heading + "\n";
    const size_t at = readme.find(head);
    if (at == std::string::npos)
        return {std::string::npos, std::string::npos};
    const size_t next = readme.find("\n## ", at + head.size());
    return {at + 1, next == std::string::npos ? readme.size() : next + 1};
}

inline bool replace(std::string &readme, const std::string &section)
{
    const auto [from, to] = find(readme);
    if (from == std::string::npos)
        return false;
    const bool last = to == readme.size();
    readme.replace(from, to - from, section + (last ? "" : "\n"));
    return true;
}

} // namespace readme_section
