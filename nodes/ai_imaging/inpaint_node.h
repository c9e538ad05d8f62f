#pragma once

// The model side of the inpaint node (velto.ai.inpaint): the tile function it
// hands to the region inpainting. The first failing tile records its error,
// and every later tile of the run is left to the classic fill without asking
// the model again.

#include <functional>
#include <string>
#include <vector>

#include "nodes/ai_imaging/inpaint_regions.h"
#include "vision/tile_runners.h"

namespace velto::nodes::detail::inpaint {

// What the tile function reports back to the node after the run.
struct ModelTileState {
  std::string error;            // the first failure's text ("unknown error" when it had none)
  double prepareSeconds = 0.0;  // the longest preparation any tile reported
};

// One 512 × 512 tile through the model.
using ModelTileRunner = std::function<vision::ModelRunStatus(const std::vector<float>& rgb,
                                                             const std::vector<float>& mask, std::vector<float>* out)>;

// A tile function over `runner` that writes into `state`, which must outlive it.
InpaintTileFn modelTileFunction(ModelTileRunner runner, ModelTileState& state);

}  // namespace velto::nodes::detail::inpaint
