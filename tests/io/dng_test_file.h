#pragma once

// Linear DNG files written with libtiff for the RAW tests and the RAW fuzz
// seeds.

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velto::testing {

// A linear DNG (three samples per pixel, or a mosaic of one) whose colour
// matrix is XYZ to linear sRGB, so the camera space is linear sRGB itself.
struct DngSpec {
  int width = 32;
  int height = 24;
  int orientation = 1;
  std::uint16_t r = 30000;
  std::uint16_t g = 20000;
  std::uint16_t b = 10000;
  bool writePixels = true;
  bool mosaic = false;  // one sample per pixel under an RGGB colour filter array
  // A preview of 2 x 2 pixels in the first directory, the sensor data in its
  // sub-directory (described as "Velto Rohdaten"), as cameras write DNGs.
  bool rawInSubIfd = false;
};

// False when the file cannot be written.
inline bool writeLinearDng(const std::string& path, const DngSpec& spec) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_MAKE, "Velto");
  TIFFSetField(tif, TIFFTAG_MODEL, "Testkamera");
  TIFFSetField(tif, TIFFTAG_ORIENTATION, spec.orientation);
  const std::uint8_t version[4] = {1, 4, 0, 0};
  TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
  TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, version);
  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Velto Testkamera");
  float xyzToSrgb[9] = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                        0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, xyzToSrgb);
  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
  float neutral[3] = {1.0f, 1.0f, 1.0f};
  TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  if (spec.rawInSubIfd) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
    std::uint64_t subIfd = 0;
    TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &subIfd);
    std::uint8_t preview[12] = {90, 60, 30, 90, 60, 30, 90, 60, 30, 90, 60, 30};
    TIFFWriteEncodedStrip(tif, 0, preview, sizeof(preview));
    // The next directory written is the sub-directory.
    if (!TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return false;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "Velto Rohdaten");
  }
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, spec.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, spec.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spec.mosaic ? 32803 : 34892);  // CFA or LinearRaw
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spec.mosaic ? 1 : 3);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.height);
  if (spec.mosaic) {
    const std::uint16_t repeat[2] = {2, 2};
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
    const std::uint8_t pattern[4] = {0, 1, 1, 2};
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
  }
  if (spec.writePixels) {
    std::vector<std::uint16_t> pixels;
    for (int y = 0; y < spec.height; ++y) {
      for (int x = 0; x < spec.width; ++x) {
        if (!spec.mosaic) {
          pixels.insert(pixels.end(), {spec.r, spec.g, spec.b});
        } else {
          pixels.push_back(y % 2 == 0 ? (x % 2 == 0 ? spec.r : spec.g) : (x % 2 == 0 ? spec.g : spec.b));
        }
      }
    }
    TIFFWriteEncodedStrip(tif, 0, pixels.data(), static_cast<tmsize_t>(pixels.size() * 2));
  }
  TIFFClose(tif);
  return true;
}

}  // namespace velto::testing
