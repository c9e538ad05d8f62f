// The label rows against the node types the registration lists register. Every
// parameter of every registered type has its German label in its descriptor and
// its English row in a catalog/param_labels_<group>.inc; every choice of every
// enumeration has its German label and its English one in the parameter's row
// of catalog/option_labels.inc; no row names a type, a parameter or a choice
// that does not exist. The exceptions are listed here and in
// german_option_labels.cpp.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/label_rows.h"
#include "tests/catalog/german_option_labels.h"
#include "tests/catalog/registered_types.h"

namespace velto::catalog {
namespace {

using runtime::NodeDescriptor;
using runtime::ParamKind;
using runtime::ParamSpec;
using testing::registeredParam;
using testing::registeredTypes;

// Parameters without a parameter-label row: hidden state, the sub-patch
// placeholder's message and the convolution kernel cells.
std::set<std::pair<std::string, std::string>> paramsWithoutRows() {
  // Each entry pairs a type id with a parameter key. The list excuses a missing English row only;
  // the German label of these parameters is still checked. ParametersWithoutRowsExistAndHaveNone
  // fails for an entry whose parameter is gone or has gained a row, so the list has to change
  // along with the node types.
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
  // Adds the 25 keys "k00" to "k44"; the braces build a three-character string from 'k', the row
  // digit and the column digit.
  for (char row = '0'; row <= '4'; ++row) {
    for (char column = '0'; column <= '4'; ++column) params.insert({"velto.filter.convolve", {'k', row, column}});
  }
  return params;
}

// Gives the path for failure messages and opens nothing. Spaces become underscores, so a group
// named "a b" yields "catalog/param_labels_a_b.inc".
std::string fileOfGroup(std::string_view group) {
  std::string file = "catalog/param_labels_" + std::string(group) + ".inc";
  for (char& c : file) {
    if (c == ' ') c = '_';
  }
  return file;
}

// The file a type's parameter-label rows belong in: the one that holds its other
// rows, else the group of its category ("velto.filter." and the like) whose rows
// of that category begin at or before its id, since a category split over two
// groups is split alphabetically.
std::string labelFileFor(std::string_view typeId) {
  // The inner find locates the first dot, the outer one the second, and + 1 keeps that dot in the
  // prefix: for "velto.blend.mix" the dots are at 5 and 11, which gives "velto.blend.". An id
  // without a second dot gives npos + 1 = 0, an empty prefix that matches every row.
  const std::string_view category = typeId.substr(0, typeId.find('.', typeId.find('.') + 1) + 1);
  std::string_view chosen;
  for (const ParamLabelFamily& family : paramLabelFamilies()) {
    std::string_view first;
    for (const ParamLabelRow& row : family.rows) {
      // An exact match returns at once and so overrides a group chosen from an earlier family.
      if (row.typeId == typeId) return fileOfGroup(family.name);
      // Keeps the smallest id of the category in this family, so the rows need not be sorted.
      if (row.typeId.starts_with(category) && (first.empty() || row.typeId < first)) first = row.typeId;
    }
    // The first family with the category is taken even if its rows begin after the id, as a
    // fallback; a later one replaces it only if it begins at or before the id. With families
    // beginning at "velto.filter.b" and "velto.filter.m", in that order, "velto.filter.c" stays
    // with the first and "velto.filter.p" moves to the second. The last match wins, so the halves
    // must be listed in alphabetical order.
    if (!first.empty() && (chosen.empty() || first <= typeId)) chosen = family.name;
  }
  if (chosen.empty()) return "the catalog/param_labels_<group>.inc its category belongs with";
  return fileOfGroup(chosen);
}

// Catalog keys of the rows: parameter-label rows, option rows.
struct CatalogRows {
  // The views here and the pointers below refer to the catalog's own rows and copy nothing, so
  // those rows must outlive this struct.
  std::set<std::pair<std::string_view, std::string_view>> labelled;
  std::map<std::pair<std::string_view, std::string_view>, const OptionLabelRow*> options;
};

CatalogRows catalogRows() {
  CatalogRows rows;
  for (const ParamLabelFamily& family : paramLabelFamilies()) {
    for (const ParamLabelRow& row : family.rows) rows.labelled.insert({row.typeId, row.paramKey});
  }
  // A repeated key keeps the last row, while a repeated parameter-label row collapses into one set
  // entry.
  for (const OptionLabelRow& row : optionLabelRows()) rows.options[{row.typeId, row.paramKey}] = &row;
  return rows;
}

TEST(CatalogConsistency, BothListsRegisterEveryType) {
  EXPECT_TRUE(registeredTypes().complete)
      << "a register function of runtime/registration_lists.cpp was refused: a doubled type id or a "
         "malformed descriptor";
  // With an empty registry the loops over the registered types below would check nothing and pass.
  EXPECT_FALSE(registeredTypes().env.nodes.typeIds().empty());
}

TEST(CatalogConsistency, EveryParameterHasItsGermanAndEnglishLabel) {
  const CatalogRows all = catalogRows();
  const auto exempt = paramsWithoutRows();
  for (const std::string& id : registeredTypes().env.nodes.typeIds()) {
    // The id comes from the same registry, so the result of find is dereferenced without a null
    // check.
    const NodeDescriptor& descriptor = *registeredTypes().env.nodes.find(id);
    for (const ParamSpec& param : descriptor.params) {
      // Comes before the exemption test, so exempt parameters need a German label too. ADD_FAILURE
      // does not end the test, and one run lists all the gaps.
      if (param.label.empty()) {
        ADD_FAILURE() << id << " parameter \"" << param.key << "\" has no German label: set the label of its ParamSpec";
      }
      if (exempt.count({id, param.key}) != 0 || all.labelled.count({id, param.key}) != 0) continue;
      ADD_FAILURE() << id << " parameter \"" << param.key << "\" (German \"" << param.label
                    << "\") has no English label row: add {\"" << id << "\", \"" << param.key
                    << "\", \"<English label>\"}, to " << labelFileFor(id);
    }
  }
}

TEST(CatalogConsistency, EveryChoiceHasItsGermanAndEnglishLabel) {
  const CatalogRows all = catalogRows();
  for (const std::string& id : registeredTypes().env.nodes.typeIds()) {
    for (const ParamSpec& param : registeredTypes().env.nodes.find(id)->params) {
      if (param.kind != ParamKind::Enum) continue;
      for (std::size_t i = 0; i < param.enumLabels.size(); ++i) {
        if (param.enumLabels[i].empty()) {
          ADD_FAILURE() << id << " enumeration \"" << param.key << "\" choice " << i << " has no German label";
        }
      }
      // Skips only the English check; the German choices have been checked above.
      if (testing::enumParamsWithoutRows().count({id, param.key}) != 0) continue;
      const auto row = all.options.find({id, param.key});
      if (row == all.options.end()) {
        ADD_FAILURE() << id << " enumeration \"" << param.key << "\" (" << param.enumLabels.size()
                      << " choices) has no English option row: add VELTO_OPTION_ROW(\"" << id << "\", \""
                      << param.key << "\", <one English label per choice, in order>) to catalog/option_labels.inc";
        continue;
      }
      // Starts at the first choice the row does not reach: four choices against two labels report
      // choices 2 and 3. A row that is too long gives no pass here and is caught by the next test.
      for (std::size_t i = row->second->labels.size(); i < param.enumLabels.size(); ++i) {
        ADD_FAILURE() << id << " enumeration \"" << param.key << "\" choice " << i << " (German \""
                      << param.enumLabels[i] << "\") has no English label in its row of catalog/option_labels.inc";
      }
    }
  }
}

TEST(CatalogConsistency, NoRowNamesATypeParameterOrChoiceThatDoesNotExist) {
  for (const ParamLabelFamily& family : paramLabelFamilies()) {
    for (const ParamLabelRow& row : family.rows) {
      // The type is looked up first so that the message can tell an unknown type from an unknown
      // parameter of a known type.
      if (registeredTypes().env.nodes.find(row.typeId) == nullptr) {
        ADD_FAILURE() << fileOfGroup(family.name) << " has a row for " << row.typeId << " \"" << row.paramKey
                      << "\", a type that is not registered";
      } else if (registeredParam(row.typeId, row.paramKey) == nullptr) {
        ADD_FAILURE() << fileOfGroup(family.name) << " has a row for " << row.typeId << " \"" << row.paramKey
                      << "\", a parameter the type does not declare";
      }
    }
  }
  for (const OptionLabelRow& row : optionLabelRows()) {
    const std::string where = "catalog/option_labels.inc has a row for " + std::string(row.typeId) + " \"" +
                              std::string(row.paramKey) + "\"";
    const ParamSpec* param = registeredParam(row.typeId, row.paramKey);
    if (param == nullptr) {
      ADD_FAILURE() << where << ", which is not registered";
      continue;
    }
    if (param->kind != ParamKind::Enum) {
      ADD_FAILURE() << where << ", a parameter that is no enumeration";
      continue;
    }
    // The reverse of the loop in the previous test: three choices against five labels report
    // labels 3 and 4.
    for (std::size_t i = param->enumLabels.size(); i < row.labels.size(); ++i) {
      ADD_FAILURE() << where << " whose label " << i << " (\"" << row.labels[i]
                    << "\") names a choice the parameter does not have";
    }
  }
}

TEST(CatalogConsistency, ParametersWithoutRowsExistAndHaveNone) {
  const CatalogRows all = catalogRows();
  for (const auto& [typeId, paramKey] : paramsWithoutRows()) {
    EXPECT_NE(registeredParam(typeId, paramKey), nullptr) << typeId << " \"" << paramKey << "\" does not exist";
    // A row for an exempt parameter would otherwise go unnoticed, since the label test accepts a
    // parameter that is exempt or has a row.
    EXPECT_EQ(all.labelled.count({typeId, paramKey}), 0u)
        << typeId << " \"" << paramKey << "\" has a row: take it off paramsWithoutRows";
  }
}

}  // namespace
}  // namespace velto::catalog
