#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

class DecodeTarget;

// True when the file starts with "%PDF".
bool isPdfFile(const std::string& path);

// `width` premultiplied 8-bit sRGB R, G, B, A pixels as linear floats: each
// colour times 255 divided by alpha (rounded down, at most 255) through
// srgb8ToLinearTable(), alpha / 255; a pixel without alpha is all 0.
void linearizePremultipliedRgba8Row(const std::uint8_t* rgba, int width, float* out);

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
