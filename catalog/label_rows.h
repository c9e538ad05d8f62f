#pragma once

// The rows behind the two label tables, as constant data, and how often each
// table was built. The lookups read the tables; tests read these.

#include <cstddef>
#include <span>
#include <string_view>

namespace velto::catalog {

struct ParamLabelRow {
  std::string_view typeId;
  std::string_view paramKey;
  std::string_view label;
};

// The parameter-label rows of one group of node families, in table order.
struct ParamLabelFamily {
  std::string_view name;
  std::span<const ParamLabelRow> rows;
};

struct OptionLabelRow {
  std::string_view typeId;
  std::string_view paramKey;
  std::span<const std::string_view> labels;  // label i names choice i
};

std::span<const ParamLabelFamily> paramLabelFamilies();
std::span<const OptionLabelRow> optionLabelRows();

// Completed builds of each table in this process.
std::size_t paramLabelTableBuildCount();
std::size_t optionLabelTableBuildCount();

}  // namespace velto::catalog
