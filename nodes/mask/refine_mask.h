#pragma once

// How the refine mask node turns its parameters into a guided refinement:
// pixel sizes scaled by the render scale and rounded (halves away from zero),
// the edge contrast as a regularisation on a logarithmic scale, detail and
// strand softness clamped to [0, 1].

#include "nodes/mask/guided_refine.h"

namespace velto::nodes::detail {

// The node's parameter values as read (its descriptor holds the defaults).
struct RefineMaskSettings {
  double radius = 0.0;
  double edgeContrast = 0.0;
  double smooth = 0.0;
  double shift = 0.0;
  bool decontaminate = false;
  double detail = 0.0;
  double strandSoftness = 0.0;
};

GuidedRefineParams refineMaskParams(const RefineMaskSettings& settings, float renderScale);

}  // namespace velto::nodes::detail
