// The English parameter labels, one file of rows per group of node families.

#include <iterator>

#include "catalog/label_rows.h"

namespace velto::catalog {
namespace {

// The included text lands inside the braces, so it must expand to comma-separated initializers for
// ParamLabelRow. Being constexpr, the rows are constant data that needs no start-up code.
constexpr ParamLabelRow kBasicRows[] = {
#include "catalog/param_labels_basic.inc"
};
constexpr ParamLabelRow kAdjustRows[] = {
#include "catalog/param_labels_adjust.inc"
};
constexpr ParamLabelRow kColorRows[] = {
#include "catalog/param_labels_color.inc"
};
constexpr ParamLabelRow kFilterBilateralToHalftoneRows[] = {
#include "catalog/param_labels_filter_bilateral_to_halftone.inc"
};
constexpr ParamLabelRow kFilterHomomorphToWienerRows[] = {
#include "catalog/param_labels_filter_homomorph_to_wiener.inc"
};
constexpr ParamLabelRow kAnalyzeRows[] = {
#include "catalog/param_labels_analyze.inc"
};
constexpr ParamLabelRow kTransformRows[] = {
#include "catalog/param_labels_transform.inc"
};
constexpr ParamLabelRow kStackRows[] = {
#include "catalog/param_labels_stack.inc"
};
constexpr ParamLabelRow kIoRows[] = {
#include "catalog/param_labels_io.inc"
};
constexpr ParamLabelRow kAiRows[] = {
#include "catalog/param_labels_ai.inc"
};

// Order matters: buildParamLabelTable walks the families from top to bottom and keeps the first of
// two equal keys, so a row under "basic" beats one with the same key under "ai". A row array
// reaches the table only through its entry here.
constexpr ParamLabelFamily kFamilies[] = {
    {"basic", kBasicRows},
    {"adjust", kAdjustRows},
    {"color", kColorRows},
    {"filter bilateral to halftone", kFilterBilateralToHalftoneRows},
    {"filter homomorph to wiener", kFilterHomomorphToWienerRows},
    {"analyze", kAnalyzeRows},
    {"transform", kTransformRows},
    {"stack", kStackRows},
    {"io", kIoRows},
    {"ai", kAiRows},
};

}  // namespace

// The span views an array with static storage, so it stays valid until the process ends.
std::span<const ParamLabelFamily> paramLabelFamilies() { return kFamilies; }

}  // namespace velto::catalog
