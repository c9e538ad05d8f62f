// Camera Raw look profiles: the table as offsets from the identity, packed,
// zlib-compressed and written in an 85-character alphabet inside an attribute
// of a small XMP document. The reader searches the document as plain text.
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "core/messages.h"
#include "core/text_format.h"
#include "core/xml_text.h"
#include "nodes/lut/lut_formats.h"

namespace velto::core {

namespace {

// A character's position is its digit value, from '0' = 0 to '#' = 84, so reordering breaks
// existing profiles. None of the characters is a double quote, '&' or '<', so encoded text can
// stand in an attribute unescaped.
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?`'|()[]{}@%$#";
// Limits the writer only; the reader takes tables of up to 129 points.
constexpr int kLookMaxPoints = 32;
// The four 32-bit header words that come before the entries.
constexpr std::uint32_t kMinTableBytes = 16;
// Caps the allocation made from the length stored in a file. The largest grid accepted, 129
// points, needs 12,880,150 bytes for header and entries.
constexpr std::uint32_t kMaxTableBytes = 64u * 1024 * 1024;

void appendU32Le(LutBytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t readU32Le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The identity's value at grid index i of an n-point axis, quantised.
std::uint32_t gridQuantum(std::size_t i, std::size_t n) {
  // Writer and reader must both take the identity from here: the writer subtracts this value and
  // the reader adds it back, so any rounding in it cancels. Needs n of at least 2.
  return quantizeUnit(static_cast<float>(i) / static_cast<float>(n - 1), 65535.0);
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The value goes in unescaped, so callers pass only text without quotes or markup. No line end is
// added, which lets the last attribute be followed directly by '>'.
void attributeLine(std::string& out, std::string_view name, std::string_view value) {
  out += "   ";
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

void appendEscapedText(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

int digitOf(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Four bytes form a little-endian number written as five digits, lowest digit first. A tail of k
// bytes takes k + 1 digits: the single byte 255 is 0 + 3 * 85 and becomes "03".
std::string encodeLookBase85(const LutBytes& bytes) {
  std::string text;
  text.reserve(bytes.size() / 4 * 5 + 5);
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    const std::size_t k = std::min<std::size_t>(4, bytes.size() - at);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < k; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
    for (std::size_t i = 0; i <= k; ++i) {
      text += kAlphabet[value % 85];
      value /= 85;
    }
  }
  return text;
}

// Reverses encodeLookBase85. Any character outside the alphabet, white space included, fails the
// whole text; empty text gives an empty result, not a failure.
std::optional<LutBytes> decodeLookBase85(std::string_view text) {
  LutBytes bytes;
  bytes.reserve(text.size() / 5 * 4 + 4);
  for (std::size_t at = 0; at < text.size(); at += 5) {
    const std::size_t k = std::min<std::size_t>(5, text.size() - at);
    // One left-over digit cannot hold a byte, and the encoder writes at least two digits per
    // group.
    if (k == 1) return std::nullopt;
    // 64 bits are needed because five digits reach 4,437,053,124, more than 32 bits hold. Bits
    // above the fourth byte are dropped when the bytes are taken out.
    std::uint64_t value = 0;
    std::uint64_t weight = 1;
    for (std::size_t i = 0; i < k; ++i) {
      const int digit = digitOf(text[at + i]);
      if (digit < 0) return std::nullopt;
      value += static_cast<std::uint64_t>(digit) * weight;
      weight *= 85;
    }
    for (std::size_t i = 0; i + 1 < k; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return bytes;
}

// Empty text produces a self-closing rdf:li, the form readCameraRawLook recognises as having no
// title.
void writeAltLangElement(std::string& out, std::string_view element, std::string_view text) {
  out += "   <crs:";
  out += element;
  out += ">\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\"";
  if (text.empty()) {
    out += "/>\n";
  } else {
    out += '>';
    appendEscapedText(out, text);
    out += "</rdf:li>\n";
  }
  out += "    </rdf:Alt>\n   </crs:";
  out += element;
  out += ">\n";
}

// Returns the raw text between the quotes, with entities left as they are. A missing attribute, an
// empty one and one without a closing quote all give an empty string.
std::string xmlAttributeValue(std::string_view document, std::string_view name) {
  for (std::size_t at = document.find(name); at != std::string_view::npos; at = document.find(name, at + 1)) {
    const std::size_t quote = at + name.size();
    // The name must start after white space, so a match in the middle of a longer name is passed
    // over.
    if (at > 0 && !isXmlSpace(document[at - 1])) continue;
    // Requiring the equals sign and quote right after the name keeps "crs:RGBTable" from matching
    // "crs:RGBTableAmount".
    if (document.compare(quote, 2, "=\"") != 0) continue;
    const std::size_t close = document.find('"', quote + 2);
    if (close == std::string_view::npos) return {};
    return std::string(document.substr(quote + 2, close - quote - 2));
  }
  return {};
}

LutBytes writeCameraRawLook(const Lut3d& lut, const LutWriteOptions& options) {
  const Lut3d look = lut.size > kLookMaxPoints ? lut.resampled(kLookMaxPoints) : lut;
  // At least two points, so the division by n - 1 holds even for an empty LUT.
  const std::size_t n = static_cast<std::size_t>(std::max(look.size, 2));
  // A LUT that is too small or has too few values is written as the identity instead of being read
  // past its end.
  const bool complete = look.size >= 2 && look.data.size() >= n * n * n * 3;

  LutBytes table;
  // 40 is the 16-byte header plus the 24-byte trailer; a 32-point table takes 196,648 bytes.
  table.reserve(40 + 6 * n * n * n);
  appendU32Le(table, 1);  // table kind
  appendU32Le(table, 1);
  appendU32Le(table, 3);  // dimensions
  appendU32Le(table, static_cast<std::uint32_t>(n));
  // Red slowest, blue fastest; each channel as its offset from the identity.
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t g = 0; g < n; ++g) {
      for (std::size_t b = 0; b < n; ++b) {
        const std::size_t grid[3] = {r, g, b};
        for (std::size_t c = 0; c < 3; ++c) {
          // The file order is the reverse of the one in memory. With n = 2, the cell r = 1, g = 0,
          // b = 0 is entry 1 in look.data but entry 4 in the file.
          const float v = complete ? look.data[((b * n + g) * n + r) * 3 + c] : static_cast<float>(grid[c]) / static_cast<float>(n - 1);
          // The difference wraps modulo 65536: value 100 at identity 200 is stored as 65436, and
          // the reader gets back (65436 + 200) & 0xFFFF = 100. An identity table becomes all
          // zeros.
          const auto offset = static_cast<std::uint16_t>(quantizeUnit(v, 65535.0) - gridQuantum(grid[c], n));
          table.push_back(static_cast<std::uint8_t>(offset));
          table.push_back(static_cast<std::uint8_t>(offset >> 8));
        }
      }
    }
  }
  appendU32Le(table, 0);  // gamut: sRGB primaries
  appendU32Le(table, 1);  // gamma: sRGB
  appendU32Le(table, 0);
  appendU32Le(table, 0);
  appendU32Le(table, 0);
  appendU32Le(table, 0x40000000);  // 2.0f

  // Taken over the uncompressed table, header and trailer included, so it has to follow the last
  // append. It also names the table attribute.
  const std::string digest = upper(md5Hex(std::string(table.begin(), table.end())));
  uLongf compressedLength = compressBound(static_cast<uLong>(table.size()));
  LutBytes payload;
  // The uncompressed size goes in front, uncompressed itself, because the reader must size its
  // buffer before unpacking.
  appendU32Le(payload, static_cast<std::uint32_t>(table.size()));
  payload.resize(4 + compressedLength);
  compress2(payload.data() + 4, &compressedLength, table.data(), static_cast<uLong>(table.size()), 9);
  // compress2 has replaced the upper bound in compressedLength with the real length, so the unused
  // end is cut off.
  payload.resize(4 + compressedLength);

  // The profile name wins over the title. The conditional yields a temporary string, which this
  // reference keeps alive to the end of the function.
  const std::string& name =
      !options.profileName.empty() ? options.profileName : (!options.title.empty() ? options.title : std::string("VELTO LUT"));
  // Derived rather than random: the same table under the same name gets the same id on every
  // export, while a new name gives a new one.
  const std::string uuid = upper(md5Hex(digest + "|" + name));
  // NaN is tested first because std::clamp would pass it through.
  const float amount = std::clamp(std::isnan(options.amount) ? 0.0f : options.amount, 0.0f, 2.0f);

  std::string doc;
  doc.reserve(payload.size() * 5 / 4 + 2048);
  doc += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 5.6-c140 79.160451, 2017/05/06-01:08:21        \">\n";
  doc += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  doc += "  <rdf:Description rdf:about=\"\"\n";
  doc += "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n";
  const std::pair<std::string_view, std::string> attributes[] = {
      {"crs:PresetType", "Look"},
      {"crs:Cluster", ""},
      {"crs:UUID", uuid},
      {"crs:SupportsAmount", "True"},
      {"crs:SupportsColor", "True"},
      {"crs:SupportsMonochrome", "True"},
      {"crs:SupportsHighDynamicRange", "True"},
      {"crs:SupportsNormalDynamicRange", "True"},
      {"crs:SupportsSceneReferred", "True"},
      {"crs:SupportsOutputReferred", "True"},
      {"crs:CameraModelRestriction", ""},
      {"crs:Copyright", ""},
      {"crs:ContactInfo", ""},
      {"crs:Version", "10.5"},
      {"crs:ProcessVersion", "10.0"},
      {"crs:ConvertToGrayscale", "False"},
      {"crs:RGBTable", digest},
  };
  for (const auto& [attribute, value] : attributes) {
    attributeLine(doc, attribute, value);
    doc += '\n';
  }
  // The digest is part of the attribute's name; the reader gets it from crs:RGBTable and then
  // looks up this attribute.
  attributeLine(doc, "crs:Table_" + digest, encodeLookBase85(payload));
  doc += '\n';
  // The strength is only recorded here; the table above holds the LUT's values unscaled.
  attributeLine(doc, "crs:RGBTableAmount", nodes::detail::formatFixedDecimals(amount, 3));
  doc += '\n';
  attributeLine(doc, "crs:HasSettings", "True");
  doc += ">\n";
  writeAltLangElement(doc, "Name", name);
  for (const char* element : {"ShortName", "SortName", "Group", "Description"}) writeAltLangElement(doc, element, "");
  doc += "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n";
  return LutBytes(doc.begin(), doc.end());
}

// On failure sets error and returns nothing. A table that can be read but was built for another
// colour space yields a warning instead, passed on only if info is given.
std::optional<Lut3d> readCameraRawLook(const LutBytes& bytes, const LutReadOptions& options, LutFileInfo* info,
                                       std::string& error) {
  const std::string_view document(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string digest = xmlAttributeValue(document, "crs:RGBTable");
  if (digest.empty()) {
    error = localizedMessage("Das Camera-Raw-Profil enthält keine RGB-Tabelle (crs:RGBTable)",
                             "The Camera Raw profile contains no RGB table (crs:RGBTable)");
    return std::nullopt;
  }
  const std::string encoded = xmlAttributeValue(document, "crs:Table_" + digest);
  if (encoded.empty()) {
    error = localizedMessage("Die RGB-Tabelle des Camera-Raw-Profils fehlt",
                             "The RGB table of the Camera Raw profile is missing");
    return std::nullopt;
  }
  const std::optional<LutBytes> payload = decodeLookBase85(encoded);
  // Text that fails to decode, or is too short, counts as size 0 and so fails the range check
  // below. That check is also what makes it valid to dereference payload afterwards.
  const std::uint32_t tableBytes = payload && payload->size() >= 8 ? readU32Le(payload->data()) : 0;
  if (tableBytes < kMinTableBytes || tableBytes > kMaxTableBytes) {
    error = localizedMessage("Die RGB-Tabelle des Camera-Raw-Profils ist beschädigt",
                             "The RGB table of the Camera Raw profile is corrupt");
    return std::nullopt;
  }
  LutBytes table(tableBytes);
  uLongf tableLength = tableBytes;
  const int status = uncompress(table.data(), &tableLength, payload->data() + 4, static_cast<uLong>(payload->size() - 4));
  // The unpacked length must equal the stored one exactly; a shorter result would leave zeros at
  // the end of the table.
  if (status != Z_OK || tableLength != tableBytes) {
    error = localizedMessage("Die RGB-Tabelle des Camera-Raw-Profils lässt sich nicht entpacken",
                             "The RGB table of the Camera Raw profile cannot be decompressed");
    return std::nullopt;
  }
  const std::uint32_t points = readU32Le(table.data() + 12);
  const std::size_t n = points;
  // The limit on points is tested before the product, so n * n * n stays small. The last condition
  // ensures that every entry read below lies inside the table.
  if (readU32Le(table.data()) != 1 || readU32Le(table.data() + 8) != 3 || points < 2 || points > 129 ||
      16 + 6 * n * n * n > table.size()) {
    error = localizedMessage("Das Camera-Raw-Profil hat kein unterstütztes RGB-Tabellenformat",
                             "The Camera Raw profile has no supported RGB table layout");
    return std::nullopt;
  }

  Lut3d lut;
  lut.size = static_cast<std::int32_t>(n);
  lut.data.resize(n * n * n * 3);
  const std::uint8_t* entry = table.data() + 16;
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t g = 0; g < n; ++g) {
      for (std::size_t b = 0; b < n; ++b) {
        const std::size_t grid[3] = {r, g, b};
        // Entries arrive with blue fastest and are placed in memory order with red fastest,
        // mirroring the writer's index.
        float* out = lut.data.data() + ((b * n + g) * n + r) * 3;
        for (std::size_t c = 0; c < 3; ++c, entry += 2) {
          const std::uint32_t offset = std::uint32_t{entry[0]} | (std::uint32_t{entry[1]} << 8);
          out[c] = static_cast<float>((offset + gridQuantum(grid[c], n)) & 0xFFFFu) / 65535.0f;
        }
      }
    }
  }

  std::string warning;
  const std::size_t trailer = 16 + 6 * n * n * n;
  // The trailer is optional: a table that ends after its entries is accepted without a warning.
  // The subtraction cannot wrap, as the size was checked above.
  if (table.size() - trailer >= 8) {
    const std::uint32_t gamut = readU32Le(table.data() + trailer);
    const std::uint32_t gamma = readU32Le(table.data() + trailer + 4);
    if (gamut != 0 || gamma != 1) {
      warning = localizedMessage("Die Tabelle ist nicht für sRGB/sRGB-Gamma gebaut (Gamut-Code ",
                                 "The table is not built for sRGB/sRGB gamma (gamut code ") +
                std::to_string(gamut) + localizedMessage(", Gamma-Code ", ", gamma code ") + std::to_string(gamma) +
                localizedMessage("); Werte unverändert übernommen.", "); values taken over unchanged.");
    }
  }

  if (options.applyAmount) {
    const std::string amountText = xmlAttributeValue(document, "crs:RGBTableAmount");
    double amount = 0.0;
    const char* end = amountText.data() + amountText.size();
    // The amount counts only if the whole text parses as a number; otherwise the table stays at
    // full strength. An amount of 1 would change nothing and is skipped.
    if (!amountText.empty() && parseDecimal(amountText.data(), end, amount) == end &&
        std::fabs(amount - 1.0) > 0.000001) {
      const auto a = static_cast<float>(amount);
      float* out = lut.data.data();
      for (std::size_t b = 0; b < n; ++b) {
        for (std::size_t g = 0; g < n; ++g) {
          for (std::size_t r = 0; r < n; ++r, out += 3) {
            const std::size_t grid[3] = {r, g, b};
            for (std::size_t c = 0; c < 3; ++c) {
              const float id = static_cast<float>(grid[c]) / static_cast<float>(n - 1);
              // Scales the distance from the identity on the stored values, not in OKLab: amount
              // 0.5 with identity 0.2 and value 0.6 gives 0.4. Results are not clamped, so amounts
              // above 1 can leave the 0 to 1 range.
              out[c] = std::fma(a, out[c] - id, id);
            }
          }
        }
      }
    }
  }

  if (info != nullptr) {
    info->format = LutFileFormat::CameraRawXmp;
    const std::size_t nameAt = document.find("<crs:Name>");
    // Each search starts where the previous one matched and passes npos along, so a missing piece
    // leaves the title untouched.
    const std::size_t itemAt = nameAt == std::string_view::npos ? nameAt : document.find("<rdf:li", nameAt);
    const std::size_t openEnd = itemAt == std::string_view::npos ? itemAt : document.find('>', itemAt);
    // A slash before '>' marks a self-closing item with no text; searching on from it could pick
    // up the text of a later element.
    if (openEnd != std::string_view::npos && document[openEnd - 1] != '/') {
      const std::size_t closeAt = document.find("</rdf:li>", openEnd);
      if (closeAt != std::string_view::npos) {
        info->title = xmlUnescape(std::string(document.substr(openEnd + 1, closeAt - openEnd - 1)));
      }
    }
    info->warning = std::move(warning);
  }
  return lut;
}

}  // namespace velto::core
