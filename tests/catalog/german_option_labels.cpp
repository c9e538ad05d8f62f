/*
 * Expands the recorded German rows into one table, built on first use and shared by every caller.
 * The label query scans it in order and copies the first match into owned strings, so callers can
 * extend their copy. A separate fixed set names the enumerations expected to have no English row.
 */
#include "tests/catalog/german_option_labels.h"

#include <stdexcept>

namespace velto::catalog::testing {

const std::vector<GermanOptionRow>& germanOptionRows() {
  // The labels arrive as the macro's variadic tail, so their commas need no wrapping. The count is
  // written separately, which lets a test compare it with the list's size.
  static const std::vector<GermanOptionRow> rows = {
#define VELTO_GERMAN_ROW(typeId, paramKey, count, ...) {typeId, paramKey, count, {__VA_ARGS__}},
#include "tests/catalog/option_german_labels.inc"
#undef VELTO_GERMAN_ROW
  };
  return rows;
}

std::vector<std::string> germanOptionLabels(std::string_view typeId, std::string_view paramKey) {
  for (const GermanOptionRow& row : germanOptionRows()) {
    if (row.typeId == typeId && row.paramKey == paramKey) return {row.labels.begin(), row.labels.end()};
  }
  throw std::out_of_range("no German option row");
}

const std::set<std::pair<std::string_view, std::string_view>>& enumParamsWithoutRows() {
  static const std::set<std::pair<std::string_view, std::string_view>> params = {
      {"velto.adjust.huesat", "colorSpace"},      {"velto.adjust.vibrance", "colorSpace"},
      {"velto.adjust.huetonecurve", "colorSpace"}, {"velto.adjust.selectivecolorcurves", "colorSpace"},
      {"velto.filter.curvemask", "colorSpace"},    {"velto.filter.colorkey", "colorSpace"},
      {"velto.filter.maskbuilder", "q1Space"},     {"velto.filter.maskbuilder", "q2Space"},
      {"velto.filter.maskbuilder", "q3Space"},     {"velto.filter.maskbuilder", "q4Space"},
      {"velto.filter.glow", "mode"},               {"velto.filter.prismblur", "mode"},
      {"velto.value.color", "model"},
  };
  return params;
}

}  // namespace velto::catalog::testing
