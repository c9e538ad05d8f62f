#include "nodes/api/api_outputs.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file_data.h"
#include "core/fresh_vector.h"
#include "core/messages.h"
#include "core/mime_type.h"
#include "engine/area_downsample.h"
#include "nodes/api/api_request.h"
#include "nodes/file/file_nodes.h"
#include "nodes/file/json_path.h"
#include "nodes/io/image_decode.h"

namespace velto::nodes::detail {
namespace {

using json = nlohmann::json;

bool hasNul(std::vector<std::uint8_t> const& bytes) {
  return std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end();
}

bool startsWith(std::string const& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

int base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Writes inline bytes to a new file of its own (unique name, owner-only) for
// the decoder, which reads from a path; removed again by the destructor.
class ScratchImageFile {
 public:
  explicit ScratchImageFile(std::vector<std::uint8_t> const& bytes) {
    std::error_code ec;
    std::filesystem::path const dir = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (dir / "velto-api-XXXXXX").string();
    int const fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return;
    path_ = pattern;
    std::size_t written = 0;
    bool ok = true;
    while (written < bytes.size()) {
      ssize_t const n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0) {
        ok = false;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      ::unlink(path_.c_str());
      path_.clear();
    }
  }
  ~ScratchImageFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ScratchImageFile(ScratchImageFile const&) = delete;
  ScratchImageFile& operator=(ScratchImageFile const&) = delete;
  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

struct FileSource {
  std::vector<std::uint8_t> const* bytes = nullptr;
  std::string mimeType;
  std::string path;
};

core::Value emptyImage(runtime::EvalContext& ctx, core::TypeRef type) {
  core::ImageDesc desc;
  desc.width = 1;
  desc.height = 1;
  desc.channels = 4;
  return core::makeValue(type, core::ImageBuffer(desc, ctx.bufferPool()));
}

core::Value imageOutput(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor, core::TypeRef type,
                        FileSource const& source) {
  if (source.bytes == nullptr) return emptyImage(ctx, type);
  std::optional<ScratchImageFile> scratch;
  std::string path = source.path;
  if (path.empty()) {
    scratch.emplace(*source.bytes);
    path = scratch->path();
  }
  std::string error;
  std::optional<DecodedImage> decoded = decodeImageFileToLinear(path, error, &ctx, DecodeOptions{});
  scratch.reset();
  if (!decoded) {
    ctx.addWarning(core::localizedMessage("Bild in der Antwort nicht lesbar: " + error,
                                          "Image in the response is not readable: " + error));
    return emptyImage(ctx, type);
  }
  if (decoded->width < 1 || decoded->height < 1) return emptyImage(ctx, type);
  int width = decoded->width;
  int height = decoded->height;
  const float* pixels = decoded->pixels.data();
  core::UninitVector<float> reduced;
  float const scale = ctx.renderScale();
  if (scale < 0.999f) {
    int const w = std::max(1, static_cast<int>(std::lround(width * static_cast<double>(scale))));
    int const h = std::max(1, static_cast<int>(std::lround(height * static_cast<double>(scale))));
    reduced = engine::areaDownsample<core::UninitVector<float>>(ctx, decoded->pixels, width, height, w, h, 4);
    pixels = reduced.data();
    width = w;
    height = h;
  }
  std::optional<core::ImageBuffer> image = rgbaPixelsToImage(ctx, descriptor, pixels, width, height, {});
  if (!image) return emptyImage(ctx, type);
  return core::makeValue(type, std::move(*image));
}

core::Value fileOutput(core::TypeRef type, std::string const& name, FileSource const& source) {
  if (source.bytes == nullptr) return core::makeValue(type, core::FileData{});
  std::vector<std::uint8_t> const& bytes = *source.bytes;
  std::string mime = core::detectMimeType(bytes.data(), std::min<std::size_t>(bytes.size(), 64), "");
  if (mime.empty() || mime == "application/octet-stream") {
    mime = source.mimeType.empty() ? "application/octet-stream" : source.mimeType;
  }
  return core::makeValue(type, core::FileData::fromBytes(bytes, name, std::move(mime)));
}

double numberOfField(json const* field) {
  if (field == nullptr) return 0.0;
  if (field->is_string()) return leadingNumberOf(field->get_ref<std::string const&>());
  if (field->is_number()) return field->get<double>();
  if (field->is_boolean()) return field->get<bool>() ? 1.0 : 0.0;
  return 0.0;
}

bool flagOfField(json const* field) {
  if (field == nullptr || field->is_null()) return false;
  if (field->is_boolean()) return field->get<bool>();
  if (field->is_number()) return field->get<double>() != 0.0;
  if (field->is_string()) return !field->get_ref<std::string const&>().empty();
  return true;  // objects and arrays
}

}  // namespace

std::string apiJsonText(json const& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

double leadingNumberOf(std::string const& text) {
  static locale_t const cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr)) return 0.0;
  char* end = nullptr;
  double const value = strtod_l(text.c_str(), &end, cLocale);
  return end == text.c_str() ? 0.0 : value;
}

long long roundToInteger(double value) {
  if (std::isnan(value)) return 0;
  double const rounded = std::round(value);
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
  return static_cast<long long>(rounded);
}

std::optional<std::vector<std::uint8_t>> decodeBase64(char const* text, std::size_t length) {
  std::vector<std::uint8_t> out;
  out.reserve(length / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int pending = 0;
  for (std::size_t i = 0; i < length; ++i) {
    auto const c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    int const digit = base64Digit(c);
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> pending) & 0xff));
    }
  }
  return out;
}

ApiFileRef substituteValuePlaceholder(json const& value, std::string const& downloadUrlTemplate) {
  ApiFileRef ref;
  if (!value.is_string()) return ref;
  std::string const& s = value.get_ref<std::string const&>();
  if (startsWith(s, "data:")) {
    std::size_t const comma = s.find(',');
    if (comma == std::string::npos) return ref;
    std::optional<std::vector<std::uint8_t>> bytes = decodeBase64(s.data() + comma + 1, s.size() - comma - 1);
    if (!bytes) return ref;
    ref.kind = ApiFileRefKind::inlineBytes;
    ref.bytes = std::move(*bytes);
    std::size_t const semicolon = s.find(';');
    std::size_t const typeEnd = std::min(semicolon, comma);
    ref.mimeType = s.substr(5, typeEnd - 5);
    return ref;
  }
  if (startsWith(s, "http://") || startsWith(s, "https://")) {
    ref.kind = ApiFileRefKind::url;
    ref.url = s;
    return ref;
  }
  if (!downloadUrlTemplate.empty()) {
    ref.kind = ApiFileRefKind::url;
    ref.fromTemplate = true;
    std::string const encoded = percentEncode(s);
    std::string const marker = "{{value}}";
    std::size_t p = 0;
    while (true) {
      std::size_t const at = downloadUrlTemplate.find(marker, p);
      if (at == std::string::npos) {
        ref.url.append(downloadUrlTemplate, p, std::string::npos);
        break;
      }
      ref.url.append(downloadUrlTemplate, p, at - p);
      ref.url += encoded;
      p = at + marker.size();
    }
    return ref;
  }
  std::optional<std::vector<std::uint8_t>> bytes = decodeBase64(s.data(), s.size());
  if (bytes && !bytes->empty()) {
    ref.kind = ApiFileRefKind::inlineBytes;
    ref.bytes = std::move(*bytes);
  }
  return ref;
}

std::string apiResponseText(ApiResult const& result) {
  if (result.body.empty()) return {};
  if (!hasNul(result.body)) {
    std::size_t const n = std::min(result.body.size(), kApiResponseTextLimit);
    return std::string(result.body.begin(), result.body.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return "(" + std::to_string(result.body.size()) + " Bytes, " +
         (result.contentType.empty() ? std::string("binär") : result.contentType) + ")";
}

void readApiOutputs(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor,
                    ApiNodeSettings const& settings, ApiResult const& result, bool outdated) {
  if (outdated) {
    ctx.addWarning(core::localizedMessage("Ergebnis ist veraltet: Die Eingänge haben sich seit dem letzten Ausführen geändert",
                                          "Result is outdated: the inputs changed since the last run"));
  }
  if (!result.ok && !result.error.empty() &&
      result.error != core::localizedMessage("Noch nicht ausgeführt", "Not run yet")) {
    ctx.addWarning(std::string(result.error));
  }
  core::TypeRegistry& types = ctx.types();
  ctx.setOutput(0, core::makeValue(types.findByName("boolean"), result.ok));
  ctx.setOutput(1, core::makeValue(types.findByName("text"), result.error));
  ctx.setOutput(2, core::makeValue(types.findByName("text"), apiResponseText(result)));

  json document;
  json const* root = nullptr;
  if (result.ok && !result.body.empty()) {
    std::string_view const text(reinterpret_cast<char const*>(result.body.data()), result.body.size());
    if (parseJsonDocument(text, document)) root = result.resultRoot.empty() ? &document : findJsonField(document, result.resultRoot);
  }

  std::string missing;
  for (std::size_t i = 0; i < settings.outputs.size(); ++i) {
    auto const& [name, typeName] = settings.outputs[i];
    core::TypeRef const type = types.findByName(typeName);
    bool const wholeResponse = result.ok && name == "body";
    json const* field = root != nullptr && name != "body" ? findJsonDottedField(*root, name) : nullptr;
    if (result.ok && name != "body" && field == nullptr) {
      if (!missing.empty()) missing += ", ";
      missing += name;
    }
    core::Value value;
    if (typeName == "text") {
      std::string text;
      if (wholeResponse) {
        if (!hasNul(result.body)) text.assign(result.body.begin(), result.body.end());
      } else if (field != nullptr) {
        text = apiJsonText(*field);
      }
      value = core::makeValue(type, std::move(text));
    } else if (typeName == "scalar" || typeName == "integer") {
      double number = 0.0;
      if (wholeResponse) {
        number = leadingNumberOf(std::string(result.body.begin(), result.body.end()));
      } else {
        number = numberOfField(field);
      }
      value = typeName == "scalar" ? core::makeValue(type, number) : core::makeValue(type, roundToInteger(number));
    } else if (typeName == "boolean") {
      value = core::makeValue(type, !wholeResponse && flagOfField(field));
    } else if (typeName == "file" || typeName == "image") {
      FileSource source;
      ApiFileRef ref;
      if (wholeResponse) {
        source.bytes = &result.body;
        source.mimeType = result.contentType;
        source.path = result.bodyPath;
      } else if (field != nullptr) {
        ref = substituteValuePlaceholder(*field, result.downloadUrl);
        if (ref.kind == ApiFileRefKind::inlineBytes) {
          source.bytes = &ref.bytes;
          source.mimeType = ref.mimeType;
        } else if (ref.kind == ApiFileRefKind::url) {
          auto const it = result.downloads.find(ref.url);
          if (it != result.downloads.end()) {
            source.bytes = &it->second.bytes;
            source.mimeType = it->second.mimeType;
            source.path = it->second.path;
          } else {
            ctx.addWarning(core::localizedMessage("Ausgang „" + name + "“ ist neu: erneut ausführen, um das Bild zu laden",
                                                  "Output “" + name + "” is new: run again to download it"));
          }
        }
      }
      value = typeName == "image" ? imageOutput(ctx, descriptor, type, source) : fileOutput(type, name, source);
    } else {
      value = core::makeValue(type, std::string());
    }
    ctx.setOutput(static_cast<int>(3 + i), std::move(value));
    if (ctx.isCancelled()) return;
  }
  if (!missing.empty()) {
    ctx.addWarning(core::localizedMessage("Feld nicht in der Antwort: " + missing, "Field not in the response: " + missing));
  }
}

}  // namespace velto::nodes::detail
