/*
 * Builds the ParamSpec entries that node descriptors list, each builder fixing the kind, the type
 * of the default and the uiHint. gradingHue adapts the result of gradingSlider; the others fill a
 * spec directly.
 */
#pragma once

// The parameter builders of the grading nodes' descriptors.

#include <string>

#include "core/curve.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// The default is a double, the type Curves2dSettings::read takes out of a slider parameter before
// narrowing it.
inline runtime::ParamSpec gradingSlider(const char* key, const char* label, double value, double min, double max,
                                        const char* unit = "") {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value, .min = min,
          .max = max, .uiHint = "slider", .unit = unit};
}

// A hue in degrees on the panel's hue ring.
inline runtime::ParamSpec gradingHue(const char* key, const char* label, double value) {
  runtime::ParamSpec p = gradingSlider(key, label, value, 0.0, 360.0);
  // Replaces the "slider" hint set by gradingSlider; kind and limits stay.
  p.uiHint = "huering";
  return p;
}

inline runtime::ParamSpec gradingCheckbox(const char* key, const char* label, bool value) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = value, .uiHint = "checkbox"};
}

// A curve parameter, the identity by default.
inline runtime::ParamSpec gradingCurve(const char* key, const char* label, const char* hint = "") {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Curve, .defaultValue = core::Curve(),
          .uiHint = hint};
}

inline runtime::ParamSpec gradingText(const char* key, const char* label, const char* hint) {
  // Spelled as std::string so that the default holds an empty string, not a character pointer.
  return {.key = key, .label = label, .kind = runtime::ParamKind::String, .defaultValue = std::string(),
          .uiHint = hint};
}

}  // namespace velto::nodes::detail
