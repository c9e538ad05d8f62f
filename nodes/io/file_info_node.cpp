// velto.io.fileinfo: size, format (by its first bytes) and modification time
// of a file, without decoding it. The file comes from the connected image's
// origin, the text input or the file parameter, in that order.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/image_buffer.h"
#include "core/input_file.h"
#include "core/messages.h"
#include "core/paths.h"
#include "nodes/common/source_file.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr int kPathInput = 0;
constexpr int kImageInput = 1;
constexpr std::size_t kHeadBytes = 32;

bool startsWith(const std::uint8_t* head, std::size_t n, std::string_view magic) {
  return n >= magic.size() && std::memcmp(head, magic.data(), magic.size()) == 0;
}

// The format a file's first bytes (n of them) name; "Unbekannt" otherwise.
const char* formatFromMagic(const std::uint8_t* head, std::size_t n) {
  if (startsWith(head, n, "\x89PNG\r\n\x1a\n")) return "PNG";
  if (startsWith(head, n, "BM")) return "BMP";
  if (startsWith(head, n, "\xFF\xD8")) return "JPEG";
  if (startsWith(head, n, "#?RADIANCE")) return "HDR";
  if (startsWith(head, n, std::string_view("II*\0", 4)) || startsWith(head, n, std::string_view("MM\0*", 4))) {
    return "TIFF";
  }
  if (n >= 16) {
    const std::uint8_t type = head[2];
    const bool knownType =
        type == 0 || type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11 || type == 32;
    const unsigned width = head[12] | (unsigned{head[13]} << 8);
    const unsigned height = head[14] | (unsigned{head[15]} << 8);
    if (knownType && width != 0 && height != 0) return "TGA";
  }
  return "Unbekannt";
}

// YYYY-MM-DD HH:MM:SS in local time, or empty when the time cannot be read.
std::string modificationText(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_time_type written = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  const auto systemTime = std::chrono::file_clock::to_sys(written);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(systemTime);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char buffer[32];
  const int length = std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (length <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(std::min<int>(length, sizeof(buffer) - 1)));
}

class FileInfoNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const runtime::ParamValue fileParam = ctx.param("file");
    SourceFile chosen = chooseSourceFile(&fileParam, &ctx.input(kPathInput), &ctx.input(kImageInput));
    const std::string path = std::move(chosen.path);
    lastPath_ = path;
    if (chosen.imageWithoutOrigin) {
      ctx.setError(noSourceOriginMessage());
      return;
    }
    if (path.empty()) {
      ctx.setError(core::localizedMessage("Kein Dateipfad gesetzt", "No file path set"));
      return;
    }

    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
      ctx.setError(core::localizedMessage("Datei konnte nicht gelesen werden: ", "Failed to read file: ") + path +
                   " (" + ec.message() + ")");
      return;
    }
    const std::string modified = modificationText(path);
    core::InputFile file(path);
    if (!file.isOpen()) {
      ctx.setError(core::localizedMessage("Datei konnte nicht geöffnet werden: ", "Failed to open file: ") + path);
      return;
    }
    std::uint8_t head[kHeadBytes] = {};
    const std::size_t n = file.read(head, kHeadBytes);

    const auto& outputs = descriptor().outputs;
    const auto type = [&](int index) { return ctx.types().findById(outputs[static_cast<std::size_t>(index)].type); };
    const double bytes = static_cast<double>(size);
    ctx.setOutput(0, core::makeValue<double>(type(0), bytes));
    ctx.setOutput(1, core::makeValue<double>(type(1), bytes / 1000000.0));
    ctx.setOutput(2, core::makeValue<std::string>(type(2), formatFromMagic(head, n)));
    ctx.setOutput(3, core::makeValue<std::string>(type(3), modified));
  }

  // The stamp of the file this evaluation reads, however its path arrives, so
  // rewriting it on disk changes the result-cache key; the LUT bake key,
  // asked without the run's values, takes the file the previous one used.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>& inputs) const override {
    return sourceFileStamp(params, inputs, kPathInput, kImageInput);
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastPath_); }

 private:
  std::string lastPath_;
};

}  // namespace

bool registerFileInfoNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.io.fileinfo";
  d.displayName = "Dateiinfo";
  d.category = "IO";
  d.description =
      "Liefert Datei-Metadaten: Größe, an den Magic Bytes erkanntes Format und Änderungsdatum. Liest keine Bilddaten; "
      "dafür ist Datei laden da. Auch für die Herkunftsdatei eines geladenen Bildes.";
  d.version = {0, 1, 0};
  d.inputs = {{"path", types.text.id, true}, {"image", types.image.id, true}};
  d.outputs = {{"sizeBytes", types.scalar.id, false},
               {"sizeMegabytes", types.scalar.id, false},
               {"format", types.text.id, false},
               {"modified", types.text.id, false}};
  runtime::ParamSpec file;
  file.key = "file";
  file.label = "Datei";
  file.kind = runtime::ParamKind::File;
  file.defaultValue = std::string();
  file.uiHint = "filepicker";
  file.auxLabelsA = {"Bilder (*.png *.jpg *.jpeg *.bmp *.hdr *.tif *.tiff *.tga)"};
  d.params = {file};
  return registry.registerNode(d, runtime::makeNodeFactory<FileInfoNode>(d));
}

}  // namespace velto::nodes::detail
