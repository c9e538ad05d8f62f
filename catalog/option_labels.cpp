#include "catalog/option_labels.h"

#include <atomic>
#include <unordered_map>

#include "catalog/label_rows.h"
#include "core/color/color_space.h"

namespace velto::catalog {
namespace {

using OptionLabelTable = std::unordered_map<std::string, std::vector<std::string>>;

std::atomic<std::size_t> gOptionTableBuilds{0};

const OptionLabelTable& optionLabelTable() {
  // Built once under the guard of the local static; a build that throws is
  // abandoned and the next caller builds again.
  static const OptionLabelTable table = [] {
    const auto rows = optionLabelRows();
    OptionLabelTable entries;
    entries.reserve(rows.size());
    for (const OptionLabelRow& row : rows) {
      entries.try_emplace(makeKey(row.typeId, row.paramKey), row.labels.begin(), row.labels.end());
    }
    gOptionTableBuilds.fetch_add(1, std::memory_order_relaxed);
    return entries;
  }();
  return table;
}

}  // namespace

void buildOptionLabelTable() { (void)optionLabelTable(); }

std::vector<std::string> resolveOptionLabels(const std::vector<std::string>* entry,
                                             const std::vector<std::string>& fallback) {
  if (entry != nullptr && entry->size() == fallback.size()) {
    std::vector<std::string> labels = *entry;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].empty()) labels[i] = fallback[i];
    }
    return labels;
  }
  // No list, or one that no longer fits the descriptor: the German labels, with
  // the names of colour models in English.
  std::vector<std::string> labels = fallback;
  for (std::string& label : labels) {
    if (std::string_view english = nodes::detail::colorSpaceEnglishName(label); !english.empty()) {
      label.assign(english);
    }
  }
  return labels;
}

std::vector<std::string> optionLabels(Locale locale, const std::string& typeId, const std::string& paramKey,
                                      const std::vector<std::string>& fallback) {
  if (locale != Locale::English) return fallback;
  buildOptionLabelTable();
  const OptionLabelTable& table = optionLabelTable();
  const auto found = table.find(makeKey(typeId, paramKey));
  return resolveOptionLabels(found != table.end() ? &found->second : nullptr, fallback);
}

std::size_t optionLabelTableBuildCount() { return gOptionTableBuilds.load(std::memory_order_relaxed); }

}  // namespace velto::catalog
