#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <string>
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

}  // namespace velto::nodes::detail::test
