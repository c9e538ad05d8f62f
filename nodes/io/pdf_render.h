#pragma once

#include <optional>
#include <string>

#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

class DecodeTarget;

// True when the file starts with "%PDF".
bool isPdfFile(const std::string& path);

// One page (counting from 1) of a PDF document rendered at dpi as linear RGBA.
// pageCount, widthPt and heightPt are written when not null.
std::optional<DecodedImage> decodePdfPageToLinear(const std::string& path, int page, double dpi, bool fillWhite,
                                                  bool useCropBox, std::string& error, runtime::EvalContext* ctx,
                                                  int* pageCount, double* widthPt, double* heightPt);
// The same into a target; true when the image was written.
bool decodePdfPageInto(const std::string& path, int page, double dpi, bool fillWhite, bool useCropBox,
                       std::string& error, runtime::EvalContext* ctx, int* pageCount, double* widthPt,
                       double* heightPt, DecodeTarget& target);

}  // namespace velto::nodes::detail
