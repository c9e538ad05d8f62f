#pragma once

// A generated CLIP merge list: a few meaningful merges first, then inert
// filler lines (their left symbols never form) up to the required count.

#include <cstddef>
#include <string>
#include <vector>

#include "vision/clip_tokenizer.h"

namespace velto::testing {

// The merges on top, ranks 0 on: "t h", "th e</w>", "a a", a repeat of
// "t h", a line with two blanks and one whose right symbol ends in a
// carriage return.
inline const std::vector<std::string>& topClipMerges() {
  static const std::vector<std::string> merges{"t h", "th e</w>", "a a", "t h", "x y z", "h e\r"};
  return merges;
}

// `lines` merge lines: the top merges, then filler.
inline std::string clipMergeText(std::size_t lines = vision::kClipMergeLines) {
  std::string text;
  std::size_t n = 0;
  for (const std::string& merge : topClipMerges()) {
    if (n == lines) break;
    text += merge + "\n";
    ++n;
  }
  for (; n < lines; ++n) text += "~" + std::to_string(n) + "~ ~\n";
  return text;
}

}  // namespace velto::testing
