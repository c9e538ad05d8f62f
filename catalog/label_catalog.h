#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velto::catalog {

// The language labels are asked for. Only English selects the English tables;
// every other value, also one outside the two names, means the descriptors' own
// German texts.
enum class Locale : std::int32_t { German = 0, English = 1 };

// The key both label tables use: the node type id, one byte 0x1F, the parameter
// key. Neither text is checked or trimmed.
std::string makeKey(std::string_view typeId, std::string_view paramKey);

// The English parameter labels by catalog key, built on the first call and kept
// until the process ends. A build that throws leaves nothing behind, and the next
// call builds again.
const std::unordered_map<std::string, std::string>& buildParamLabelTable();

// The label to show for a parameter: in English the table's row when there is
// one, else `fallback` (the German label), except that exactly "Farbraum" becomes
// "Color Space"; in German always `fallback`. German lookups never build the table.
std::string paramLabel(Locale locale, const std::string& typeId, const std::string& paramKey,
                       const std::string& fallback);

}  // namespace velto::catalog
