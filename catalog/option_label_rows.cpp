// The English option labels. Each row of option_labels.inc names its node type,
// its parameter and its labels; the labels of all rows go into one flat array and
// each row takes its slice of it.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>

#include "catalog/label_rows.h"

namespace velto::catalog {
namespace {

constexpr std::string_view kLabels[] = {
#define VELTO_OPTION_ROW(typeId, paramKey, ...) __VA_ARGS__,
#include "catalog/option_labels.inc"
#undef VELTO_OPTION_ROW
};

struct RowHead {
  std::string_view typeId;
  std::string_view paramKey;
  std::size_t count;
};

constexpr RowHead kHeads[] = {
#define VELTO_OPTION_ROW(typeId, paramKey, ...) \
  {typeId, paramKey, std::initializer_list<std::string_view>{__VA_ARGS__}.size()},
#include "catalog/option_labels.inc"
#undef VELTO_OPTION_ROW
};

constexpr std::size_t labelCount() {
  std::size_t total = 0;
  for (const RowHead& head : kHeads) total += head.count;
  return total;
}
static_assert(labelCount() == std::size(kLabels));

constexpr auto kRows = [] {
  std::array<OptionLabelRow, std::size(kHeads)> rows{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = {kHeads[i].typeId, kHeads[i].paramKey, std::span<const std::string_view>(kLabels + at, kHeads[i].count)};
    at += kHeads[i].count;
  }
  return rows;
}();

}  // namespace

std::span<const OptionLabelRow> optionLabelRows() { return kRows; }

}  // namespace velto::catalog
