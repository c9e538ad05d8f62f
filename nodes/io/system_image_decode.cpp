// HEIF (HEIC) and AVIF files: recognised by their "ftyp" brands and decoded
// through the platform's HEIF decoder, which hands over rows of 16-bit
// premultiplied sRGB; those are un-premultiplied and linearised here.
#include "nodes/io/system_image_decode.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/input_file.h"
#include "core/messages.h"
#include "nodes/io/decode_target.h"
#include "platform/heif_decoder.h"

namespace velto::nodes::detail {
namespace {

// Bounds what detectHeifKind can see: with compatible brands starting at offset 16, a full head of
// 128 bytes holds 28 of them.
constexpr std::size_t kHeadBytes = 128;
constexpr const char* kHeifBrands[] = {"heic", "heix", "hevc", "hevx", "mif1", "msf1"};
constexpr const char* kAvifBrands[] = {"avif", "avis"};

// Needs at + 4 <= head.size(), which detectHeifKind checks before each call. The explicit length
// keeps zero bytes, so the result has four characters whatever the file holds.
std::string brandAt(const std::vector<std::uint8_t>& head, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(head.data() + at), 4);
}

bool isHeifBrand(const std::string& brand) { return isOneOfBrands(brand, kHeifBrands, std::size(kHeifBrands)); }
bool isAvifBrand(const std::string& brand) { return isOneOfBrands(brand, kAvifBrands, std::size(kAvifBrands)); }

// Gives false with the reason in error for failures it recognises. Allocation failures leave as
// exceptions, which decodeViaImageIoInto turns into a message.
bool decodeHeif(const std::string& path, std::string& error, runtime::EvalContext* ctx, bool applyOrientation,
                const std::string& nameDe, const std::string& nameEn, DecodeTarget& target) {
  core::InputFile file(path);
  if (!file.isOpen()) {
    error = core::localizedMessage("Datei konnte nicht geöffnet werden: ", "Failed to open file: ") + path;
    return false;
  }
  std::vector<std::uint8_t> content;
  // Held in an optional so that the file's bytes can be released before the target's pixels are
  // written.
  std::optional<std::vector<std::uint8_t>> bytes =
      file.readAll(content, kMaxImageFileBytes) ? std::optional(std::move(content)) : std::nullopt;
  if (!bytes) {
    error = core::localizedMessage("Datei konnte nicht gelesen werden: ", "Failed to read file: ") + path;
    return false;
  }
  if (bytes->empty()) {
    error = core::localizedMessage("Datei ist leer: ", "File is empty: ") + path;
    return false;
  }

  // The platform decoder turns the image by the file's rotation and mirror
  // properties itself when asked, so the image is turned exactly once here.
  std::unique_ptr<platform::HeifImage> decoded;
  const auto acceptSize = [&](int width, int height) { return checkDecodePixelLimit(width, height, path, error); };
  // Each failure case returns, so decoded is only read after Ok.
  switch (platform::decodeHeif(bytes->data(), bytes->size(), applyOrientation, acceptSize, decoded)) {
    case platform::HeifDecodeStatus::Ok:
      break;
    case platform::HeifDecodeStatus::NotAnImage:
      error = core::localizedMessage("Datei ist kein gültiges " + nameDe + "-Bild: ",
                                     "File is not a valid " + nameEn + " image: ") +
              path;
      return false;
    case platform::HeifDecodeStatus::DecodeFailed:
      error = core::localizedMessage(nameDe + "-Bild konnte nicht dekodiert werden: ",
                                     nameEn + " image could not be decoded: ") +
              path;
      return false;
    case platform::HeifDecodeStatus::InvalidSize:
      error = core::localizedMessage(nameDe + "-Bild hat ungültige Abmessungen: ",
                                     nameEn + " image has invalid dimensions: ") +
              path;
      return false;
    case platform::HeifDecodeStatus::SizeRefused:
      return false;  // the pixel-limit check wrote the message
  }

  bytes.reset();  // the decoded image no longer needs the file

  const int width = decoded->width();
  const std::vector<float>& table = srgb16ToLinearTable();
  target.start(width, decoded->height());
  target.writeRows(ctx, [&](int y, float* out, RowScratch& scratch) {
    const auto w = static_cast<std::size_t>(width);
    // The buffer only grows, so later rows using the same scratch need no new allocation.
    if (scratch.samples.size() < w * 4) scratch.samples.resize(w * 4);
    decoded->readRow(y, scratch.samples.data(), scratch.floats);
    const std::uint16_t* in = scratch.samples.data();
    for (std::size_t x = 0; x < w; ++x, in += 4, out += 4) {
      const std::uint32_t a = in[3];
      // Keeps the division below from dividing by zero; a fully transparent pixel has no colour to
      // recover and becomes all zeros.
      if (a == 0) {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        // Divides alpha out in whole numbers: a sample of 16384 at alpha 32768 gives index 32767.
        // The largest product, 65535 * 65535 = 4294836225, still fits 32 bits. A colour above its
        // alpha, such as 40000 at 20000, would give 131070 and is capped at 65535.
        const std::uint32_t index = std::min<std::uint32_t>(std::uint32_t{in[c]} * 65535u / a, 65535u);
        out[c] = table[index];
      }
      // Alpha is coverage, not light, so it is only scaled to 0..1 and skips the table.
      out[3] = static_cast<float>(a) / 65535.0f;
    }
  });
  return true;
}

}  // namespace

std::vector<std::uint8_t> readFileHead(const std::string& path) { return core::readInputFileHead(path, kHeadBytes); }

// A listed major brand settles the kind at once; the compatible brands are consulted only when the
// major one is in neither list.
int detectHeifKind(const std::vector<std::uint8_t>& head) {
  // Twelve bytes cover the box size, "ftyp" and the major brand; testing the length first keeps
  // memcmp inside the head.
  if (head.size() < 12 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return 0;
  const std::string major = brandAt(head, 8);
  if (isAvifBrand(major)) return 2;
  if (isHeifBrand(major)) return 1;
  // The minor version fills bytes 12 to 15, so the first compatible brand ends at byte 20.
  if (head.size() < 20) return 0;
  // Compatible brands follow the minor version; the box size is not read, so
  // any word up to the end of the head counts.
  bool avif = false;
  bool heif = false;
  // An incomplete last word is left out: with 22 bytes, only the word at 16 is tested.
  for (std::size_t at = 16; at + 4 <= head.size(); at += 4) {
    const std::string brand = brandAt(head, at);
    avif = avif || isAvifBrand(brand);
    heif = heif || isHeifBrand(brand);
  }
  // AVIF wins when both kinds are listed, so "mif1" beside "avif" gives 2.
  if (avif) return 2;
  return heif ? 1 : 0;
}

bool isOneOfBrands(const std::string& brand, const char* const* list, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Comparing lengths first keeps memcmp within both texts.
    if (brand.size() == std::strlen(list[i]) && std::memcmp(brand.data(), list[i], brand.size()) == 0) return true;
  }
  return false;
}

bool decodeViaImageIoInto(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                          bool applyOrientation, const char* formatNameDe, const char* formatNameEn,
                          DecodeTarget& target) {
  // Both handlers are empty on purpose: they fall through to the shared out-of-memory message,
  // while other exceptions pass to the caller. The failure may come after target.start, so false
  // does not mean the target is untouched.
  try {
    // The format names become std::string here, so neither may be null.
    return decodeHeif(path, error, ctx, applyOrientation, formatNameDe, formatNameEn, target);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  error = decodeOutOfMemoryMessage(path);
  return false;
}

std::optional<DecodedImage> decodeViaImageIo(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                                             bool applyOrientation, const char* formatNameDe,
                                             const char* formatNameEn) {
  // error is captured by reference, so a failed decode's message reaches this function's caller.
  return decodeIntoImage([&](DecodeTarget& target) {
    return decodeViaImageIoInto(path, error, ctx, applyOrientation, formatNameDe, formatNameEn, target);
  });
}

}  // namespace velto::nodes::detail
