#include "nodes/api/api_request.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "core/byte_order.h"
#include "core/color/srgb_row_transfer.h"
#include "core/dense_image.h"
#include "core/file_data.h"
#include "core/text_format.h"
#include "engine/area_downsample.h"
#include "nodes/io/patch_container.h"

namespace velto::nodes::detail {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string decimalText(long long value) {
  char buffer[24];
  auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool holdsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Row y of the image as interleaved RGBA into `out` (width x 4 samples):
// grey for one and two channels (the second as alpha), opaque alpha where the
// image has none. The row's own samples are read into the front of `out` and
// spread from the last pixel back, so none is overwritten before it is read.
void rgbaRow(core::ImageBuffer const& image, int y, float* out) {
  int const width = image.desc.width;
  int const channels = image.desc.channels;
  copyImageRow(image, y, out);
  if (channels == 4) return;
  for (int x = width - 1; x >= 0; --x) {
    float const* p = out + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
    float* o = out + static_cast<std::size_t>(x) * 4;
    float const first = p[0];
    float const second = channels >= 2 ? p[1] : 1.0f;
    float const third = channels >= 3 ? p[2] : first;
    switch (channels) {
      case 1: o[0] = o[1] = o[2] = first; o[3] = 1.0f; break;
      case 2: o[0] = o[1] = o[2] = first; o[3] = second; break;
      default: o[0] = first; o[1] = second; o[2] = third; o[3] = 1.0f; break;
    }
  }
}

// A sample in 0..1 quantised to `maxValue`, halves away from zero; NaN gives 0.
inline std::uint32_t quantise(float v, float maxValue) {
  if (!(v > 0.0f)) return 0;
  if (v > 1.0f) v = 1.0f;
  return static_cast<std::uint32_t>(v * maxValue + 0.5f);
}

inline float clampUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

void appendChunk(std::vector<std::uint8_t>& png, char const* type, std::uint8_t const* data, std::size_t size) {
  core::appendBigEndianU32(png, static_cast<std::uint32_t>(size));
  std::size_t const typeAt = png.size();
  png.insert(png.end(), type, type + 4);
  if (size > 0) png.insert(png.end(), data, data + size);
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most a uInt per call.
  std::size_t at = typeAt;
  while (at < png.size()) {
    std::size_t const n = std::min<std::size_t>(png.size() - at, 1u << 30);
    crc = crc32(crc, png.data() + at, static_cast<uInt>(n));
    at += n;
  }
  core::appendBigEndianU32(png, static_cast<std::uint32_t>(crc));
}

std::string base64Of(std::vector<std::uint8_t> const& bytes) { return encodeBase64(bytes.data(), bytes.size()); }

// In a multipart header a name or file name stands between double quotes; a
// quote or a line break in it would end the name or start a header of its own.
std::string quotedPartName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char const c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

bool containsBytes(std::vector<std::uint8_t> const& haystack, std::string const& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Tracks whether the template text copied so far ends inside a JSON string.
struct JsonStringState {
  bool inString = false;
  void scan(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      char const c = text[i];
      if (inString && c == '\\') {
        ++i;  // the escaped character is not interpreted
      } else if (c == '"') {
        inString = !inString;
      }
    }
  }
};

// Rows per band of the PNG encoder, rows per group a thread converts at a
// time, and the job items each band is offered as (more than the job system
// has threads, so every thread finds one).
constexpr std::size_t kPngBandRows = 64;
constexpr std::size_t kPngGroupRows = 4;
constexpr std::size_t kPngSlots = 64;

// A zlib stream at level 6 (as compress2 makes it) into a buffer of compressBound
// bytes, fed band by band; the last band finishes the stream.
class BandDeflater {
 public:
  BandDeflater(std::uint8_t* out, uLong capacity) : out_(out), capacity_(capacity) {
    ready_ = deflateInit(&stream_, 6) == Z_OK;
  }
  ~BandDeflater() {
    if (ready_) deflateEnd(&stream_);
  }
  BandDeflater(BandDeflater const&) = delete;
  BandDeflater& operator=(BandDeflater const&) = delete;

  bool ready() const { return ready_; }
  std::size_t size() const { return written_; }

  // Deflates `size` bytes; false when zlib fails or the output is full.
  bool add(std::uint8_t const* data, std::size_t size, bool last) {
    constexpr std::size_t kMost = std::numeric_limits<uInt>::max();
    std::size_t left = size;
    stream_.next_in = const_cast<Bytef*>(data);
    while (true) {
      if (stream_.avail_in == 0) {
        stream_.avail_in = static_cast<uInt>(std::min(left, kMost));
        left -= stream_.avail_in;
      }
      if (stream_.avail_out == 0) {
        stream_.next_out = out_ + written_;
        stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity_ - written_, kMost));
      }
      uInt const room = stream_.avail_out;
      int const status = deflate(&stream_, last && left == 0 ? Z_FINISH : Z_NO_FLUSH);
      written_ += room - stream_.avail_out;
      if (status == Z_STREAM_END) return true;
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
      if (!last && left == 0 && stream_.avail_in == 0) return true;
      if (status == Z_BUF_ERROR && stream_.avail_out != 0) return false;
      if (written_ == capacity_ && stream_.avail_out == 0) return false;
    }
  }

 private:
  z_stream stream_{};
  std::uint8_t* out_;
  std::size_t capacity_;
  std::size_t written_ = 0;
  bool ready_ = false;
};

}  // namespace

std::pair<int, int> apiSendSize(int width, int height, std::uint32_t maxEdge) {
  int const longer = std::max(width, height);
  if (maxEdge < 1 || longer <= static_cast<std::int64_t>(maxEdge)) return {width, height};
  double const factor = static_cast<double>(maxEdge) / static_cast<double>(longer);
  int const w = std::max(1, static_cast<int>(std::round(width * factor)));
  int const h = std::max(1, static_cast<int>(std::round(height * factor)));
  return {w, h};
}

std::vector<std::uint8_t> encodeApiPng(core::ComputeContext& ctx, core::ImageBuffer const& image, std::uint32_t maxEdge,
                                       bool sixteenBit) {
  int const width = image.desc.width;
  int const height = image.desc.height;
  // Plain variables, not a structured binding: the row lambda below captures them.
  auto const sendSize = apiSendSize(width, height, maxEdge);
  int const sendW = sendSize.first;
  int const sendH = sendSize.second;
  // Reduced: straight from the tiles' rows (as RGBA) into the reduced copy,
  // with no interleaved copy of the whole image. Sent as it is: each row is
  // read from the tiles where it is encoded.
  std::vector<float> reduced;
  if (sendW != width || sendH != height) {
    reduced = freshSampleVector(denseSampleCount(sendW, sendH, 4));
    std::size_t const reducedRow = static_cast<std::size_t>(sendW) * 4;
    nodes::detail::SourceRowReader const reader = [&image](int y, float* samples) { rgbaRow(image, y, samples); };
    nodes::detail::ResampledRowSink const sink = [&reduced, reducedRow](int y, float const* samples) {
      std::copy_n(samples, reducedRow, reduced.data() + static_cast<std::size_t>(y) * reducedRow);
    };
    core::ParallelForFn const loop = [&ctx](std::size_t count,
                                            std::function<void(std::size_t, std::size_t)> const& body) {
      ctx.parallelFor(count, body);
    };
    engine::areaDownsampleRows(loop, reader, width, height, sendW, sendH, 4, sink);
  }
  std::size_t const sampleBytes = sixteenBit ? 2 : 1;
  std::size_t const rowSamples = static_cast<std::size_t>(sendW) * 4;
  std::size_t const rowBytes = 1 + rowSamples * sampleBytes;
  auto const rows = static_cast<std::size_t>(sendH);
  // Bands of rows: the job system converts one band while the band before it
  // is deflated, into two buffers that take turns, so the deflate (one
  // thread) and the conversion overlap and no buffer of the whole image is
  // written. Deflate's output does not depend on how its input is handed in:
  // the stream is the one compress2 makes of all rows at once.
  std::size_t const bandRows = std::clamp<std::size_t>(rows, 1, kPngBandRows);
  std::size_t const bandBytes = rowBytes * bandRows;
  std::size_t const bands = (rows + bandRows - 1) / bandRows;
  // Every byte of a band is written before it is deflated: no zeroing first.
  std::unique_ptr<std::uint8_t[]> const buffers = std::make_unique_for_overwrite<std::uint8_t[]>(2 * bandBytes);
  auto bandAt = [&](std::size_t band) { return buffers.get() + (band % 2) * bandBytes; };
  auto bandSize = [&](std::size_t band) { return std::min(bandRows, rows - band * bandRows) * rowBytes; };
  // Row y into `out`, from the reduced copy or from the tiles.
  auto convertRows = [&](std::size_t first, std::size_t end, std::uint8_t* out) {
    std::vector<float> row;
    if (reduced.empty()) row.resize(rowSamples);
    std::vector<float> clamped(rowSamples);
    std::vector<float> encoded(rowSamples);
    for (std::size_t y = first; y < end; ++y) {
      float const* in = reduced.data() + y * rowSamples;
      if (reduced.empty()) {
        rgbaRow(image, static_cast<int>(y), row.data());
        in = row.data();
      }
      for (std::size_t i = 0; i < rowSamples; ++i) clamped[i] = clampUnit(in[i]);
      // Colour through the curve, alpha as it stands, for the whole row at once.
      encodeSrgbMirroredColourRow(clamped.data(), encoded.data(), static_cast<std::size_t>(sendW));
      *out++ = 0;  // filter type None
      for (std::size_t i = 0; i < rowSamples; ++i) {
        float const v = encoded[i];
        if (sixteenBit) {
          std::uint32_t const q = quantise(v, 65535.0f);
          *out++ = static_cast<std::uint8_t>(q >> 8);
          *out++ = static_cast<std::uint8_t>(q & 0xff);
        } else {
          *out++ = static_cast<std::uint8_t>(quantise(v, 255.0f));
        }
      }
    }
  };
  uLong const bound = compressBound(static_cast<uLong>(rowBytes * rows));
  std::unique_ptr<std::uint8_t[]> const compressed = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  BandDeflater deflater(compressed.get(), bound);
  if (!deflater.ready()) return {};
  bool deflated = true;
  for (std::size_t band = 0; band <= bands; ++band) {
    // Groups of rows of this band, taken by whichever thread is free; the
    // first thread in deflates the band before.
    std::size_t const first = band * bandRows;
    std::size_t const end = band < bands ? std::min(first + bandRows, rows) : first;
    std::size_t const groups = (end - first + kPngGroupRows - 1) / kPngGroupRows;
    std::atomic<bool> deflateTaken{band == 0};
    std::atomic<std::size_t> nextGroup{0};
    ctx.parallelFor(kPngSlots, [&](std::size_t, std::size_t) {
      if (!deflateTaken.exchange(true)) deflated = deflater.add(bandAt(band - 1), bandSize(band - 1), band == bands);
      for (std::size_t g = nextGroup.fetch_add(1); g < groups; g = nextGroup.fetch_add(1)) {
        std::size_t const from = first + g * kPngGroupRows;
        std::size_t const to = std::min(from + kPngGroupRows, end);
        convertRows(from, to, bandAt(band) + (from - first) * rowBytes);
      }
    });
    if (!deflated) return {};
  }
  if (bands == 0 && !deflater.add(nullptr, 0, true)) return {};
  std::size_t const compressedSize = deflater.size();

  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Signature, four chunks of 12 bytes around their data: one allocation.
  png.reserve(8 + 4 * 12 + 13 + 1 + compressedSize);
  std::vector<std::uint8_t> header;
  core::appendBigEndianU32(header, static_cast<std::uint32_t>(sendW));
  core::appendBigEndianU32(header, static_cast<std::uint32_t>(sendH));
  header.insert(header.end(), {static_cast<std::uint8_t>(sixteenBit ? 16 : 8), 6, 0, 0, 0});
  appendChunk(png, "IHDR", header.data(), header.size());
  std::uint8_t const intent = 0;
  appendChunk(png, "sRGB", &intent, 1);
  appendChunk(png, "IDAT", compressed.get(), compressedSize);
  appendChunk(png, "IEND", nullptr, 0);
  return png;
}

ApiInputValue makeApiInputValue(core::Value const& value, std::string const& name, std::string const& typeName,
                                ApiNodeSettings const& settings, runtime::EvalContext& ctx) {
  ApiInputValue out;
  out.typeName = typeName;
  if (auto const* text = value.getIf<std::string>()) {
    out.kind = ApiValueKind::text;
    out.text = *text;
  } else if (auto const* number = value.getIf<double>()) {
    out.kind = ApiValueKind::json;
    out.text = formatNumberText(*number);
  } else if (auto const* integer = value.getIf<long long>()) {
    out.kind = ApiValueKind::json;
    out.text = decimalText(*integer);
  } else if (auto const* flag = value.getIf<bool>()) {
    out.kind = ApiValueKind::json;
    out.text = *flag ? "true" : "false";
  } else if (auto const* image = value.getIf<core::ImageBuffer>()) {
    if (image->desc.width >= 1 && image->desc.height >= 1 && image->desc.channels >= 1 && image->desc.channels <= 4 &&
        imageHasTiles(*image)) {
      out.kind = ApiValueKind::file;
      out.bytes = encodeApiPng(ctx, *image, settings.sendMaxEdge, settings.sixteenBitImages);
      out.mimeType = "image/png";
      out.fileName = name + ".png";
    }
  } else if (auto const* file = value.getIf<core::FileData>()) {
    if (file->present) {
      std::string error;
      if (!file->readAll(out.bytes, error)) {
        ctx.addWarning(std::move(error));
        out.bytes.clear();
        return out;
      }
      out.kind = ApiValueKind::file;
      out.mimeType = file->mimeType.empty() ? "application/octet-stream" : file->mimeType;
      out.fileName = file->name.empty() ? "datei" : file->name;
      out.contentHash = file->hash;
    }
  }
  return out;
}

std::string formatNumberText(double value) {
  if (!std::isfinite(value)) return "0";
  // Six decimals of a number this large no longer fit the fixed form's
  // 64-bit range; its shortest exact form is valid JSON as well.
  if (std::fabs(value) * 1e6 >= 9.2e18) {
    char buffer[32];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
  }
  std::string text = formatFixedDecimals(value, 6);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char const c : text) {
    auto const b = static_cast<unsigned char>(c);
    bool const plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<RenderedValue> renderPlaceholderValue(std::string_view name, ApiNodeSettings const& settings,
                                                    std::vector<ApiInputValue> const& values, std::string const& key,
                                                    std::string const& jobId) {
  if (name == "key") return RenderedValue{key, false};
  if (name == "run") return RenderedValue{decimalText(settings.run), true};
  if (name == "job") return RenderedValue{jobId, false};
  for (std::size_t i = 0; i < settings.inputs.size(); ++i) {
    if (settings.inputs[i].first != name) continue;
    if (i >= values.size()) return RenderedValue{"null", true};
    ApiInputValue const& value = values[i];
    switch (value.kind) {
      case ApiValueKind::none: return RenderedValue{"null", true};
      case ApiValueKind::text: return RenderedValue{value.text, false};
      case ApiValueKind::json: return RenderedValue{value.text, true};
      case ApiValueKind::file: return RenderedValue{base64Of(value.bytes), false};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string expandPlaceholders(std::string_view text, PlaceholderPlace place, ApiNodeSettings const& settings,
                               std::vector<ApiInputValue> const& values, std::string const& key,
                               std::string const& jobId) {
  std::string out;
  JsonStringState state;
  std::size_t p = 0;
  auto copy = [&](std::string_view part) {
    out.append(part);
    if (place == PlaceholderPlace::jsonBody) state.scan(part);
  };
  while (true) {
    std::size_t const open = text.find("{{", p);
    if (open == std::string_view::npos) {
      copy(text.substr(p));
      return out;
    }
    std::size_t const close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      copy(text.substr(p));
      return out;
    }
    copy(text.substr(p, open - p));
    std::string_view const inner = text.substr(open + 2, close - open - 2);
    std::string_view name = inner;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::optional<RenderedValue> const rendered = renderPlaceholderValue(name, settings, values, key, jobId);
    if (!rendered) {
      copy(text.substr(open, close + 2 - open));
    } else {
      switch (place) {
        case PlaceholderPlace::url: out += percentEncode(rendered->text); break;
        case PlaceholderPlace::header:
        case PlaceholderPlace::formBody: out += rendered->text; break;
        case PlaceholderPlace::jsonBody:
          if (state.inString) {
            out += escapeJsonString(rendered->text);
          } else if (rendered->raw) {
            out += rendered->text;
          } else {
            out += '"';
            out += escapeJsonString(rendered->text);
            out += '"';
          }
          break;
      }
    }
    p = close + 2;
  }
}

bool hasHeaderNamed(HeaderList const& headers, std::string_view lowerName) {
  for (auto const& [name, value] : headers) {
    if (name.size() != lowerName.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == lowerName[i];
    }
    if (same) return true;
  }
  return false;
}

HeaderList parseApiHeaders(std::string_view headerTemplate, ApiNodeSettings const& settings,
                           std::vector<ApiInputValue> const& values, std::string const& key) {
  HeaderList headers;
  std::size_t start = 0;
  while (start <= headerTemplate.size()) {
    std::size_t end = headerTemplate.find('\n', start);
    if (end == std::string_view::npos) end = headerTemplate.size();
    // Each template line is expanded on its own, so an inserted line break
    // can never start a header of its own.
    std::string line = expandPlaceholders(headerTemplate.substr(start, end - start), PlaceholderPlace::header,
                                          settings, values, key);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::size_t const colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // A line of blanks before the colon would send a header without a name,
    // which servers refuse as malformed; it is dropped like a leading colon.
    if (name.empty()) continue;
    std::size_t valueStart = colon + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
    std::string value = line.substr(valueStart);
    if (value.empty() || holdsLineBreakOrNul(value) || holdsLineBreakOrNul(name)) continue;
    headers.emplace_back(std::move(name), std::move(value));
  }
  return headers;
}

std::string multipartBoundary(std::vector<ApiInputValue> const& values) {
  std::string boundary(kApiBoundaryStem);
  int n = 0;
  bool found = true;
  while (found) {
    found = false;
    for (ApiInputValue const& value : values) {
      if (containsBytes(value.bytes, boundary) || value.text.find(boundary) != std::string::npos) {
        boundary += std::to_string(n++);
        found = true;
        break;
      }
    }
  }
  return boundary;
}

std::string buildMultipartBody(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& values,
                               std::string const& key, std::string const& boundary) {
  std::string const crlf = "\r\n";
  std::string const delimiter = "--" + boundary + crlf;
  auto disposition = [](std::string_view name) {
    return "Content-Disposition: form-data; name=\"" + quotedPartName(name) + "\"";
  };
  std::string body;
  std::string const form = expandPlaceholders(settings.body, PlaceholderPlace::formBody, settings, values, key);
  std::size_t start = 0;
  while (start <= form.size()) {
    std::size_t end = form.find('\n', start);
    if (end == std::string::npos) end = form.size();
    std::string_view const line = std::string_view(form).substr(start, end - start);
    start = end + 1;
    std::size_t const eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    body += delimiter;
    body += disposition(line.substr(0, eq));
    body += crlf + crlf;
    body.append(line.substr(eq + 1));
    body += crlf;
  }
  for (std::size_t i = 0; i < settings.inputs.size() && i < values.size(); ++i) {
    ApiInputValue const& value = values[i];
    if (value.kind == ApiValueKind::none) continue;
    body += delimiter;
    body += disposition(settings.inputs[i].first);
    if (value.kind == ApiValueKind::file) {
      body += "; filename=\"" + quotedPartName(value.fileName) + "\"" + crlf + "Content-Type: " + value.mimeType;
      body += crlf + crlf;
      body.append(value.bytes.begin(), value.bytes.end());
    } else {
      body += crlf + crlf;
      body += value.text;
    }
    body += crlf;
  }
  body += "--" + boundary + "--" + crlf;
  return body;
}

HttpRequest buildApiRequest(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& values,
                            std::string const& key) {
  HttpRequest request;
  request.method = "GET";
  request.timeoutMs = 60000;
  request.url = expandPlaceholders(settings.url, PlaceholderPlace::url, settings, values, key);
  request.method = settings.method;
  request.headers = parseApiHeaders(settings.headers, settings, values, key);
  if (request.method == "GET") return request;
  if (settings.bodyMode == 0) {
    request.body = expandPlaceholders(settings.body, PlaceholderPlace::jsonBody, settings, values, key);
    if (!hasHeaderNamed(request.headers, "content-type")) request.headers.emplace_back("Content-Type", "application/json");
  } else if (settings.bodyMode == 1) {
    std::string const boundary = multipartBoundary(values);
    request.body = buildMultipartBody(settings, values, key, boundary);
    if (!hasHeaderNamed(request.headers, "content-type")) {
      request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    }
  }
  return request;
}

}  // namespace velto::nodes::detail
