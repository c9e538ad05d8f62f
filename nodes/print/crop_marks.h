#pragma once

#include <string>
#include <vector>

#include "core/guide_script.h"

namespace velto::nodes::detail {

// One fold line: 'x' for a vertical line at a horizontal position, 'y' for a
// horizontal one, the position measured from the final format's edge.
struct FoldLine {
  char axis = 'x';
  GuideLength position;
};

// A length text with the units of the guide lengths plus "pt", stored as
// millimetres at 0.3528 mm per point. False for anything else, a value that
// is not finite included.
bool parsePrintLength(const std::string& text, GuideLength& out);

// The entries "x=…" and "y=…" of a fold-line text separated by ";"; pieces that
// are not of that form are skipped.
std::vector<FoldLine> parseFoldLines(const std::string& text);

}  // namespace velto::nodes::detail
