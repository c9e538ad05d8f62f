// The label tables against the node types the registration lists register:
// every row names a parameter that exists, every parameter has its row, every
// option row fits its parameter's German choices, and every node type the
// tables describe is registered.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/label_rows.h"
#include "runtime/registration_lists.h"
#include "tests/catalog/german_option_labels.h"
#include "tests/support/node_test_support.h"

namespace velto::catalog {
namespace {

using runtime::NodeDescriptor;
using runtime::ParamKind;
using runtime::ParamSpec;

constexpr std::size_t kNodeTypeCount = 294;

// Node types that have no parameter-label rows: all declare no parameter except
// the placeholder for unresolvable sub-patches.
const std::set<std::string_view> kTypesWithoutRows = {
    "velto.channel.split",         "velto.channel.merge",         "velto.convert.fileprops",
    "velto.convert.filetotext",    "velto.curve.apply",           "velto.view.preview",
    "velto.view.value",            "velto.view.data",             "velto.struct.subpatch.error",
    "velto.color.labsplit",        "velto.color.labmerge",        "velto.color.hsvsplit",
    "velto.color.hsvmerge",        "velto.color.cmyksplit",       "velto.color.cmykmerge",
    "velto.filter.invert",         "velto.analyze.averagecolor",  "velto.analyze.brightnesscenter",
    "velto.analyze.dimensions",    "velto.analyze.dynamicrange",  "velto.analyze.noiseestimate",
    "velto.analyze.sharpness",
};

// Parameters without a parameter-label row: hidden state, the sub-patch
// placeholder's message and the convolution kernel cells.
std::set<std::pair<std::string, std::string>> paramsWithoutRows() {
  std::set<std::pair<std::string, std::string>> params = {
      {"velto.control.smooth", "engaged"},      {"velto.control.smooth", "state"},
      {"velto.control.smoothpoint", "engaged"}, {"velto.control.smoothpoint", "stateX"},
      {"velto.control.smoothpoint", "stateY"},  {"velto.control.smoothcolor", "engaged"},
      {"velto.control.smoothcolor", "stateR"},  {"velto.control.smoothcolor", "stateG"},
      {"velto.control.smoothcolor", "stateB"},  {"velto.control.smoothcolor", "stateA"},
      {"velto.control.trigger", "remaining"},   {"velto.control.trigger", "counting"},
      {"velto.control.trigger", "count"},       {"velto.control.trigger", "stamp"},
      {"velto.struct.subpatch.error", "message"},
  };
  for (char row = '0'; row <= '4'; ++row) {
    for (char column = '0'; column <= '4'; ++column) params.insert({"velto.filter.convolve", {'k', row, column}});
  }
  return params;
}

const ParamSpec* findParam(const NodeDescriptor& descriptor, std::string_view key) {
  for (const ParamSpec& param : descriptor.params) {
    if (param.key == key) return &param;
  }
  return nullptr;
}

struct NodeRows {
  std::set<std::string_view> labelled;                         // keys with a parameter-label row
  std::map<std::string_view, const OptionLabelRow*> options;  // keys with an option row
};

TEST(CatalogConsistency, RowsMatchTheRegisteredNodeTypes) {
  velto::testing::NodeTestEnv env;
  nodes::registerBuiltinNodes(env.nodes, env.builtin);
  nodes::registerIoNodes(env.nodes, env.builtin);

  std::map<std::string_view, NodeRows> rowsById;
  for (const ParamLabelFamily& family : paramLabelFamilies()) {
    for (const ParamLabelRow& row : family.rows) rowsById[row.typeId].labelled.insert(row.paramKey);
  }
  for (const OptionLabelRow& row : optionLabelRows()) rowsById[row.typeId].options[row.paramKey] = &row;
  std::map<std::pair<std::string_view, std::string_view>, const testing::GermanOptionRow*> german;
  for (const testing::GermanOptionRow& row : testing::germanOptionRows()) german[{row.typeId, row.paramKey}] = &row;

  std::set<std::string_view> allIds = kTypesWithoutRows;
  for (const auto& entry : rowsById) allIds.insert(entry.first);
  ASSERT_EQ(allIds.size(), kNodeTypeCount);
  const auto exempt = paramsWithoutRows();

  for (std::string_view id : allIds) {
    const NodeDescriptor* descriptor = env.nodes.find(id);
    if (descriptor == nullptr) {
      ADD_FAILURE() << id << " is not registered";
      continue;
    }
    const std::string typeId(id);
    const NodeRows& rows = rowsById[id];
    if (kTypesWithoutRows.count(id) != 0) {
      for (const ParamSpec& param : descriptor->params) {
        EXPECT_TRUE(exempt.count({typeId, param.key}) != 0) << typeId << " declares " << param.key;
      }
      continue;
    }
    for (std::string_view key : rows.labelled) {
      EXPECT_NE(findParam(*descriptor, key), nullptr) << typeId << " has a label row for missing " << key;
    }
    for (const ParamSpec& param : descriptor->params) {
      if (exempt.count({typeId, param.key}) != 0) continue;
      EXPECT_TRUE(rows.labelled.count(param.key) != 0) << typeId << " " << param.key << " has no label row";
      if (param.kind == ParamKind::Enum && rows.options.count(param.key) == 0) {
        EXPECT_TRUE(testing::enumParamsWithoutRows().count({id, param.key}) != 0)
            << typeId << " " << param.key << " has no option row";
      }
    }
    for (const auto& [key, row] : rows.options) {
      const ParamSpec* param = findParam(*descriptor, key);
      if (param == nullptr) {
        ADD_FAILURE() << typeId << " has an option row for missing " << key;
        continue;
      }
      EXPECT_EQ(param->kind, ParamKind::Enum) << typeId << " " << key;
      EXPECT_EQ(param->enumLabels.size(), row->labels.size()) << typeId << " " << key;
      const auto germanRow = german.find({id, key});
      ASSERT_NE(germanRow, german.end()) << typeId << " " << key;
      EXPECT_EQ(param->enumLabels, std::vector<std::string>(germanRow->second->labels.begin(),
                                                            germanRow->second->labels.end()))
          << typeId << " " << key;
    }
  }
}

}  // namespace
}  // namespace velto::catalog
