#include "catalog/label_catalog.h"

#include <atomic>

#include "catalog/label_rows.h"

namespace velto::catalog {
namespace {

std::atomic<std::size_t> gParamTableBuilds{0};

}  // namespace

std::string makeKey(std::string_view typeId, std::string_view paramKey) {
  std::string key;
  key.reserve(typeId.size() + 1 + paramKey.size());
  key.append(typeId);
  key.push_back('\x1F');
  key.append(paramKey);
  return key;
}

const std::unordered_map<std::string, std::string>& buildParamLabelTable() {
  // The guard of the local static makes concurrent first callers wait for one
  // build, and a build that throws is abandoned so the next caller builds again.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::size_t rowCount = 0;
    for (const ParamLabelFamily& family : paramLabelFamilies()) rowCount += family.rows.size();
    std::unordered_map<std::string, std::string> rows;
    rows.reserve(rowCount);
    for (const ParamLabelFamily& family : paramLabelFamilies()) {
      for (const ParamLabelRow& row : family.rows) {
        rows.try_emplace(makeKey(row.typeId, row.paramKey), row.label);  // the first of two equal keys wins
      }
    }
    gParamTableBuilds.fetch_add(1, std::memory_order_relaxed);
    return rows;
  }();
  return table;
}

std::string paramLabel(Locale locale, const std::string& typeId, const std::string& paramKey,
                       const std::string& fallback) {
  if (locale != Locale::English) return fallback;
  const auto& table = buildParamLabelTable();
  if (auto found = table.find(makeKey(typeId, paramKey)); found != table.end()) return found->second;
  // The shared colour-space parameter builder labels its parameters "Farbraum"
  // when it is given no label of its own.
  if (fallback == "Farbraum") return "Color Space";
  return fallback;
}

std::size_t paramLabelTableBuildCount() { return gParamTableBuilds.load(std::memory_order_relaxed); }

}  // namespace velto::catalog
