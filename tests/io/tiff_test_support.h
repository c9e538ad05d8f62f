#pragma once

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::nodes::detail::test {

// libtiff with its messages kept out of the test output.
inline TIFF* openTiffQuietly(const std::string& path) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  auto quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  return tif;
}

// The first strip of the current directory as libtiff decodes it.
inline std::vector<std::uint8_t> firstStrip(TIFF* tif) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(TIFFStripSize(tif)));
  const tmsize_t n = TIFFReadEncodedStrip(tif, 0, out.data(), static_cast<tmsize_t>(out.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// A LogL (one value per pixel, Y) or LogLuv (three, XYZ) page written from
// linear floats, row after row, by libtiff's SGILog codec; tileSize > 0
// writes square tiles instead of strips.
inline bool writeLogLuvTiff(const std::string& path, std::uint16_t photometric, std::uint16_t compression,
                            int height, const std::vector<float>& values, int tileSize = 0) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr || height < 1) return false;
  const std::size_t spp = photometric == PHOTOMETRIC_LOGL ? 1 : 3;
  const std::size_t width = values.size() / spp / static_cast<std::size_t>(height);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(spp));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  bool ok = true;
  const std::size_t rowValues = width * spp;
  if (tileSize > 0) {
    const auto t = static_cast<std::size_t>(tileSize);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(t));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(t));
    std::vector<float> tile(t * t * spp);
    for (std::size_t ty = 0; ty < static_cast<std::size_t>(height); ty += t) {
      for (std::size_t tx = 0; tx < width; tx += t) {
        std::fill(tile.begin(), tile.end(), 0.0f);
        for (std::size_t r = 0; r < t && ty + r < static_cast<std::size_t>(height); ++r) {
          const std::size_t columns = std::min(t, width - tx);
          std::copy_n(values.begin() + static_cast<std::ptrdiff_t>((ty + r) * rowValues + tx * spp), columns * spp,
                      tile.begin() + static_cast<std::ptrdiff_t>(r * t * spp));
        }
        ok = ok && TIFFWriteTile(tif, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0,
                                 0) >= 0;
      }
    }
  } else {
    std::vector<float> row(rowValues);
    for (int y = 0; y < height && ok; ++y) {
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * rowValues), rowValues,
                  row.begin());
      ok = TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) == 1;
    }
  }
  TIFFClose(tif);
  return ok;
}

// A page coded by one of libtiff's codecs, in strips of `rowsPerStrip` rows
// or in square tiles, for the tests that damage its coded data afterwards.
// Samples follow their position, so that every strip codes something of its
// own; palette pages get a map of greys.
struct CodedTiffPage {
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t samplesPerPixel = 3;
  std::uint16_t compression = COMPRESSION_LZW;
  int width = 32;
  int height = 64;
  int rowsPerStrip = 16;
  int tileSize = 0;  // tiled when > 0
  std::uint16_t bitsPerSample = 8;
  std::uint16_t planarConfig = PLANARCONFIG_CONTIG;
  std::vector<std::uint8_t> icc;
  // Sampling of a YCbCr page's chroma, across and down.
  std::array<std::uint16_t, 2> ycbcrSubsampling = {2, 2};
  // A few bits of noise on each sample: coded data of some kilobytes a strip.
  bool noisy = false;
};

inline std::uint8_t codedTiffSample(int x, int y, int c) {
  return static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 0xFF);
}

inline std::uint8_t codedTiffSample(const CodedTiffPage& page, int x, int y, int c) {
  const std::uint8_t plain = codedTiffSample(x, y, c);
  if (!page.noisy) return plain;
  const std::uint32_t h = (static_cast<std::uint32_t>(x) * 2654435761u) ^ (static_cast<std::uint32_t>(y * 4 + c) * 40503u);
  return static_cast<std::uint8_t>(plain / 2 + (h >> 25));
}

// Byte `byte` of row `y` of the page (of its plane `plane` when the planes
// are separate), the same whether a strip or a tile holds it.
inline std::uint8_t codedTiffByte(const CodedTiffPage& page, std::size_t byte, int y, int plane) {
  if (page.bitsPerSample == 8 && page.planarConfig == PLANARCONFIG_CONTIG) {
    return codedTiffSample(page, static_cast<int>(byte / page.samplesPerPixel), y,
                           static_cast<int>(byte % page.samplesPerPixel));
  }
  return codedTiffSample(page, static_cast<int>(byte), y, plane);
}

inline void setCodedTiffTags(TIFF* tif, const CodedTiffPage& page) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bitsPerSample);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.samplesPerPixel);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, page.planarConfig);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, page.compression);
  // libtiff codes RGB rows into YCbCr JPEG data itself.
  if (page.compression == COMPRESSION_JPEG && page.photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (page.photometric == PHOTOMETRIC_YCBCR && page.ycbcrSubsampling != std::array<std::uint16_t, 2>{2, 2}) {
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, page.ycbcrSubsampling[0], page.ycbcrSubsampling[1]);
  }
  if (page.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<std::uint16_t> map(std::size_t{1} << page.bitsPerSample);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint16_t>(i * 65535 / (map.size() - 1));
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  }
  if (page.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  if (!page.icc.empty()) {
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(page.icc.size()), page.icc.data());
  }
  if (page.tileSize > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(page.tileSize));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(page.tileSize));
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.rowsPerStrip));
  }
}

inline bool writeCodedTiff(const std::string& path, const CodedTiffPage& page) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  setCodedTiffTags(tif, page);
  const int planes = page.planarConfig == PLANARCONFIG_SEPARATE ? page.samplesPerPixel : 1;
  bool ok = true;
  if (page.tileSize > 0) {
    const auto rowBytes = static_cast<std::size_t>(TIFFTileRowSize(tif));
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
    for (int s = 0; s < planes; ++s) {
      for (int ty = 0; ty < page.height; ty += page.tileSize) {
        for (int tx = 0; tx < page.width; tx += page.tileSize) {
          // Where the tile's columns start in a row of the page.
          const std::size_t first = rowBytes * static_cast<std::size_t>(tx) / static_cast<std::size_t>(page.tileSize);
          for (std::size_t i = 0; i < tile.size(); ++i) {
            tile[i] = codedTiffByte(page, first + i % rowBytes, ty + static_cast<int>(i / rowBytes), s);
          }
          ok = ok && TIFFWriteTile(tif, tile.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0,
                                   static_cast<std::uint16_t>(s)) >= 0;
        }
      }
    }
  } else {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (int s = 0; s < planes; ++s) {
      for (int y = 0; y < page.height && ok; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = codedTiffByte(page, i, y, s);
        ok = TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(s)) == 1;
      }
    }
  }
  TIFFClose(tif);
  return ok;
}

// Where the coded bytes of one strip or tile of the first page lie: its
// offset and byte count, both 0 when the page has no such chunk.
inline std::pair<std::uint64_t, std::uint64_t> tiffChunkPlace(const std::string& path, std::uint32_t chunk) {
  TIFF* tif = openTiffQuietly(path);
  if (tif == nullptr) return {0, 0};
  const std::uint64_t offset = TIFFGetStrileOffset(tif, chunk);
  const std::uint64_t count = TIFFGetStrileByteCount(tif, chunk);
  TIFFClose(tif);
  return offset == 0 || count == 0 ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : std::pair{offset, count};
}

// The coded bytes of one strip or tile of the first page as they stand in the
// file; empty when the page has no such chunk or the file ends before it does.
inline std::vector<std::uint8_t> tiffChunkBytes(const std::string& path, std::uint32_t chunk) {
  const auto [offset, count] = tiffChunkPlace(path, chunk);
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file ? bytes : std::vector<std::uint8_t>{};
}

// The first page's JPEGTables tag; empty without one.
inline std::vector<std::uint8_t> tiffJpegTables(const std::string& path) {
  TIFF* tif = openTiffQuietly(path);
  if (tif == nullptr) return {};
  std::uint32_t count = 0;
  void* data = nullptr;
  std::vector<std::uint8_t> tables;
  if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &count, &data) && data != nullptr) {
    tables.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count);
  }
  TIFFClose(tif);
  return tables;
}

// Overwrites the coded bytes of one strip or tile of the first page with
// bytes no codec makes sense of.
inline bool overwriteTiffChunk(const std::string& path, std::uint32_t chunk) {
  const auto [offset, count] = tiffChunkPlace(path, chunk);
  if (count == 0) return false;
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  std::uint32_t state = 0x9E3779B9u;
  for (std::uint64_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    file.put(static_cast<char>(state >> 24));
  }
  return static_cast<bool>(file);
}

// Overwrites the coded bytes of one strip or tile of the first page from its
// middle on with `bytes`: a JPEG strip's header stays whole, its entropy
// data is damaged.
inline bool overwriteTiffChunkMiddle(const std::string& path, std::uint32_t chunk,
                                     const std::vector<std::uint8_t>& bytes) {
  const auto [offset, count] = tiffChunkPlace(path, chunk);
  if (count / 2 + bytes.size() > count) return false;
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset + count / 2));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

// What a copy of a page in strips changes in the page's coded bytes.
struct TiffStripEdit {
  std::uint32_t strip = 0;
  std::function<void(std::vector<std::uint8_t>&)> bytes = {};       // of strip `strip`
  std::function<void(std::vector<std::uint8_t>&)> jpegTables = {};  // of the JPEGTables tag
};

// A copy of a page in strips, its coded bytes and the JPEG tables they were
// coded with as `edit` makes them.
inline bool writeTiffWithEditedStrip(const std::string& from, const std::string& to, const CodedTiffPage& page,
                                     const TiffStripEdit& edit) {
  TIFF* in = openTiffQuietly(from);
  if (in == nullptr) return false;
  TIFF* out = TIFFOpen(to.c_str(), "w");
  bool ok = out != nullptr;
  if (ok) setCodedTiffTags(out, page);
  std::uint32_t tableBytes = 0;
  void* tableData = nullptr;
  if (ok && TIFFGetField(in, TIFFTAG_JPEGTABLES, &tableBytes, &tableData)) {
    std::vector<std::uint8_t> tables(static_cast<std::uint8_t*>(tableData),
                                     static_cast<std::uint8_t*>(tableData) + tableBytes);
    if (edit.jpegTables) edit.jpegTables(tables);
    ok = TIFFSetField(out, TIFFTAG_JPEGTABLES, static_cast<std::uint32_t>(tables.size()), tables.data()) == 1;
  }
  const std::uint32_t strips = TIFFNumberOfStrips(in);
  for (std::uint32_t s = 0; s < strips && ok; ++s) {
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(TIFFGetStrileByteCount(in, s)));
    ok = TIFFReadRawStrip(in, s, raw.data(), static_cast<tmsize_t>(raw.size())) == static_cast<tmsize_t>(raw.size());
    if (s == edit.strip && edit.bytes) edit.bytes(raw);
    ok = ok && TIFFWriteRawStrip(out, s, raw.data(), static_cast<tmsize_t>(raw.size())) >= 0;
  }
  TIFFClose(in);
  if (out != nullptr) TIFFClose(out);
  return ok;
}

inline std::uint32_t lastTiffStrip(const CodedTiffPage& page) {
  return static_cast<std::uint32_t>((page.height + page.rowsPerStrip - 1) / page.rowsPerStrip - 1);
}

// A copy of a page in strips whose last strip holds only the first
// `keptBytes` of its coded bytes: the data ends before the picture does.
inline bool writeTiffWithShortLastStrip(const std::string& from, const std::string& to, const CodedTiffPage& page,
                                        std::uint64_t keptBytes) {
  const auto keep = [&](std::vector<std::uint8_t>& raw) { raw.resize(std::min<std::size_t>(raw.size(), keptBytes)); };
  return writeTiffWithEditedStrip(from, to, page, {.strip = lastTiffStrip(page), .bytes = keep});
}

// The entry of `tag` in the first directory of a little-endian classic TIFF,
// as libtiff writes them here: where it stands in the file, its type, its
// count and its value field (the value itself when it fits, else where it is).
struct TiffEntry {
  std::size_t at = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;
};

inline std::uint32_t littleEndianAt(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | bytes[at + static_cast<std::size_t>(i)];
  return v;
}

inline void putLittleEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v, int size) {
  for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::vector<std::uint8_t> tiffFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool putTiffFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::optional<TiffEntry> findTiffEntry(const std::vector<std::uint8_t>& file, std::uint16_t tag) {
  if (file.size() < 8 || file[0] != 'I') return std::nullopt;
  const std::size_t directory = littleEndianAt(file, 4, 4);
  if (directory + 2 > file.size()) return std::nullopt;
  const std::size_t entries = littleEndianAt(file, directory, 2);
  for (std::size_t i = 0; i < entries && directory + 2 + 12 * (i + 1) <= file.size(); ++i) {
    const std::size_t at = directory + 2 + 12 * i;
    if (littleEndianAt(file, at, 2) != tag) continue;
    return TiffEntry{at, static_cast<std::uint16_t>(littleEndianAt(file, at + 2, 2)), littleEndianAt(file, at + 4, 4),
                     littleEndianAt(file, at + 8, 4)};
  }
  return std::nullopt;
}

// Sets the entry of `tag` to the one LONG `value`, as an edit of the header
// by hand does.
inline bool setTiffEntry(const std::string& path, std::uint16_t tag, std::uint32_t value) {
  std::vector<std::uint8_t> file = tiffFileBytes(path);
  const std::optional<TiffEntry> entry = findTiffEntry(file, tag);
  if (!entry) return false;
  putLittleEndian(file, entry->at + 2, TIFF_LONG, 2);
  putLittleEndian(file, entry->at + 4, 1, 4);
  putLittleEndian(file, entry->at + 8, value, 4);
  return putTiffFileBytes(path, file);
}

// Adds `delta` to value `index` of the SHORT or LONG entry of `tag`.
inline bool addToTiffEntryValue(const std::string& path, std::uint16_t tag, std::uint32_t index, std::int64_t delta) {
  std::vector<std::uint8_t> file = tiffFileBytes(path);
  const std::optional<TiffEntry> entry = findTiffEntry(file, tag);
  if (!entry || index >= entry->count || (entry->type != TIFF_SHORT && entry->type != TIFF_LONG)) return false;
  const int size = entry->type == TIFF_SHORT ? 2 : 4;
  const std::size_t at = (std::size_t{entry->count} * static_cast<std::size_t>(size) <= 4 ? entry->at + 8 : entry->value) +
                         std::size_t{index} * static_cast<std::size_t>(size);
  if (at + static_cast<std::size_t>(size) > file.size()) return false;
  putLittleEndian(file, at, static_cast<std::uint32_t>(littleEndianAt(file, at, size) + delta), size);
  return putTiffFileBytes(path, file);
}

// Where the value of `tag` lies in the file when it stands outside its
// entry: its offset and size, both 0 otherwise.
inline std::pair<std::uint64_t, std::uint64_t> tiffTagValuePlace(const std::string& path, std::uint16_t tag) {
  const std::optional<TiffEntry> entry = findTiffEntry(tiffFileBytes(path), tag);
  if (!entry) return {0, 0};
  const std::uint64_t size = std::uint64_t{entry->count} * static_cast<std::uint64_t>(TIFFDataWidth(static_cast<TIFFDataType>(entry->type)));
  return size <= 4 ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : std::pair{std::uint64_t{entry->value}, size};
}

// The file cut after its first `keep` bytes, as a copy that ended early.
inline bool cutTiffFile(const std::string& path, std::uint64_t keep) {
  std::vector<std::uint8_t> file = tiffFileBytes(path);
  if (keep >= file.size()) return false;
  file.resize(static_cast<std::size_t>(keep));
  return putTiffFileBytes(path, file);
}

}  // namespace velto::nodes::detail::test
