#pragma once

#include <cstddef>
#include <string>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::catalog::testing {

// The German option labels the English option rows of the built-in node types
// were written against, with the number of choices. A row renders its German list
// choice for choice, so a list changed in its descriptor, even one only
// reordered, must be checked against its English row: the record shows it. The
// rows' coverage of the enumerations comes from the registered descriptors, so a
// new enumeration needs no record. Kept in the tests only; the library ships the
// English rows alone.
struct GermanOptionRow {
  std::string_view typeId;
  std::string_view paramKey;
  std::size_t count = 0;
  std::vector<std::string_view> labels;
};

const std::vector<GermanOptionRow>& germanOptionRows();

// The German labels of one row; throws std::out_of_range when there is none.
std::vector<std::string> germanOptionLabels(std::string_view typeId, std::string_view paramKey);

// Enumeration parameters that have no English option row: they show their
// German labels, with colour-model names put into English.
const std::set<std::pair<std::string_view, std::string_view>>& enumParamsWithoutRows();

}  // namespace velto::catalog::testing
