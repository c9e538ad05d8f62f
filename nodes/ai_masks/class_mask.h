#pragma once

// The class mask node's tables and texts: the twenty class options, the 201
// segmentation labels, the custom-class text, the summary of the classes
// present, and the output step that turns a selection into the four outputs.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

struct SemanticClassOption {
  const char* nameDe;
  const char* nameEn;
  std::vector<int> classIds;  // empty for the custom-text option
};

// The options of "classKind" in their order (index = option value).
const std::vector<SemanticClassOption>& classMaskOptions();

// Label of every segmentation class id 0 to 200; "--" where no class is.
extern const std::array<const char*, 201> kSegmentationLabels;

// The ids the custom text selects: pieces between commas, trimmed; a piece of
// digits only is an id (up to 200), any other piece selects every labelled id
// whose lower-cased label contains it.
std::set<int> parseCustomClasses(std::string_view text);

// One line "label: share" (two decimals) per labelled class covering at least
// 1 % of the map, largest share first, ties by ascending id.
std::string classSummaryText(const std::vector<std::int32_t>& classIds);

// What the output step needs besides the selection.
struct ClassMaskOutputArgs {
  const core::ImageDesc* description = nullptr;  // W × H, 4 channels
  const std::vector<float>* selection = nullptr;  // model resolution; null: none
  int sourceWidth = 0;
  int sourceHeight = 0;
  bool invert = false;
  int edgeRadius = 0;     // pixels, already scaled
  float margin = 0.0f;    // pixels, not yet scaled
  float feather = 0.0f;   // pixels, already scaled, ≥ 0
  const core::ImageBuffer* image = nullptr;  // the guide of the edge refinement
  std::string classesText;
  bool found = false;
};

// Sets "mask", "coverage", "found" and "classes" typed by the descriptor.
void writeClassMaskOutputs(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                           const ClassMaskOutputArgs& args);

}  // namespace velto::nodes::detail
