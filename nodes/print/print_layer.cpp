/*
 * Turns pixel positions into report text, picks out usable input images, guards the creation of a
 * canvas and reads finite lengths. A node calls layerFitsMemory first and makeLayerCanvas after
 * it; on failure either one reports the too-large error itself, so the caller only has to return.
 * The functions share no state.
 */
#include "nodes/print/print_layer.h"

#include <charconv>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/memory_budget.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

namespace {

std::string fixedText(double value, int decimals) {
  // Room for the longest finite double in fixed notation, 309 digits before the point, plus sign,
  // point and decimals.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) return "0";
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string formatRoundedPixels(double v) {
  if (!std::isfinite(v)) return "0";
  return fixedText(std::round(v) + 0.0, 0);  // + 0.0 turns −0 into 0
}

std::string formatMillimetres(double px, double dpi) {
  const double mm = dpi > 0.0 ? px / dpi * 25.4 : 0.0;
  if (!std::isfinite(mm)) return "0.0";
  return fixedText(mm + 0.0, 1);
}

const core::ImageBuffer* usableImageInput(const runtime::EvalContext& ctx, int index) {
  const core::ImageBuffer* image = ctx.input(index).getIf<core::ImageBuffer>();
  return image != nullptr && isUsableImage(*image) ? image : nullptr;
}

bool layerFitsMemory(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, std::int64_t width,
                     std::int64_t height, int channels, std::uint64_t bytesPerPixel) {
  const std::optional<std::uint64_t> limit = core::memoryLimitFromEnvironment();
  // Computed in double because the product of three 64-bit numbers could overflow.
  const double bytes = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(bytesPerPixel);
  // Without a limit the cap lies just below the largest signed 64-bit value.
  const double cap = limit ? static_cast<double>(*limit) : 9.0e18;
  if (width >= 1 && height >= 1 && width <= INT32_MAX && height <= INT32_MAX && bytes <= cap) return true;
  reportImageTooLarge(ctx, descriptor, width, height, channels);
  return false;
}

std::optional<RgbaCanvas> makeLayerCanvas(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                          int width, int height) {
  try {
    return RgbaCanvas(width, height);
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  reportImageTooLarge(ctx, descriptor, width, height, 4);
  return std::nullopt;
}

bool parseFiniteLength(const std::string& text, GuideLength& out) {
  // Parsed into a local so that out keeps its old value on failure.
  GuideLength length;
  if (!parseLengthWithUnit(text.data(), text.size(), length) || !std::isfinite(length.value)) return false;
  out = length;
  return true;
}

}  // namespace velto::nodes::detail
