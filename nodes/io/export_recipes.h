#pragma once

// Export recipes: the output nodes of a patch described as exports the panel
// can offer, the outputs list the panel shows, and the undo record with which
// a processing run points export nodes at files of its own choosing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/image_buffer.h"
#include "engine/graph.h"
#include "runtime/node_descriptor.h"
#include "runtime/param_value.h"

namespace velto::runtime {
class EvalContext;
}

namespace velto::nodes::detail {

// The node types that count as exports, and the mask output type the outputs
// list also describes.
inline constexpr std::string_view kFileOutputTypeId = "velto.io.fileoutput";
inline constexpr std::string_view kPsdOutputTypeId = "velto.io.psdoutput";
inline constexpr std::string_view kFileSaveTypeId = "velto.io.filesave";
inline constexpr std::string_view kHostMaskOutTypeId = "velto.io.hostmaskout";

// True for the three export node types.
bool isExportNodeType(std::string_view typeId) noexcept;

// What an export node read in a run at the parameters a connection feeds:
// its switch ("enable") and the file output's "format", each as the node
// took it (converted and kept within its options), and the text at its
// connected "path" input, the file it writes in a host's hands (read before
// the run, which points the node at a file of its own and leaves that input
// out); none where no connection fed it or the run gave no value there.
struct ExportRunReads {
  std::optional<bool> enabled;
  std::optional<std::int64_t> format;
  std::optional<std::string> path;
};
using ExportRunReadsById = std::unordered_map<std::uint64_t, ExportRunReads>;

// One export of a patch, read from the node's current parameter values and,
// where a connection feeds its switch or format, from what it read in a run.
struct ExportRecipe {
  std::uint64_t nodeId = 0;
  std::string typeId;
  std::string nameDe;  // "recipeName"
  std::string nameEn;  // "recipeNameEn"
  std::string namePattern;  // stored for the panel, never expanded here
  std::int64_t order = 0;
  bool enabled = true;  // false only when "enable" holds false
  std::int64_t longEdge = 0;  // 0: original size
  std::int64_t quality = 0;  // file output node only
  std::string formatLabel;  // German option label, "PSD", or empty
  std::string extension;  // with its dot, lower case, never empty
  std::string file;  // the node's "file" parameter
  // The file the extension rules read: the path a run read at the node's
  // connected "path" input, else `file`.
  std::string target;
  bool connected = false;  // something feeds input port 0
  // A connection feeds "enable": `enabled` is the value the node read in the
  // run given, else true (the run decides; nothing says it is off).
  bool enableConnected = false;
  // A connection feeds "format": the format fields follow the value the node
  // read in the run given, else the stored value.
  bool formatConnected = false;
};

// Appends "recipeName", "recipeNameEn", "namePattern" and "recipeOrder", then
// "longEdge" when withLongEdge is true (the file output node).
void appendOutputRecipeParams(std::vector<runtime::ParamSpec>& params, bool withLongEdge);

// The recipes of every export node in the graph, stably sorted by order;
// `reads`, when given, holds what the export nodes read in a run.
std::vector<ExportRecipe> collectExportRecipes(const engine::Graph& graph, const ExportRunReadsById* reads = nullptr);

// The extension of the file the C API points a recipe at for a run: the
// recipe's own, but where a connection feeds the format the one format 0
// (from the name of `target`) gives, since the node takes the format from the
// name of the file it writes when the run reads 0 there.
std::string runFileExtension(const ExportRecipe& recipe);

// The outputs list {"exports":[...],"masks":[...]} as compact JSON with sorted
// keys; `language` "en" gives English display names, anything else German.
// An export whose switch or format a connection feeds carries the member
// "enableConnected" or "formatConnected" (true), and `reads` (what the last
// run read) decides those fields as for collectExportRecipes. Bytes that are
// not valid UTF-8 in names and paths come out as U+FFFD.
std::string buildOutputsJson(const engine::Graph& graph, std::string_view language,
                             const ExportRunReadsById* reads = nullptr);

// Points export nodes at other files for one run. Every change is recorded,
// and the destructor puts the graph back as it was. Must be destroyed before
// the graph; not copyable.
class ExportRedirect {
 public:
  struct SavedParam {
    std::uint64_t nodeId = 0;
    std::string key;
    runtime::ParamValue previous;
  };

  explicit ExportRedirect(engine::Graph& graph) noexcept : graph_(&graph) {}
  ~ExportRedirect();
  ExportRedirect(const ExportRedirect&) = delete;
  ExportRedirect& operator=(const ExportRedirect&) = delete;

  // Disconnects the node's "path" inputs and sets its "file" parameter to
  // `path`. `graph` is the bound graph, where the node's type is looked up.
  // False, with nothing changed, for a node that is not an export node; false
  // as well when the parameter could not be set (removed connections stay
  // recorded and come back with the destructor).
  bool redirect(const engine::Graph& graph, std::uint64_t nodeId, const std::string& path);

  const std::vector<SavedParam>& savedParams() const noexcept { return savedParams_; }
  const std::vector<engine::Connection>& removedConnections() const noexcept { return removedConnections_; }

 private:
  engine::Graph* graph_;
  std::vector<SavedParam> savedParams_;
  std::vector<engine::Connection> removedConnections_;
};

// A new image with `desc` (origin path and placement kept) but the given size,
// tiles from the context's pool, filled from interleaved samples (desc's
// channel count per pixel, rows of `width` pixels, top row first) tile by tile
// on the context's parallelFor. Each written tile's hash is reset.
core::ImageBuffer buildImageFromFlat(runtime::EvalContext& ctx, const core::ImageDesc& desc, int width, int height,
                                     const std::vector<float>& pixels);

// The image's samples interleaved row by row (width x height x channels),
// copied in row bands on the context's parallelFor.
std::vector<float> imageToFlat(runtime::EvalContext& ctx, const core::ImageBuffer& image);

// An area-averaged copy of `src` whose longer side is `longEdge` (portrait:
// height; landscape and square: width), tiles from the context's pool.
// Nothing when longEdge < 1, the image has no size, or it is not larger.
std::optional<core::ImageBuffer> downscaleToLongEdge(runtime::EvalContext& ctx, const core::ImageBuffer& src,
                                                     std::int64_t longEdge);

}  // namespace velto::nodes::detail
