#pragma once

// velto.ai.hairmask and the hair chain it runs: selfie classes, an optional
// SAM refinement of the hair border with the user's points, optional fine
// edges and matting, then the composition into hair, face-skin, body-skin and
// clothes masks. The skin mask node derives from the node class to run the
// chain on itself; the face-parts node runs it once through runChainProbe.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/ai_masks/hair_compose.h"
#include "runtime/eval_context.h"
#include "runtime/node.h"
#include "vision/sam_model.h"

namespace velto::nodes::detail {

// Results of HairMaskNode::runChain.
inline constexpr int kChainMade = 0;       // the result holds the composition's masks
inline constexpr int kChainFailed = 1;     // class model missing or failing: output black masks
inline constexpr int kChainCancelled = 2;  // output nothing

class HairMaskNode : public runtime::INode {
 public:
  struct ChainArgs {
    const core::ImageBuffer* image = nullptr;  // W × H, 1 to 4 channels; never null
    const core::ImageBuffer* mask = nullptr;   // optional subject mask (channel 0)
    std::int64_t method = 0;                   // 0 classes, 1 with SAM, 2 studio quality
    float strandSoftness = 0.3f;
    std::int64_t computeUnits = 0;  // 2 CPU only, anything else CPU and GPU
    std::int64_t matting = 0;       // 0 off, 1 standard, 2 high (method 2 only)
    std::vector<vision::SamPoint> points;  // label 1 adds hair, any other removes it
  };

  explicit HairMaskNode(runtime::NodeDescriptor descriptor) : INode(std::move(descriptor)) {}

  void evaluate(runtime::EvalContext& ctx) override;
  // The fingerprints of the packages the last chain run looked up, mixed with
  // the model availability generation.
  std::uint64_t cacheSalt() const override;

  // One run of the chain on this node (it records the packages it looks up);
  // `result` must be fresh. kChainMade, kChainFailed or kChainCancelled.
  int runChain(runtime::EvalContext& ctx, const ChainArgs& args, hair_detail::ComposeResult& result);

 protected:
  std::string selfieModelPath;
  std::string fineEdgeModelPath;
  std::string mattingModelPath;
  vision::SamModelPaths samPaths;
};

struct ChainProbeResult {
  core::ImageBuffer hair;
  core::ImageBuffer faceSkin;
  core::ImageBuffer bodySkin;
  std::string selfieModelPath;  // the class model the run looked up, also on failure
};

// One classes-only run of the chain outside a graph. 0 made (the three masks
// moved into out), 1 failed, 2 cancelled (the masks of out untouched); the
// class-model path is copied in every case. Warnings go to ctx.
int runChainProbe(runtime::EvalContext& ctx, const core::ImageBuffer& image, std::int64_t computeUnits,
                  ChainProbeResult& out);

// The hair mask's post-processing: the margin filter's radius (|margin| ×
// scale, halves away from zero) and the soft edge's Gaussian (the shared
// sampled Gaussian with σ = feather × scale ÷ 2 and 2⌈3σ⌉ + 1 weights; empty
// when there is none).
int hairMarginRadius(double margin, float scale);
std::vector<float> hairFeatherKernel(double feather, float scale);

// Appends the points of the point text: entries cut at ";" and line feeds,
// each read by parsePointEntry.
void parsePointText(const std::string& text, std::vector<vision::SamPoint>& points);

}  // namespace velto::nodes::detail
