// velto.filter.filmgrain: simulated analogue film grain. The seeded grain field
// (clumps of the grain size, softened relative to it) is laid over the picture,
// weighted by tone and mixed between monochrome and per-channel grain; a preset
// replaces size, softness, colour grain and weighting by a film stock's.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/film/grain_field.h"
#include "nodes/film/grain_presets.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Lays a seeded noise field over an image. evaluate reads the parameters, lets a chosen preset
// override four of them, then generates the field, softens it and applies it to the source in a
// new output image. If the source, the field, the softened field or the output image is not
// available, it returns without setting an output. The key constants are shared by evaluate and
// registerFilmGrainNode, which keeps lookup and declaration in step.
constexpr std::string_view kStrength = "strength";
constexpr std::string_view kGrainSize = "grainSize";
constexpr std::string_view kSoftness = "softness";
constexpr std::string_view kColorGrain = "colorGrain";
constexpr std::string_view kWeighting = "weighting";
constexpr std::string_view kSeed = "seed";
constexpr std::string_view kPreset = "preset";

class FilmGrainNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double strength = std::get<double>(ctx.param(kStrength));
    // Written as a negated comparison so that NaN also takes this path. The input value is
    // forwarded as it is, before a field or an output image is allocated. Presets do not carry a
    // strength, so 0 switches the grain off under every preset.
    if (!(strength > 0.0)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    double grainSize = std::get<double>(ctx.param(kGrainSize));
    double softness = std::get<double>(ctx.param(kSoftness));
    double colorGrain = std::get<double>(ctx.param(kColorGrain));
    long long weighting = std::get<long long>(ctx.param(kWeighting));
    const long long seed = std::get<long long>(ctx.param(kSeed));
    const long long preset = std::get<long long>(ctx.param(kPreset));
    // The engine keeps the enum within its options; 0 is the custom setting.
    if (preset >= 1 && preset <= static_cast<long long>(kGrainPresets.size())) {
      // Option 0 has no table entry, hence the shift by one: preset 1 reads entry 0. Strength and
      // seed keep their own parameter values.
      const GrainPreset& p = kGrainPresets[static_cast<std::size_t>(preset - 1)];
      grainSize = p.grainSize;
      softness = p.softness;
      colorGrain = p.colorGrain;
      weighting = p.weighting;
    }

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int grainChannels = colourChannelCount(src->desc.channels);
    // Scaling by the render scale keeps the grain in proportion to the picture: size 1.5 at scale
    // 0.5 becomes 0.75. The scaled size feeds the field, the softening and the amount alike, so
    // use it rather than grainSize below this line.
    const double size = grainSize * static_cast<double>(ctx.renderScale());
    // The field copies the source's description and differs only in its channel count.
    core::ImageDesc fieldDesc = src->desc;
    fieldDesc.channels = grainChannels;
    std::optional<core::ImageBuffer> field = generateGrainField(ctx, descriptor(), fieldDesc, grainChannels, seed, size);
    if (!field) return;
    // Declared outside the call because the returned pointer may refer to storage other than
    // field; scratch has to live until applyGrain has read the grain.
    core::ImageBuffer scratch;
    const core::ImageBuffer* grain =
        blurGrainField(grainSoftening(softness * size * 0.75), ctx, descriptor(), *field, scratch);
    if (!grain) return;
    // The pointer comparison matters: when grain still points at field, resetting it would leave
    // applyGrain reading a destroyed image. Otherwise the field is released before the output
    // image is allocated, which lowers peak memory.
    if (grain != &*field) field.reset();  // the blurred copy replaces it

    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    GrainApplication application;
    // Takes the scaled size, not the parameter, so the amount matches the field that was actually
    // generated.
    application.amount = grainAmount(size);
    application.weighting = weighting;
    application.colorGrain = static_cast<float>(colorGrain);
    application.strength = static_cast<float>(strength);
    applyGrain(ctx, *src, *grain, *out, application);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerFilmGrainNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.filmgrain";
  d.displayName = "Filmkorn";
  d.category = "Filter";
  d.description =
      "Legt simuliertes analoges Filmkorn über das Bild: klumpig statt hartes Pixelrauschen, tonwertabhängig wie bei "
      "echtem Negativfilm. Vorlagen bilden die Kornsignatur bekannter Filme nach.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The default values are written as doubles or long longs to match the types evaluate extracts
  // with std::get, which throws on a different alternative. Preset labels after the first have to
  // follow the order of kGrainPresets, because evaluate turns the option index into a table index.
  d.params = {
      {.key = std::string(kStrength), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 0.25,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
      {.key = std::string(kGrainSize), .label = "Korngröße", .kind = runtime::ParamKind::Float, .defaultValue = 1.5,
       .min = 0.5, .max = 8.0, .uiHint = "slider"},
      {.key = std::string(kSoftness), .label = "Weichheit", .kind = runtime::ParamKind::Float, .defaultValue = 0.4,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
      {.key = std::string(kColorGrain), .label = "Farbkorn", .kind = runtime::ParamKind::Float, .defaultValue = 0.2,
       .min = 0.0, .max = 1.0, .uiHint = "slider"},
      {.key = std::string(kWeighting), .label = "Gewichtung", .kind = runtime::ParamKind::Enum, .defaultValue = 1LL,
       .enumLabels = {"Gleichmäßig", "Mitteltöne betont", "Tiefen betont", "Lichter betont"}},
      {.key = std::string(kSeed), .label = "Startwert", .kind = runtime::ParamKind::Int, .defaultValue = 0LL,
       .min = 0LL, .max = 9999LL, .uiHint = "spinbox"},
      {.key = std::string(kPreset), .label = "Vorlage (angelehnt an)", .kind = runtime::ParamKind::Enum,
       .defaultValue = 0LL,
       .enumLabels = {"Benutzerdefiniert", "Kodak Tri-X 400", "Ilford HP5 Plus", "Ilford Pan F Plus 50",
                      "Kodak Portra 400", "Kodak Gold 200", "Fuji Velvia 50", "Kodachrome 64", "Ektachrome E100",
                      "CineStill 800T"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FilmGrainNode>(d));
}

}  // namespace velto::nodes::detail
