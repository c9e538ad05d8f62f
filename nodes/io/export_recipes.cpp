/*
 * Describes the export and mask nodes of a graph as recipes and JSON, points export nodes at
 * another file for a limited time, and scales images for export. collectExportRecipes merges each
 * node's stored parameters with the values a run read through connections, then sorts the result;
 * buildOutputsJson adds the masks and serializes both lists. ExportRedirect records what it
 * changes in the graph and undoes it in its destructor, so its lifetime must span the run that
 * needs the other path. The image helpers convert between tiles and one dense float array, which
 * is the form the downsampling works on.
 */
#include "nodes/io/export_recipes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "core/paths.h"
#include "engine/area_downsample.h"
#include "nodes/io/output_format.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

namespace {

using runtime::ParamKind;
using runtime::ParamSpec;
using runtime::ParamValue;

// A parameter's current value; the double 0.0 for a node or key the graph
// does not know, as for every other reader of node parameters.
ParamValue paramOf(const engine::Graph& graph, std::uint64_t node, std::string_view key) {
  std::optional<ParamValue> value = graph.param(node, key);
  return value ? std::move(*value) : ParamValue{0.0};
}

// A missing key or a parameter of another kind gives an empty string, since paramOf's 0.0 is not a
// string either.
std::string stringParam(const engine::Graph& graph, std::uint64_t node, std::string_view key) {
  const ParamValue value = paramOf(graph, node, key);
  const std::string* text = std::get_if<std::string>(&value);
  return text ? *text : std::string{};
}

// Accepts only a stored long long. An unknown key arrives from paramOf as a double and so yields
// the fallback; doubles are not converted.
std::int64_t intParam(const engine::Graph& graph, std::uint64_t node, std::string_view key, std::int64_t fallback) {
  const ParamValue value = paramOf(graph, node, key);
  const long long* number = std::get_if<long long>(&value);
  return number ? *number : fallback;
}

const ParamSpec* findParamSpec(const runtime::NodeDescriptor& descriptor, std::string_view key) {
  for (const ParamSpec& p : descriptor.params) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

bool inputZeroConnected(const std::vector<engine::Connection>& connections, std::uint64_t node) {
  return std::any_of(connections.begin(), connections.end(),
                     [&](const engine::Connection& c) { return c.dstNode == node && c.dstPort == 0; });
}

// Whether a connection feeds parameter `key` (counted after the inputs).
bool paramConnected(const std::vector<engine::Connection>& connections, const runtime::NodeDescriptor& descriptor,
                    std::uint64_t node, std::string_view key) {
  for (std::size_t k = 0; k < descriptor.params.size(); ++k) {
    if (descriptor.params[k].key != key) continue;
    // Ports number the inputs first, then the parameters in descriptor order. On a node with two
    // inputs, the third parameter (k = 2) is port 4.
    const std::size_t port = descriptor.inputs.size() + k;
    return std::any_of(connections.begin(), connections.end(),
                       [&](const engine::Connection& c) { return c.dstNode == node && c.dstPort == port; });
  }
  return false;
}

// The extension of a path by the filesystem rule (from the last dot of the
// last component; none for a component without a dot or with only a leading
// one), lower-cased.
std::string lowerExtension(const std::string& file) {
  // "Photo.JPG" gives ".jpg"; ".hidden" gives an empty string.
  return core::lowerAscii(std::filesystem::path(file).extension().string());
}

// Formats count from 1 while the array starts at 0, so format 7 reads index 6, ".tif". Several
// formats share an extension. The range check must come before the array access.
std::string extensionOfFormat(std::int64_t format) {
  static constexpr const char* kExtensions[] = {".png", ".jpg", ".bmp", ".tga", ".hdr", ".tif",
                                                ".tif", ".tif", ".exr", ".webp", ".webp"};
  if (format < 1 || format > 11) return ".png";
  return kExtensions[format - 1];
}

// The extension format 0 gives: the file name's own when the writer knows
// it, else none (the caller's fallback).
std::string extensionFromFileName(const std::string& file) {
  return outputFormatFromExtension(file) ? lowerExtension(file) : std::string();
}

// Needs recipe.nodeId and recipe.target to be filled in already. An extension left empty here is
// replaced by the caller.
void fillFileOutputFields(const engine::Graph& graph, const runtime::NodeDescriptor& descriptor,
                          std::optional<std::int64_t> readFormat, ExportRecipe& recipe) {
  recipe.quality = intParam(graph, recipe.nodeId, "quality", 90);
  // A format read by a run takes precedence over the stored parameter. Zero or less means that the
  // file name decides.
  const std::int64_t format = readFormat.value_or(intParam(graph, recipe.nodeId, "format", 0));
  if (format <= 0) {
    recipe.extension = extensionFromFileName(recipe.target);
    return;
  }
  // The labels include an entry for format 0, so they are indexed by the format itself, unlike the
  // extensions. The cast is sound because format is positive here.
  if (const ParamSpec* spec = findParamSpec(descriptor, "format");
      spec && static_cast<std::uint64_t>(format) < spec->enumLabels.size()) {
    recipe.formatLabel = spec->enumLabels[static_cast<std::size_t>(format)];
  }
  recipe.extension = extensionOfFormat(format);
}

// Target 0 and any unknown number both give "layerMask".
std::string maskTargetName(std::int64_t target) {
  switch (target) {
    case 1: return "adjustmentLayer";
    case 2: return "group";
    case 3: return "selection";
    case 4: return "channel";
    case 5: return "onlyMasks";
    default: return "layerMask";
  }
}

// The values of one mask node, collected before they are written to its JSON entry.
struct MaskOutputInfo {
  std::uint64_t nodeId = 0;
  std::string nameDe;
  std::string nameEn;
  std::int64_t target = 0;
  bool invert = false;
  bool connected = false;
};

std::string maskDisplayName(const MaskOutputInfo& mask, bool english) {
  if (english) {
    if (!mask.nameEn.empty()) return mask.nameEn;
    // An unnamed mask, or one still called "Maske", is shown as "Mask" in English. Any other
    // German name is kept, as it says more than the generic word.
    if (mask.nameDe.empty() || mask.nameDe == "Maske") return "Mask";
  }
  if (!mask.nameDe.empty()) return mask.nameDe;
  if (!mask.nameEn.empty()) return mask.nameEn;
  return english ? "Mask" : "Maske";
}

// Tries the name in the wanted language, then the other one, then the stem of the stored file, and
// last a number such as "Export 3". It uses recipe.file rather than target, so a path read by a
// run does not change the name.
std::string exportDisplayName(const ExportRecipe& recipe, bool english, std::size_t position) {
  if (english && !recipe.nameEn.empty()) return recipe.nameEn;
  if (!recipe.nameDe.empty()) return recipe.nameDe;
  if (!recipe.nameEn.empty()) return recipe.nameEn;
  std::string stem = std::filesystem::path(recipe.file).stem().string();
  if (!stem.empty()) return stem;
  return "Export " + std::to_string(position);
}

}  // namespace

bool isExportNodeType(std::string_view typeId) noexcept {
  return typeId == kFileOutputTypeId || typeId == kPsdOutputTypeId || typeId == kFileSaveTypeId;
}

// Appends at the end on purpose of the port numbering: paramConnected derives ports from the
// parameter index, so inserting earlier would shift the ports of the parameters behind.
void appendOutputRecipeParams(std::vector<ParamSpec>& params, bool withLongEdge) {
  const std::string group = "Rezept";
  params.push_back({.key = "recipeName", .label = "Rezeptname", .kind = ParamKind::String,
                    .defaultValue = std::string{}, .auxTextB = group});
  params.push_back({.key = "recipeNameEn", .label = "Rezeptname (Englisch)", .kind = ParamKind::String,
                    .defaultValue = std::string{}, .auxTextB = group});
  params.push_back({.key = "namePattern", .label = "Namensmuster", .kind = ParamKind::String,
                    .defaultValue = std::string{"{document}"}, .auxTextB = group});
  params.push_back({.key = "recipeOrder", .label = "Reihenfolge", .kind = ParamKind::Int,
                    .defaultValue = 0LL, .min = ParamValue{0LL}, .max = ParamValue{999LL}, .uiHint = "spinbox",
                    .auxTextB = group});
  if (withLongEdge) {
    // The 0 for the original size matches downscaleToLongEdge, which returns no image for anything
    // below 1.
    params.push_back({.key = "longEdge", .label = "Lange Kante (px, 0 = Original)", .kind = ParamKind::Int,
                      .defaultValue = 0LL, .min = ParamValue{0LL}, .max = ParamValue{65535LL},
                      .uiHint = "spinbox", .auxTextB = group});
  }
}

// reads holds what a run got through connections, by node id. With a null pointer, or for a node
// without an entry, the stored parameters are used.
std::vector<ExportRecipe> collectExportRecipes(const engine::Graph& graph, const ExportRunReadsById* reads) {
  std::vector<ExportRecipe> recipes;
  const std::vector<engine::Connection> connections = graph.connections();
  for (const std::uint64_t id : graph.nodeIds()) {
    const runtime::NodeDescriptor* descriptor = graph.nodeDescriptor(id);
    if (!descriptor || !isExportNodeType(descriptor->typeId)) continue;

    ExportRecipe recipe;
    recipe.nodeId = id;
    recipe.typeId = descriptor->typeId;
    recipe.nameDe = stringParam(graph, id, "recipeName");
    recipe.nameEn = stringParam(graph, id, "recipeNameEn");
    // A node type without this parameter gets the default pattern. If the parameter exists but is
    // empty, the pattern stays empty.
    recipe.namePattern =
        findParamSpec(*descriptor, "namePattern") ? stringParam(graph, id, "namePattern") : "{document}";
    recipe.order = intParam(graph, id, "recipeOrder", 0);
    recipe.longEdge = intParam(graph, id, "longEdge", 0);
    recipe.file = stringParam(graph, id, "file");
    recipe.connected = inputZeroConnected(connections, id);
    recipe.enableConnected = paramConnected(connections, *descriptor, id, "enable");
    recipe.formatConnected = paramConnected(connections, *descriptor, id, "format");
    ExportRunReads read;
    if (reads != nullptr) {
      if (const auto found = reads->find(id); found != reads->end()) read = found->second;
    }
    // target is the path in effect, while file keeps the stored parameter. The extension is
    // derived from target, so this must be set before the type-specific part below.
    recipe.target = read.path.value_or(recipe.file);
    if (recipe.enableConnected) {
      // While no run has read the connected value, the node counts as enabled.
      recipe.enabled = read.enabled.value_or(true);
    } else {
      // Only a stored false disables the node. For a missing key paramOf returns a double, the
      // bool lookup fails and the export stays enabled.
      const ParamValue enable = paramOf(graph, id, "enable");
      const bool* enableFlag = std::get_if<bool>(&enable);
      recipe.enabled = !(enableFlag && !*enableFlag);
    }

    if (recipe.typeId == kFileOutputTypeId) {
      // A read format counts only while the port is connected; otherwise a value left from an
      // earlier run would override the stored parameter.
      fillFileOutputFields(graph, *descriptor, recipe.formatConnected ? read.format : std::nullopt, recipe);
    } else if (recipe.typeId == kPsdOutputTypeId) {
      recipe.formatLabel = "PSD";
      recipe.extension = ".psd";
    } else {
      recipe.extension = lowerExtension(recipe.target);
      if (recipe.extension.empty()) recipe.extension = ".bin";
    }
    // Catches format 0 with a file name whose extension the writer does not know.
    if (recipe.extension.empty()) recipe.extension = ".png";
    recipes.push_back(std::move(recipe));
  }
  // The stable sort keeps nodes of equal order in the sequence of nodeIds(). Nodes 5, 7 and 9 with
  // orders 2, 0 and 0 become 7, 9, 5.
  std::stable_sort(recipes.begin(), recipes.end(),
                   [](const ExportRecipe& a, const ExportRecipe& b) { return a.order < b.order; });
  return recipes;
}

std::string runFileExtension(const ExportRecipe& recipe) {
  // With a connected format, recipe.extension may rest on an earlier read or on the stored
  // parameter, so it is not used. The name of the target decides instead, with ".png" as the
  // fallback.
  if (recipe.typeId != kFileOutputTypeId || !recipe.formatConnected) return recipe.extension;
  const std::string fromName = extensionFromFileName(recipe.target);
  return fromName.empty() ? ".png" : fromName;
}

std::string buildOutputsJson(const engine::Graph& graph, std::string_view language,
                             const ExportRunReadsById* reads) {
  // Any language other than exactly "en" gets the German names.
  const bool english = language == "en";
  const std::vector<engine::Connection> connections = graph.connections();

  nlohmann::json masks = nlohmann::json::array();
  for (const std::uint64_t id : graph.nodeIds()) {
    const runtime::NodeDescriptor* descriptor = graph.nodeDescriptor(id);
    if (!descriptor || descriptor->typeId != kHostMaskOutTypeId) continue;
    MaskOutputInfo mask;
    mask.nodeId = id;
    mask.nameDe = stringParam(graph, id, "name");
    mask.nameEn = stringParam(graph, id, "nameEn");
    mask.target = intParam(graph, id, "target", 0);
    const ParamValue invert = paramOf(graph, id, "invert");
    const bool* invertFlag = std::get_if<bool>(&invert);
    // Unlike "enable", a missing value counts as false here.
    mask.invert = invertFlag && *invertFlag;
    mask.connected = inputZeroConnected(connections, id);

    nlohmann::json entry;
    entry["nodeId"] = mask.nodeId;
    entry["name"] = maskDisplayName(mask, english);
    entry["nameDe"] = mask.nameDe;
    entry["nameEn"] = mask.nameEn;
    entry["target"] = maskTargetName(mask.target);
    entry["targetIndex"] = mask.target;
    entry["invert"] = mask.invert;
    entry["connected"] = mask.connected;
    masks.push_back(std::move(entry));
  }

  nlohmann::json exports = nlohmann::json::array();
  std::size_t position = 0;
  for (const ExportRecipe& recipe : collectExportRecipes(graph, reads)) {
    // Counts from 1 in sorted order and includes disabled recipes, so the number in a generated
    // "Export n" follows the place in the list.
    ++position;
    nlohmann::json entry;
    entry["nodeId"] = recipe.nodeId;
    entry["typeId"] = recipe.typeId;
    entry["name"] = exportDisplayName(recipe, english, position);
    entry["nameDe"] = recipe.nameDe;
    entry["nameEn"] = recipe.nameEn;
    entry["enabled"] = recipe.enabled;
    entry["order"] = recipe.order;
    entry["pattern"] = recipe.namePattern;
    entry["extension"] = recipe.extension;
    entry["format"] = recipe.formatLabel;
    entry["quality"] = recipe.quality;
    entry["longEdge"] = recipe.longEdge;
    entry["connected"] = recipe.connected;
    // Present only where a connection decides, so a host sees that the run
    // does (and what it read, after one).
    if (recipe.enableConnected) entry["enableConnected"] = true;
    if (recipe.formatConnected) entry["formatConnected"] = true;
    exports.push_back(std::move(entry));
  }

  nlohmann::json outputs = nlohmann::json::object();
  outputs["masks"] = std::move(masks);
  outputs["exports"] = std::move(exports);
  // Names and paths come from patch files and may hold any bytes; invalid
  // UTF-8 is replaced rather than failing the whole list.
  return outputs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Nodes are looked up in graph but changed through graph_, so both must refer to the same graph. A
// false result can come after connections were removed; the destructor still restores those.
bool ExportRedirect::redirect(const engine::Graph& graph, std::uint64_t nodeId, const std::string& path) {
  const runtime::NodeDescriptor* descriptor = graph.nodeDescriptor(nodeId);
  if (!descriptor || !isExportNodeType(descriptor->typeId)) return false;

  // A connected "path" input can supply the target in place of the "file" parameter, so it is
  // unplugged before the new path is set. The ports are collected first because the descriptor may
  // not be used once the graph changes.
  std::vector<std::uint32_t> pathPorts;
  for (std::size_t k = 0; k < descriptor->inputs.size(); ++k) {
    if (descriptor->inputs[k].name == "path") pathPorts.push_back(static_cast<std::uint32_t>(k));
  }
  // The descriptor pointer may change while connections are taken out.
  descriptor = nullptr;
  for (const std::uint32_t port : pathPorts) {
    for (const engine::Connection& c : graph_->connections()) {
      if (c.dstNode != nodeId || c.dstPort != port) continue;
      // Recorded only when the graph really removed it, so the destructor does not add connections
      // that were never taken out.
      if (graph_->disconnect(c)) removedConnections_.push_back(c);
    }
  }

  // The old value has to be fetched before setParam overwrites it, and is saved only once the
  // change succeeded.
  ParamValue previous = paramOf(*graph_, nodeId, "file");
  if (!graph_->setParam(nodeId, "file", ParamValue{path})) return false;
  savedParams_.push_back({nodeId, "file", std::move(previous)});
  return true;
}

ExportRedirect::~ExportRedirect() {
  try {
    // Undone in reverse so that repeated redirects of one node end at the first value: after a to
    // b and b to c, it goes back to b and then to a.
    for (auto it = savedParams_.rbegin(); it != savedParams_.rend(); ++it) {
      graph_->setParam(it->nodeId, it->key, it->previous);
    }
    for (const engine::Connection& c : removedConnections_) graph_->connect(c);
  } catch (...) {
    // Restoring runs from destructors during unwinding; a failed allocation
    // leaves the rest of the graph as the run left it.
  }
  savedParams_.clear();
  removedConnections_.clear();
}

// Expects pixels as a dense array of width * height * channels floats. All other description
// fields come from desc.
core::ImageBuffer buildImageFromFlat(runtime::EvalContext& ctx, const core::ImageDesc& desc, int width, int height,
                                     const std::vector<float>& pixels) {
  core::ImageDesc sized = desc;
  sized.width = width;
  sized.height = height;
  core::ImageBuffer image(sized, ctx.bufferPool());
  image.desc = sized;  // the constructor resets the origin path and placement
  // Negative dimensions are clamped to 0, since converting them to size_t would give huge numbers.
  const std::size_t needed = static_cast<std::size_t>(std::max(width, 0)) *
                             static_cast<std::size_t>(std::max(height, 0)) *
                             static_cast<std::size_t>(std::max(sized.channels, 0));
  // With too few pixels the image is returned without copying, as the copy would read past the end
  // of the array.
  if (image.tiles.empty() || pixels.size() < needed) return image;
  const CopyDenseToTiles body{image.tilesAcross(), &image, width, sized.channels, pixels.data()};
  ctx.parallelFor(image.tiles.size(), body);
  return image;
}

std::vector<float> imageToFlat(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  const int height = image.desc.height;
  // The samples start at zero, so an image without tiles gives a zero-filled array of full size
  // rather than an empty one.
  std::vector<float> flat(denseSampleCount(image.desc.width, height, image.desc.channels));
  if (flat.empty() || !imageHasTiles(image)) return flat;
  // The work is split by rows: each task passes its own row range, so tasks fill separate parts of
  // flat without locking.
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    copyTilesToDense(image, flat.data(), static_cast<int>(begin), static_cast<int>(end));
  });
  return flat;
}

// An empty result means there is nothing to scale: no limit is set, the image is already small
// enough or it has no pixels. Images are never enlarged.
std::optional<core::ImageBuffer> downscaleToLongEdge(runtime::EvalContext& ctx, const core::ImageBuffer& src,
                                                     std::int64_t longEdge) {
  const int w = src.desc.width;
  const int h = src.desc.height;
  if (longEdge < 1 || w < 1 || h < 1 || longEdge >= std::max(w, h) || !imageHasTiles(src)) return std::nullopt;
  const double edge = static_cast<double>(longEdge);
  // Only the shorter side is computed: it stays below longEdge, so it fits.
  const bool portrait = w < h;
  // 6000 x 4000 with long edge 1500 gives 1500 * 4000 / 6000 = 1000. A 10000 x 10 strip at 100
  // would round to 0, so the result is held at 1 or more. Starting with the double edge keeps the
  // product out of int arithmetic.
  const int shortSide =
      std::max(1, static_cast<int>(std::round(portrait ? edge * w / h : edge * h / w)));
  const int targetW = portrait ? shortSide : static_cast<int>(longEdge);
  const int targetH = portrait ? static_cast<int>(longEdge) : shortSide;

  const std::vector<float> flat = imageToFlat(ctx, src);
  const std::vector<float> reduced = engine::areaDownsample(ctx, flat, w, h, targetW, targetH, src.desc.channels);
  // Passing src.desc carries the remaining properties of the source over; only width and height
  // are replaced.
  return buildImageFromFlat(ctx, src.desc, targetW, targetH, reduced);
}

}  // namespace velto::nodes::detail
