// Hald CLUT and strip images as PNG, with the small PNG encoder and decoder
// they need: RGB out, grey, RGB and RGBA at 8 or 16 bits in, no interlacing.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/byte_order.h"
#include "core/messages.h"
#include "core/png_chunk.h"
#include "nodes/lut/lut_formats.h"

namespace velto::core {

namespace {

// Turns LUT tables into PNG bytes and back. The two writers lay the table out as pixels and leave
// `encodeRgbPng` to quantise, compress and frame them; Hald pixels follow the table's own order
// with red fastest, strip pixels put the blue slices side by side. Reading runs the other way:
// `readPngLut` collects the chunks, lets `layoutOfShape` decide the layout from width and height,
// inflates, undoes the row filters from top to bottom and scatters the samples into the table.
// Failures come back as nullopt with `error` set.
constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The image layout a PNG's shape stands for.
struct PngLutLayout {
  // True sets `level` and leaves `size` at 0; false is the reverse.
  bool hald = false;
  int level = 0;  // Hald: side = level³, cube size level²
  int size = 0;   // strip: height, width = height²
};

// Squares are tested first; a strip would be square only at height 1, which the strip range leaves
// out. Side 512 gives level 8 and so a 64-point cube, 1089 × 33 a 33-point strip. Height is
// bounded before it is squared, so the product cannot overflow.
std::optional<PngLutLayout> layoutOfShape(std::uint32_t width, std::uint32_t height, std::string& error) {
  if (width == height) {
    for (int level = 2; level <= 16; ++level) {
      if (static_cast<std::uint32_t>(level * level * level) == width) return PngLutLayout{true, level, 0};
    }
    error = localizedMessage(
        "Quadratisches Bild, aber keine Hald-CLUT-Größe (Kante muss Level^3 sein, z. B. 512)",
        "Square image but not a Hald CLUT size (side must be level^3, e.g. 512)");
    return std::nullopt;
  }
  if (height >= 2 && height <= 129 && width == height * height) return PngLutLayout{false, 0, static_cast<int>(height)};
  error = localizedMessage(
      "Bildgröße passt weder zu einer Hald-CLUT (Kante = Level^3) noch zu einem Unity-Streifen (Breite = Höhe^2)",
      "Image size matches neither a Hald CLUT (side = level^3) nor a Unity strip (width = height^2)");
  return std::nullopt;
}

// Picks whichever of left, above and upper left lies nearest to a + b - c. Ties go to a, then b,
// then c, an order PNG encoders rely on, so the comparisons must not be swapped. With a = 10, b =
// 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is returned.
std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Undoes one row's filter in place; `previous` is the row above (zeros for
// the first). False for an unknown filter type.
bool unfilterRow(int type, std::uint8_t* row, const std::uint8_t* previous, std::size_t length, std::size_t bpp) {
  switch (type) {
    case 0: return true;
    case 1:
      // Runs forward because row[i - bpp] must already be restored; the first pixel has no left
      // neighbour and stays as it is. Sums wrap at 256 as the format demands: 200 + 100 gives 44.
      for (std::size_t i = bpp; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + previous[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < length; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0;
        // The sum is formed in int before halving, so 255 + 254 averages to 254 instead of
        // wrapping.
        row[i] = static_cast<std::uint8_t>(row[i] + ((left + previous[i]) >> 1));
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < length; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0;
        const int upLeft = i >= bpp ? previous[i - bpp] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + paeth(left, previous[i], upLeft));
      }
      return true;
    default: return false;
  }
}

}  // namespace

// If `rgb` is shorter than the image, the missing samples become black; negative sizes count as 0,
// and `bits` other than 16 means 8.
LutBytes encodeRgbPng(int width, int height, int bits, const std::vector<float>& rgb) {
  const bool wide = bits == 16;
  const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
  const std::size_t h = static_cast<std::size_t>(std::max(height, 0));
  const std::size_t rowBytes = 1 + w * 3 * (wide ? 2 : 1);
  std::vector<std::uint8_t> raw(h * rowBytes);
  const std::size_t samples = std::min(w * h * 3, rgb.size());
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* out = raw.data() + y * rowBytes;
    *out++ = 0;  // filter type None
    for (std::size_t i = y * w * 3; i < (y + 1) * w * 3; ++i) {
      const float v = i < samples ? rgb[i] : 0.0f;
      if (wide) {
        // PNG stores 16-bit samples high byte first: 0.5 becomes 32768, written as 128 and 0.
        const std::uint32_t q = quantizeUnit(v, 65535.0);
        *out++ = static_cast<std::uint8_t>(q >> 8);
        *out++ = static_cast<std::uint8_t>(q);
      } else {
        *out++ = static_cast<std::uint8_t>(quantizeUnit(v, 255.0));
      }
    }
  }
  // compressBound gives the worst-case size, so the output fits the buffer; compress2 then
  // replaces the length with the bytes really used, and the vector is cut to it.
  uLongf compressedLength = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> compressed(compressedLength);
  compress2(compressed.data(), &compressedLength, raw.data(), static_cast<uLong>(raw.size()), 6);
  compressed.resize(compressedLength);
  raw = {};

  LutBytes png(kPngSignature, kPngSignature + 8);
  std::vector<std::uint8_t> header;
  appendBigEndianU32(header, static_cast<std::uint32_t>(w));
  appendBigEndianU32(header, static_cast<std::uint32_t>(h));
  header.insert(header.end(), {static_cast<std::uint8_t>(wide ? 16 : 8), 2, 0, 0, 0});
  appendPngChunk(png, "IHDR", header.data(), header.size());
  appendPngChunk(png, "IDAT", compressed.data(), compressed.size());
  appendPngChunk(png, "IEND", nullptr, 0);
  return png;
}

LutBytes writeHaldPngLut(const Lut3d& lut, const LutWriteOptions& options) {
  // The level is limited here, so callers may pass values outside the range. Level 8 gives c = 64
  // and a side of 512, and 512² = 64³, so the cube fills the square exactly.
  const int level = std::clamp(options.haldLevel, 2, 16);
  const std::size_t c = static_cast<std::size_t>(level) * static_cast<std::size_t>(level);
  const int side = level * level * level;
  std::vector<float> pixels(c * c * c * 3);
  // A table already on this grid is copied value for value; otherwise the cube is sampled with red
  // innermost, which makes pixel k entry k. c is at least 4, so `step` is not 0.
  if (static_cast<std::size_t>(lut.size) == c && lut.data.size() >= pixels.size()) {
    std::copy_n(lut.data.begin(), pixels.size(), pixels.begin());
  } else {
    const float step = static_cast<float>(c - 1);
    float* out = pixels.data();
    for (std::size_t b = 0; b < c; ++b) {
      for (std::size_t g = 0; g < c; ++g) {
        for (std::size_t r = 0; r < c; ++r, out += 3) {
          lut.sample(static_cast<float>(r) / step, static_cast<float>(g) / step, static_cast<float>(b) / step,
                     out[0], out[1], out[2]);
        }
      }
    }
  }
  return encodeRgbPng(side, side, options.pngBits == 16 ? 16 : 8, pixels);
}

LutBytes writeStripPngLut(const Lut3d& lut, const LutWriteOptions& options) {
  const std::size_t n = static_cast<std::size_t>(std::max(lut.size, 0));
  const std::size_t width = n * n;
  std::vector<float> pixels(width * n * 3, 0.0f);
  if (lut.data.size() >= n * n * n * 3) {
    const float* e = lut.data.data();
    for (std::size_t b = 0; b < n; ++b) {
      for (std::size_t g = 0; g < n; ++g) {
        // Flipping puts green 0 on the bottom row: with n = 33, g = 0 lands on row 32. readPngLut
        // needs the same option to undo it.
        const std::size_t y = options.flipGreen ? n - 1 - g : g;
        for (std::size_t r = 0; r < n; ++r, e += 3) {
          std::copy_n(e, 3, pixels.data() + (y * width + b * n + r) * 3);
        }
      }
    }
  }
  return encodeRgbPng(static_cast<int>(width), static_cast<int>(n), options.pngBits == 16 ? 16 : 8, pixels);
}

// `format` is only passed on to `info`, which may be null; the image's shape decides the layout.
// `flipGreen` affects strips alone.
std::optional<Lut3d> readPngLut(const LutBytes& bytes, LutFileFormat format, const LutReadOptions& options,
                                LutFileInfo* info, std::string& error) {
  if (bytes.size() < 9 || std::memcmp(bytes.data(), kPngSignature, 8) != 0) {
    error = localizedMessage("Keine PNG-Datei", "Not a PNG file");
    return std::nullopt;
  }
  const std::string invalidSize = localizedMessage("Ungültige PNG-Größe", "Invalid PNG size");
  if (bytes.size() < 16) {
    error = invalidSize;
    return std::nullopt;
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = 0;
  // The IDAT data where they lie in the file; joined only when there are several.
  std::vector<std::pair<std::size_t, std::size_t>> idat;
  // `at` stays within the file because a chunk is accepted only when its data and four CRC bytes
  // fit, so the subtraction cannot wrap.
  for (std::size_t at = 8; bytes.size() - at >= 8;) {
    const std::size_t length = readBigEndianU32(bytes.data() + at);
    const char* type = reinterpret_cast<const char*>(bytes.data() + at + 4);
    const std::size_t data = at + 8;
    if (length > bytes.size() - data || bytes.size() - data - length < 4) {
      error = localizedMessage("PNG abgeschnitten", "PNG truncated");
      return std::nullopt;
    }
    // The length test keeps the read at offset 12 inside the chunk. Without an IHDR the width
    // stays 0 and the size check rejects the file.
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 13) {
      width = readBigEndianU32(bytes.data() + data);
      height = readBigEndianU32(bytes.data() + data + 4);
      bitDepth = bytes[data + 8];
      colourType = bytes[data + 9];
      interlace = bytes[data + 12];
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      idat.emplace_back(data, length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    at = data + length + 4;
  }
  // A 129-point strip is 16641 wide, past the 16384 limit, and so needs this exemption.
  const bool stripShape = height >= 2 && height <= 129 && width == height * height;
  if (width == 0 || height == 0 || ((width > 16384 || height > 16384) && !stripShape)) {
    error = invalidSize;
    return std::nullopt;
  }
  const std::size_t channels = colourType == 0 ? 1 : (colourType == 2 ? 3 : (colourType == 6 ? 4 : 0));
  if (channels == 0) {
    error = localizedMessage("PNG-Farbtyp nicht unterstützt (nur RGB, RGBA, Grau)",
                             "PNG color type not supported (RGB, RGBA, gray only)");
    return std::nullopt;
  }
  if ((bitDepth != 8 && bitDepth != 16) || interlace != 0) {
    error = localizedMessage("PNG nicht unterstützt (nur 8/16 Bit, nicht interlaced)",
                             "PNG not supported (8/16 bit, non-interlaced only)");
    return std::nullopt;
  }
  // The shape decides before anything is inflated, so a small file cannot ask
  // for an image of gigabytes: a Hald side is at most 4096, a strip at most
  // 16641 × 129.
  const std::optional<PngLutLayout> layout = layoutOfShape(width, height, error);
  if (!layout) return std::nullopt;

  const std::size_t sampleBytes = bitDepth == 16 ? 2 : 1;
  const std::size_t bpp = channels * sampleBytes;
  const std::size_t w = width;
  const std::size_t h = height;
  const std::size_t rowBytes = w * bpp;
  const std::size_t expected = h * (1 + rowBytes);
  std::vector<std::uint8_t> joined;
  const std::uint8_t* stream = nullptr;
  std::size_t streamLength = 0;
  if (idat.size() == 1) {
    stream = bytes.data() + idat.front().first;
    streamLength = idat.front().second;
  } else {
    for (const auto& [from, length] : idat) joined.insert(joined.end(), bytes.data() + from, bytes.data() + from + length);
    stream = joined.data();
    streamLength = joined.size();
  }
  std::vector<std::uint8_t> raw(expected);
  uLongf rawLength = static_cast<uLongf>(expected);
  // Without an IDAT chunk `stream` may be null. `rawLength` goes in as the buffer's capacity and
  // comes out as the bytes inflated, so surplus data fail in uncompress and missing data are
  // caught by the comparison with `expected`.
  const int status = stream == nullptr ? Z_DATA_ERROR
                                       : uncompress(raw.data(), &rawLength, stream, static_cast<uLong>(streamLength));
  joined = {};
  if (status != Z_OK || rawLength != expected) {
    error = localizedMessage("PNG-Daten defekt", "PNG data corrupt");
    return std::nullopt;
  }

  // Unfiltered rows turned into float RGB: a Hald image's pixel k is entry k;
  // a strip's pixel (b·n + r, g) is entry (r, g, b).
  Lut3d lut;
  const std::size_t n = layout->hald ? 0 : static_cast<std::size_t>(layout->size);
  lut.size = layout->hald ? layout->level * layout->level : layout->size;
  lut.data.resize(w * h * 3);
  const std::vector<std::uint8_t> zeros(rowBytes, 0);
  const float scale = bitDepth == 16 ? 65535.0f : 255.0f;
  for (std::size_t y = 0; y < h; ++y) {
    // Rows are restored from the top because filters refer to the finished row above; `row` points
    // past the filter byte, which is row[-1].
    std::uint8_t* row = raw.data() + y * (1 + rowBytes) + 1;
    const std::uint8_t* previous = y == 0 ? zeros.data() : row - (1 + rowBytes);
    if (!unfilterRow(row[-1], row, previous, rowBytes, bpp)) {
      error = localizedMessage("PNG-Filter unbekannt", "Unknown PNG filter");
      return std::nullopt;
    }
    const std::size_t g = options.flipGreen ? n - 1 - y : y;
    for (std::size_t x = 0; x < w; ++x) {
      // In a strip x / n is blue and x % n red. With n = 33, pixel (70, 5) has b = 2, r = 4 and g
      // = 5, hence entry (2 · 33 + 5) · 33 + 4 = 2347. For a Hald image n is 0, so the division
      // must stay in the strip branch.
      const std::size_t entry = layout->hald ? y * w + x : ((x / n) * n + g) * n + x % n;
      float* out = lut.data.data() + entry * 3;
      const std::uint8_t* p = row + x * bpp;
      for (std::size_t c = 0; c < 3; ++c) {
        // Grey repeats its one sample in all three channels; an alpha sample is stepped over
        // through `bpp`.
        const std::uint8_t* s = p + (channels == 1 ? 0 : c) * sampleBytes;
        out[c] = static_cast<float>(sampleBytes == 2 ? readBigEndianU16(s) : *s) / scale;
      }
    }
  }
  raw = {};
  // Cubes of levels 12 to 16 exceed the largest table: 65 points sampled from them.
  if (lut.size > 129) lut = lut.resampled(65);
  if (info != nullptr) info->format = format;
  return lut;
}

}  // namespace velto::core
