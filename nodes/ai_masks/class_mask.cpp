// velto.ai.classmask: a mask of the pixels whose semantic class belongs to a
// chosen group (sky, person, water, …) or to a typed list of class names and
// numbers, with the covered share, whether a selected class was seen, and a
// text listing the classes present with their shares.
#include "nodes/ai_masks/class_mask.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/segmentation_model.h"

namespace velto::nodes::detail {

const std::array<const char*, 201> kSegmentationLabels = {
    "--", "person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat", "traffic light",
    "fire hydrant", "--", "stop sign", "parking meter", "bench", "bird", "cat", "dog", "horse", "sheep", "cow",
    "elephant", "bear", "zebra", "giraffe", "--", "backpack", "umbrella", "--", "--", "handbag", "tie", "suitcase",
    "frisbee", "skis", "snowboard", "sports ball", "kite", "baseball bat", "baseball glove", "skateboard",
    "surfboard", "tennis racket", "bottle", "--", "wine glass", "cup", "fork", "knife", "spoon", "bowl", "banana",
    "apple", "sandwich", "orange", "broccoli", "carrot", "hot dog", "pizza", "donut", "cake", "chair", "couch",
    "potted plant", "bed", "--", "dining table", "--", "--", "toilet", "--", "tv", "laptop", "mouse", "remote",
    "keyboard", "cell phone", "microwave", "oven", "toaster", "sink", "refrigerator", "--", "book", "clock", "vase",
    "scissors", "teddy bear", "hair drier", "toothbrush", "--", "banner", "blanket", "--", "bridge", "--", "--",
    "--", "--", "cardboard", "--", "--", "--", "--", "--", "--", "counter", "--", "curtain", "--", "--", "door",
    "--", "--", "--", "--", "--", "floor (wood)", "flower", "--", "--", "fruit", "--", "--", "gravel", "--", "--",
    "house", "--", "light", "--", "--", "mirror", "--", "--", "--", "--", "net", "--", "--", "pillow", "--", "--",
    "platform", "playingfield", "--", "railroad", "river", "road", "--", "roof", "--", "--", "sand", "sea", "shelf",
    "--", "--", "snow", "--", "stairs", "--", "--", "--", "--", "tent", "--", "towel", "--", "--", "wall (brick)",
    "--", "--", "--", "wall (stone)", "wall (tile)", "wall (wood)", "water (other)", "--", "window (blind)",
    "window (other)", "--", "--", "tree", "fence", "ceiling", "sky (other)", "cabinet", "table", "floor (other)",
    "pavement", "mountain", "grass", "dirt", "paper", "food (other)", "building (other)", "rock", "wall (other)",
    "rug"
};

namespace {

constexpr const char* kClassPackage = "DETRResnet50SemanticSegmentationF16.mlpackage";
constexpr int kLastClassOption = 19;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

class ClassMaskNode final : public runtime::INode {
 public:
  using INode::INode;

  std::uint64_t cacheSalt() const override { return aiNodeSalt(packageFingerprint(modelPath)); }

  void evaluate(runtime::EvalContext& ctx) override {
    const long long classKind = paramInt(ctx, "classKind");
    const std::string customClasses = paramString(ctx, "customClasses");
    const double edgeRefine = paramDouble(ctx, "edgeRefine");
    const double margin = paramDouble(ctx, "margin");
    const double feather = paramDouble(ctx, "feather");
    const bool invert = paramBool(ctx, "invert");
    const long long units = paramInt(ctx, "computeUnits");
    const float scale = ctx.renderScale();

    const core::ImageBuffer& image = visionInputImage(ctx);
    const core::ImageDesc desc = greyImageDesc(std::max(image.desc.width, 0), std::max(image.desc.height, 0));
    modelPath = vision::findModelPackage(kClassPackage).path;

    float edge = static_cast<float>(edgeRefine);
    if (!(edge > 0.0f)) edge = 0.0f;
    float featherPx = static_cast<float>(feather);
    if (!(featherPx > 0.0f)) featherPx = 0.0f;
    ClassMaskOutputArgs args;
    args.description = &desc;
    args.invert = invert;
    args.edgeRadius = std::max(roundedPixels(static_cast<double>(edge * scale), 4096), 0);
    args.margin = static_cast<float>(margin);
    args.feather = featherPx * scale;
    args.image = &image;

    if (modelPath.empty()) {
      ctx.addWarning(core::modelMissingMessage("Klassenmaske", "Class Mask", "Gebe eine schwarze Maske aus.",
                                               "Outputs a black mask."));
      writeClassMaskOutputs(ctx, descriptor(), args);
      return;
    }
    vision::SegmentationResult result = vision::runSegmentationModel(modelPath, image, computeUnitsA(units));
    if (!result.ok) {
      ctx.addWarning(core::localizedMessage(
          "Klassenmaske: CoreML-Vorhersage fehlgeschlagen (" + result.error + ") -- gebe eine schwarze Maske aus.",
          "Class Mask: CoreML prediction failed (" + result.error + ") -- outputting a black mask."));
      writeClassMaskOutputs(ctx, descriptor(), args);
      return;
    }
    if (result.prepareSeconds > 0.0) {
      ctx.addWarning(modelPreparedMessage("Klassenmaske: Modell wurde vorbereitet (einmalig, ",
                                          "Class Mask: model prepared (one time, ", result.prepareSeconds));
    }
    const long long k = std::clamp(classKind, 0LL, static_cast<long long>(kLastClassOption));
    std::set<int> selected;
    if (k < kLastClassOption) {
      const std::vector<int>& ids = classMaskOptions()[static_cast<std::size_t>(k)].classIds;
      selected.insert(ids.begin(), ids.end());
    } else {
      selected = parseCustomClasses(customClasses);
    }
    std::vector<float> selection(result.classIds.size(), 0.0f);
    bool found = false;
    // One pass over the map; the set is small, so a table of the 201 ids
    // answers membership.
    std::array<bool, 201> member{};
    for (int id : selected) {
      if (id >= 0 && id <= 200) member[static_cast<std::size_t>(id)] = true;
    }
    for (std::size_t i = 0; i < result.classIds.size(); ++i) {
      const std::int32_t id = result.classIds[i];
      if (id >= 0 && id <= 200 && member[static_cast<std::size_t>(id)]) {
        selection[i] = 1.0f;
        found = true;
      }
    }
    args.classesText = classSummaryText(result.classIds);
    args.found = found;
    if (!result.classIds.empty() &&
        result.classIds.size() >= static_cast<std::size_t>(std::max(result.width, 0)) *
                                       static_cast<std::size_t>(std::max(result.height, 0))) {
      args.selection = &selection;
      args.sourceWidth = result.width;
      args.sourceHeight = result.height;
    }
    writeClassMaskOutputs(ctx, descriptor(), args);
  }

 private:
  std::string modelPath;
};

}  // namespace

const std::vector<SemanticClassOption>& classMaskOptions() {
  static const std::vector<SemanticClassOption> options{
      {"Himmel", "Sky", {187}},
      {"Person", "Person", {1}},
      {"Wasser/Meer/Fluss", "Water/Sea/River", {148, 155, 178}},
      {"Gras", "Grass", {193}},
      {"Baum/Pflanzen", "Tree/Plants", {184, 119, 64}},
      {"Straße/Weg", "Road/Path", {149, 191}},
      {"Gebäude/Haus/Wand", "Building/House/Wall", {128, 197, 171, 175, 176, 177, 199, 151}},
      {"Berg/Fels", "Mountain/Rock", {192, 198}},
      {"Sand", "Sand", {154}},
      {"Schnee", "Snow", {159}},
      {"Auto", "Car", {3}},
      {"Fahrrad", "Bicycle", {2}},
      {"Hund", "Dog", {18}},
      {"Katze", "Cat", {17}},
      {"Vogel", "Bird", {16}},
      {"Pferd", "Horse", {19}},
      {"Boot", "Boat", {9}},
      {"Tisch/Möbel", "Table/Furniture", {67, 62, 63, 65}},
      {"Essen", "Food", {52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 196}},
      {"Benutzerdefinierte Klassen (Text)", "Custom Classes (Text)", {}},
  };
  return options;
}

std::set<int> parseCustomClasses(std::string_view text) {
  std::set<int> ids;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isBlank(piece.back())) piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      unsigned long long value = 0;
      const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // A number too long to read is above 200 as well.
      if (ec == std::errc() && ptr == piece.data() + piece.size() && value <= 200) {
        ids.insert(static_cast<int>(value));
      }
      continue;
    }
    std::string lowered(piece);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (int id = 0; id <= 200; ++id) {
      const std::string_view label = kSegmentationLabels[static_cast<std::size_t>(id)];
      if (label != "--" && label.find(lowered) != std::string_view::npos) ids.insert(id);
    }
  }
  return ids;
}

std::string classSummaryText(const std::vector<std::int32_t>& classIds) {
  if (classIds.empty()) return {};
  std::array<std::size_t, 201> counts{};
  for (std::int32_t id : classIds) {
    if (id >= 0 && id <= 200) ++counts[static_cast<std::size_t>(id)];
  }
  std::vector<std::pair<double, int>> kept;
  const auto total = static_cast<double>(classIds.size());
  for (int id = 0; id <= 200; ++id) {
    const std::size_t count = counts[static_cast<std::size_t>(id)];
    if (count == 0 || std::string_view(kSegmentationLabels[static_cast<std::size_t>(id)]) == "--") continue;
    const double share = static_cast<double>(count) / total;
    if (share >= 0.01) kept.emplace_back(share, id);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string text;
  for (const auto& [share, id] : kept) {
    if (!text.empty()) text += '\n';
    text += kSegmentationLabels[static_cast<std::size_t>(id)];
    text += ": ";
    char buffer[32];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, share, std::chars_format::fixed, 2);
    text.append(buffer, ec == std::errc() ? ptr : buffer);
  }
  return text;
}

bool registerClassMaskNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.classmask", "Klassenmaske",
      "Segmentiert das Bild lokal nach semantischen Klassen (Himmel, Person, Wasser und weitere) in eine Maske. "
      "Kantenverfeinerung, Rand, „Weiche Kante (px)“ und Invertieren sind einstellbar. Das Modell muss einmalig "
      "geladen werden.",
      2);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"mask", types.image.id, false},
               {"coverage", types.scalar.id, false},
               {"found", types.boolean.id, false},
               {"classes", types.text.id, false}};
  std::vector<std::string> labels;
  for (const SemanticClassOption& option : classMaskOptions()) labels.emplace_back(option.nameDe);
  d.params = {
      visionEnumParam("classKind", "Klasse", 0, std::move(labels)),
      visionStringParam("customClasses", "Benutzerdefinierte Klassen", ""),
      visionFloatParam("edgeRefine", "Kantenverfeinerung (px)", 0.0, 0.0, 64.0, "slider"),
      visionFloatParam("margin", "Rand (px)", 0.0, -200.0, 200.0, "slider", "Nachbearbeitung", "px"),
      visionFloatParam("feather", "Weiche Kante (px)", 0.0, 0.0, 500.0, "slider", "Nachbearbeitung", "px"),
      visionBoolParam("invert", "Invertieren", false, "Nachbearbeitung"),
      computeUnitsParam(),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ClassMaskNode>(d));
}

}  // namespace velto::nodes::detail
