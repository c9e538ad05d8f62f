#pragma once

// What the Vision nodes share: the descriptor shape (category "AI", the
// whole-image flag, all ports required), their parameter records, the image
// they hand to the Vision layer, the bilingual "Vision unavailable" warning,
// mask images written tile by tile as (m, m, m, 1), and the soft edge of the
// drawn shapes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/color.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// A Vision node's descriptor: the identity, version 0.minor.0, category "AI"
// and flags 4 (the node needs the whole image); ports and parameters follow.
runtime::NodeDescriptor describeVisionNode(const char* typeId, const char* displayName, std::string_view description,
                                           std::uint32_t minor);

// The description of a node whose analysis this system's Vision service does
// not offer: `description` followed by the sentence that says so.
std::string analysisUnavailableHere(std::string_view description);

// Parameter records in the form the Vision descriptors use. `group` and
// `unit` only for the two mask nodes.
runtime::ParamSpec visionFloatParam(const char* key, const char* label, double defaultValue, double min, double max,
                                    const char* uiHint = "", const char* group = "", const char* unit = "");
runtime::ParamSpec visionIntParam(const char* key, const char* label, long long defaultValue, long long min,
                                  long long max, const char* uiHint = "");
runtime::ParamSpec visionEnumParam(const char* key, const char* label, long long defaultValue,
                                   std::vector<std::string> options);
runtime::ParamSpec visionBoolParam(const char* key, const char* label, bool defaultValue, const char* group = "");
runtime::ParamSpec visionStringParam(const char* key, const char* label, std::string defaultValue);
runtime::ParamSpec visionColorParam(const char* key, const char* label, core::Color defaultValue,
                                    const char* uiHint = "");
// The colour parameter's value; another alternative reads as the fallback.
core::Color paramColor(const runtime::EvalContext& ctx, std::string_view key, core::Color fallback);

// Typed parameter reads; a value held in another alternative reads as the
// fallback, so a hand-built context cannot throw past the node.
double paramDouble(const runtime::EvalContext& ctx, std::string_view key, double fallback = 0.0);
long long paramInt(const runtime::EvalContext& ctx, std::string_view key, long long fallback = 0);
bool paramBool(const runtime::EvalContext& ctx, std::string_view key, bool fallback = false);
std::string paramString(const runtime::EvalContext& ctx, std::string_view key);

// The image of input 0, or an empty image when the input holds none (the
// Vision layer then refuses it as an invalid input image).
const core::ImageBuffer& visionInputImage(const runtime::EvalContext& ctx);

// The warning of a failed request in the message language: the node's name,
// ": Vision nicht verfügbar (" / ": Vision unavailable (", the layer's error
// text and the closing clause, which closes the bracket and names the
// neutral output.
std::string visionUnavailableWarning(std::string_view germanName, std::string_view englishName,
                                     std::string_view error, std::string_view germanClause,
                                     std::string_view englishClause);

// A four-channel image of width × height from the context's pool holding
// (m, m, m, 1) for the plane values m (row-major, width per row), written
// tile by tile on the context's workers.
core::ImageBuffer maskImageFromPlane(runtime::EvalContext& ctx, const std::vector<float>& plane, int width,
                                     int height);
// The same with one value everywhere.
core::ImageBuffer constantMaskImage(runtime::EvalContext& ctx, int width, int height, float value);

// ctx.parallelFor as a loop function; ctx must outlive it.
inline core::ParallelForFn contextLoop(core::ComputeContext& ctx) {
  return [&ctx](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
}

// `columns` mask pixels (value, value, value, 1) from `to` on.
inline void fillMaskRow(float* __restrict to, int columns, float value) {
  for (std::size_t x = 0; x < static_cast<std::size_t>(columns); ++x) {
    to[4 * x] = value;
    to[4 * x + 1] = value;
    to[4 * x + 2] = value;
    to[4 * x + 3] = 1.0f;
  }
}

// Channel 0 of an image as a row-major plane; zeros where the image has no
// pixel (an empty image gives width × height zeros).
std::vector<float> firstChannelPlane(const core::ImageBuffer& image, int width, int height);

// Coverage of a signed distance e to a shape (negative inside): with a
// feather above 0, 1 − u²(3 − 2u) for u = clamp(e / feather, 0, 1); without,
// 1 on and inside the boundary and 0 outside.
inline float softCoverage(float e, float feather) {
  if (feather > 0.0f) {
    float u = e / feather;
    u = u > 0.0f ? (u < 1.0f ? u : 1.0f) : 0.0f;
    return 1.0f - u * u * (3.0f - 2.0f * u);
  }
  return e <= 0.0f ? 1.0f : 0.0f;
}

// Index of the box with the strictly largest width × height, the earliest on
// a tie; none for an empty list. `area` gives a candidate's area.
template <class List, class Area>
std::optional<std::size_t> largestByArea(const List& list, Area area) {
  std::optional<std::size_t> best;
  float bestArea = -1.0f;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const float a = area(list[i]);
    if (a > bestArea) {
      bestArea = a;
      best = i;
    }
  }
  return best;
}

}  // namespace velto::nodes::detail
