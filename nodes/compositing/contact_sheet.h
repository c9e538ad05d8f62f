#pragma once

// The contact sheet node's text and folder helpers.

#include <string>
#include <vector>

#include "core/color.h"

namespace velto::nodes::detail {

// The layout of a page, in whole pixels.
struct SheetGeometry {
  int pageW = 1;
  int pageH = 1;
  int margin = 0;
  int gap = 0;
  float titleSize = 0.0f;  // 0 without a title
  int titleBand = 0;
  int availWidth = 1;
  int availHeight = 1;
  int cellWidth = 1;
  int cellHeight = 1;
  int captionHeight = 0;  // the strip below each picture, reserved in every cell
  int imageHeight = 1;
  float captionFont = 1.0f;
};

// The layout of a pageW x pageH page (already at the render scale) with a
// grid of columns x rows cells; margin and gap in percent of the page width,
// captionSize in percent of the cell height (and of the page height for the
// title).
SheetGeometry sheetGeometry(int pageW, int pageH, long long columns, long long rows, double marginPercent,
                            double gapPercent, double captionSize, bool hasTitle);

// RGBA pixels laid over a page: width x height of them with their top-left
// corner at (x, y); what falls outside the page is dropped.
struct SheetLayer {
  const float* pixels = nullptr;
  int width = 0;
  int height = 0;
  long long x = 0;
  long long y = 0;
};

// Rows [rowBegin, rowEnd) of a pageW x pageH RGBA page at `page`: each pixel
// the background, then every layer over it (blendOver) in their order. Rows
// apart from each other can be made on several threads at once.
void composeSheetRows(float* page, int pageW, int pageH, core::Color const& background,
                      std::vector<SheetLayer> const& layers, int rowBegin, int rowEnd);

// The caption of the item at `index` (counted from 0 over all items) with
// the label `label`, by caption mode: 1 the label, 2 its stem, 3 the number,
// 4 "number. stem", anything else nothing.
std::string captionText(long long caption, long long index, std::string const& label);

// Every occurrence of `pattern` replaced, left to right; inserted text is not
// scanned again. An empty pattern changes nothing.
std::string replaceAll(std::string text, std::string const& pattern, std::string const& replacement);

// Byte order of the file-name components (the text after the last '/'),
// shorter first on a common prefix: case-sensitive and not numeric.
bool fileNameLess(std::string const& a, std::string const& b);

// The regular files (links followed) of the folder, not recursive, whose
// lower-cased extension names an image type of the decoder's "Bilder" group,
// as full paths sorted by fileNameLess. Empty for an empty text or a folder
// that cannot be opened; an I/O error while reading it throws
// std::filesystem::filesystem_error.
std::vector<std::string> listSheetFolder(std::string const& folder);

}  // namespace velto::nodes::detail
