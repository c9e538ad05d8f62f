// velto.io.fileload, velto.io.filesave and velto.convert.fileprops: whole
// files carried through a graph as file values, never decoded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_data.h"
#include "core/image_buffer.h"
#include "core/input_file.h"
#include "core/messages.h"
#include "core/mime_type.h"
#include "core/paths.h"
#include "nodes/common/context_params.h"
#include "nodes/common/source_file.h"
#include "nodes/common/value_output.h"
#include "nodes/file/file_nodes.h"
#include "nodes/io/export_recipes.h"
#include "nodes/io/output_node_support.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"
#include "vision/video_duration.h"

namespace velto::nodes::detail {

namespace fs = std::filesystem;

namespace {

// Files up to this size are held in memory; larger ones stay on disk.
constexpr std::uint64_t kInMemoryLimit = 64u * 1024u * 1024u;
// Upper bound of the head that is read for type detection. A shorter file simply gives a shorter
// head, because the byte count is passed on with it.
constexpr std::size_t kMimeHeadBytes = 64;

std::string noPathMessage() { return core::localizedMessage("Kein Dateipfad gesetzt", "No file path set"); }
std::string noFileMessage() { return core::localizedMessage("Keine Datei am Eingang", "No file at the input"); }
std::string readFailedMessage(const std::string& path) {
  return core::localizedMessage("Datei konnte nicht gelesen werden: ", "Failed to read file: ") + path;
}

// The text of a string or file parameter, replaced by a text on input `index`
// (also an empty one).
std::string pathFrom(const runtime::EvalContext& ctx, int index) {
  // getString() gives null when the input holds no text, and the parameter then stays. A connected
  // empty text still replaces it, so a parameter "/a.wav" with "" on the input ends as "", which
  // requirePath() rejects.
  std::string path = stringParam(ctx, "file");
  if (const std::string* text = ctx.input(index).getString()) path = *text;
  return path;
}

// Loads in the order path, file kind, size, open, head, type, duration, content. A failing step
// sets the error and returns before the output is set, so a failed run delivers no partial value.
// Size alone decides whether the value holds the bytes or refers to the path.
class FileLoadNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const std::string path = pathFrom(ctx, 0);
    // Stored before the checks, so cacheSalt() refers to this path even when the evaluation fails
    // further down.
    lastPath_ = path;
    if (!requirePath(ctx, path)) return;
    std::error_code ec;
    // status() follows symbolic links, so a link to a regular file passes. For a missing file it
    // reports a type that is not regular, which is why ec needs no test of its own here.
    if (!fs::is_regular_file(fs::status(path, ec))) {
      ctx.setError(core::localizedMessage("Datei nicht gefunden oder keine reguläre Datei: ",
                                          "File not found or not a regular file: ") +
                   path);
      return;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    // On failure file_size() returns the largest uintmax_t. Without this test the value would pass
    // for a huge file and take the branch for files left on disk.
    if (ec) {
      ctx.setError(readFailedMessage(path));
      return;
    }
    // The head comes from the same checked open as the content: a path swapped
    // for a FIFO or device in between is refused, never waited on.
    core::InputFile file(path);
    if (!file.isOpen()) {
      ctx.setError(core::localizedMessage("Datei konnte nicht geöffnet werden: ", "Failed to open file: ") + path);
      return;
    }
    std::uint8_t head[kMimeHeadBytes] = {};
    // Only headSize bytes are valid. A 10-byte file gives 10, and the zeros behind them must not
    // count as content.
    const std::size_t headSize = file.read(head, sizeof(head));

    const std::string name = fs::path(path).filename().string();
    std::string mimeType = stringParam(ctx, "mimeType");
    // A type set by the user wins; detection runs only for an empty parameter and gets the file
    // name as well as the head.
    if (mimeType.empty()) mimeType = core::detectMimeType(head, headSize, name);

    std::optional<double> duration;
    // Goes by the final type, so the parameter also steers this step: a video file declared as
    // "application/octet-stream" is not probed and keeps an empty duration.
    if (mimeType.starts_with("audio/") || mimeType.starts_with("video/")) {
      duration = vision::videoDurationSeconds(path);
    }

    core::FileData value;
    // The limit is inclusive: a file of exactly 67108864 bytes is read into memory, one byte more
    // goes through fromPath(). The limit is handed to readAll() again because the size was taken
    // from the path before the file was opened.
    if (size <= kInMemoryLimit) {
      std::vector<std::uint8_t> bytes;
      if (!file.readAll(bytes, kInMemoryLimit)) {
        ctx.setError(readFailedMessage(path));
        return;
      }
      value = core::FileData::fromBytes(std::move(bytes), name, std::move(mimeType), duration);
    } else {
      std::string error;
      // mimeType is moved from here just as in the other branch, so neither it nor bytes may be
      // used after the value is built.
      std::optional<core::FileData> backed = core::FileData::fromPath(path, name, std::move(mimeType), duration, error);
      if (!backed) {
        ctx.setError(std::move(error));
        return;
      }
      value = std::move(*backed);
    }
    setTypedOutput(ctx, descriptor(), 0, std::move(value));
  }

  // The stamp of the file this evaluation reads, so a rewritten file changes
  // the result-cache key; the LUT bake key, asked without the run's values,
  // takes the file the previous evaluation read.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>& inputs) const override {
    // Index 0 is the path input that evaluate() reads too; the node declares no other input. If
    // evaluate() chose its path differently from this stamp, a changed file could be answered with
    // an old result.
    return sourceFileStamp(params, inputs, 0, -1);
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastPath_); }

 private:
  // Empty until the first evaluation, then the path of the latest one, whether it succeeded or
  // not.
  std::string lastPath_;
};

// Writes the file value on input 0 to a path from the parameter or input 1. The node has no
// outputs; its result is the file on disk, and failures are reported only as the node's error.
class FileSaveNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // Comes before the other checks, so a run without export neither reports a missing file or
    // path nor touches the disk.
    if (exportDisabled(ctx)) return;
    const core::FileData* file = heldInput<core::FileData>(ctx, 0);
    // An unconnected input and a value without a file count as the same case and give the same
    // message.
    if (file == nullptr || !file->present) {
      ctx.setError(noFileMessage());
      return;
    }
    std::string path = pathFrom(ctx, 1);
    if (!requirePath(ctx, path)) return;
    // Has to happen before the folder test: the filesystem library does not expand "~" and would
    // look for an entry of that literal name.
    path = core::expandTilde(path);
    std::error_code ec;
    // A path that does not exist is no folder either, so it is taken as the name of the target
    // file. With an existing folder "/out" and the value name "a/b.wav" the target becomes
    // "/out/b.wav".
    if (fs::is_directory(path, ec)) {
      // Only the value's last name component is used, so a name such as
      // "../x" cannot lead the file out of the chosen folder.
      const std::string leaf = lastPathComponent(file->name);
      // The leaf is empty for an empty name or one ending in "/". "." and ".." would name a folder
      // instead of a file inside the target.
      if (leaf.empty() || leaf == "." || leaf == "..") {
        ctx.setError(core::localizedMessage("Ziel ist ein Ordner und die Datei trägt keinen Namen: ",
                                            "Target is a folder and the file carries no name: ") +
                     path);
        return;
      }
      path = joinPathText(path, leaf);
    }
    std::string error;
    // The short circuit matters: nothing is written unless the output path could be prepared. Both
    // calls fill the same string, so the error shown is that of the step that failed.
    if (!core::prepareOutputPath(path, error) || !file->writeTo(path, error)) ctx.setError(std::move(error));
  }
};

// Reads only the fields stored in the value and never opens the file, so the results describe it
// as it was when the value was made.
class FilePropsNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::FileData* file = heldInput<core::FileData>(ctx, 0);
    if (file == nullptr || !file->present) {
      ctx.setError(noFileMessage());
      return;
    }
    // The indices 0 to 4 must follow the order of d.outputs in registerFilePropsNode(), since
    // setTypedOutput() gets the descriptor and a bare index.
    setTypedOutput(ctx, descriptor(), 0, file->mimeType);
    setTypedOutput(ctx, descriptor(), 1, file->name);
    // The scalar output carries a double, which is exact for sizes up to 2^53 bytes.
    setTypedOutput(ctx, descriptor(), 2, static_cast<double>(file->size));
    // An unknown duration becomes 0, which a real one could be as well; output 4 tells the two
    // apart.
    setTypedOutput(ctx, descriptor(), 3, file->durationSeconds.value_or(0.0));
    setTypedOutput(ctx, descriptor(), 4, file->durationSeconds.has_value());
  }
};

// The key "file" is the name under which pathFrom() and sourceFilePath() read the parameter, so it
// must match there. The filters are the file picker's choices; an empty list gives none.
runtime::ParamSpec fileParam(std::vector<std::string> filters) {
  return {.key = "file", .label = "Datei", .kind = runtime::ParamKind::File, .defaultValue = std::string(),
          .uiHint = "filepicker", .auxLabelsA = std::move(filters)};
}

bool registerFileLoadNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.io.fileload", "Datei laden (roh)", "IO",
      "Lädt eine beliebige Datei unverändert als Datei-Signal, etwa Audio, Video oder JSON. Der Inhalt wird nicht "
      "dekodiert, nur der Dateityp erkannt.");
  // As the sole input, the path has index 0, which evaluate() and cacheSaltFor() both rely on.
  d.inputs = {{"path", types.text.id, true}};
  d.outputs = {{"file", types.file.id, false}};
  d.params = {fileParam({"Audio (*.mp3 *.wav *.aif *.aiff *.flac *.ogg *.m4a *.aac)",
                         "Video (*.mp4 *.mov *.m4v *.webm *.mkv)", "JSON (*.json)", "Text (*.txt *.csv *.md *.xml)"}),
              {.key = "mimeType", .label = "MIME-Typ", .kind = runtime::ParamKind::String,
               .defaultValue = std::string()}};
  return registry.registerNode(d, runtime::makeNodeFactory<FileLoadNode>(d));
}

bool registerFileSaveNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.io.filesave", "Datei speichern (roh)", "IO",
      "Schreibt ein Datei-Signal Byte für Byte unverändert auf die Festplatte, etwa Audio, Video oder JSON aus einem "
      "externen Dienst. Schreibt nur beim Export.");
  d.version = {0, 2, 0};
  // Declares that the node acts outside the graph, here by writing a file.
  d.flags = runtime::NodeFlags::SideEffect;
  // The order fixes the indices in evaluate(): 0 is the file, 1 the path.
  d.inputs = {{"file", types.file.id, false}, {"path", types.text.id, true}};
  d.params = {fileParam({}),
              {.key = "enable", .label = "Aktiv", .kind = runtime::ParamKind::Bool, .defaultValue = true}};
  appendOutputRecipeParams(d.params, false);
  return registry.registerNode(d, runtime::makeNodeFactory<FileSaveNode>(d));
}

bool registerFilePropsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d =
      describeNode("velto.convert.fileprops", "Datei-Eigenschaften", "Convert",
                   "Gibt MIME-Typ, Namen, Größe und, falls bekannt, die Spieldauer eines Datei-Signals als Text und "
                   "Zahl aus.");
  d.inputs = {{"file", types.file.id, false}};
  // Saved in the order FilePropsNode writes them; moving an entry means changing the indices
  // there.
  d.outputs = {{"mimeType", types.text.id, false},
               {"name", types.text.id, false},
               {"sizeBytes", types.scalar.id, false},
               {"duration", types.scalar.id, false},
               {"hasDuration", types.boolean.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<FilePropsNode>(d));
}

}  // namespace

bool requirePath(runtime::EvalContext& ctx, const std::string& path) {
  if (!path.empty()) return true;
  ctx.setError(noPathMessage());
  return false;
}

bool sourceFilePath(runtime::EvalContext& ctx, int pathInput, int imageInput, std::string& path) {
  const runtime::ParamValue file = ctx.param("file");
  SourceFile chosen = chooseSourceFile(&file, &ctx.input(pathInput), &ctx.input(imageInput));
  // The path is handed over before the origin check, so the caller receives it on failure too.
  // Since that check comes first, its message wins over the one for an empty path.
  path = std::move(chosen.path);
  if (chosen.imageWithoutOrigin) {
    ctx.setError(noSourceOriginMessage());
    return false;
  }
  return requirePath(ctx, path);
}

std::string joinPathText(const std::string& left, const std::string& right) {
  // An empty left side must add no slash, or a relative name would become absolute: "" and "a"
  // give "a", not "/a". "/out/" and "a" give "/out/a".
  if (left.empty() || left.back() == '/') return left + right;
  return left + "/" + right;
}

std::string lastPathComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A path ending in "/" gives the empty text: "clips/a.wav" gives "a.wav", "clips/" gives "".
  // Callers that need a file name have to test for that.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string absoluteOriginPath(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(path), ec);
  return ec ? path : absolute.string();
}

bool registerFileDataNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = true;
  // The operator &= does not short-circuit, so the later nodes are still registered after one
  // fails; the result is true only when each call succeeded.
  ok &= registerFileLoadNode(registry, types);
  ok &= registerFileSaveNode(registry, types);
  ok &= registerFilePropsNode(registry, types);
  ok &= registerFileToTextNode(registry, types);
  ok &= registerTextToFileNode(registry, types);
  ok &= registerJsonFieldNode(registry, types);
  ok &= registerJsonFieldsNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
