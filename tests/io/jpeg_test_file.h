#pragma once

// JPEG files written through libjpeg inside the decoding tests.

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace velto::nodes::detail::test {

struct JpegEncoding {
  J_COLOR_SPACE input = JCS_RGB;     // grey, RGB or CMYK samples
  J_COLOR_SPACE stored = JCS_YCbCr;  // the colour space written into the file
  int lumaH = 1;                     // sampling factors of the first component
  int lumaV = 1;
  bool progressive = false;
  bool rgbIds = false;          // component ids 'R', 'G', 'B' and no JFIF marker
  bool fullResolution = false;  // every component sampled 1 x 1
  int quality = 85;
  std::vector<std::uint8_t> icc;  // embedded when not empty
};

// A JPEG of width × height pixels with the samples sample(x, y, c) gives.
inline std::vector<std::uint8_t> encodeJpeg(const JpegEncoding& e, int width, int height,
                                            const std::function<std::uint8_t(int x, int y, int c)>& sample) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = e.input == JCS_GRAYSCALE ? 1 : e.input == JCS_CMYK ? 4 : 3;
  cinfo.in_color_space = e.input;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, e.stored);
  jpeg_set_quality(&cinfo, e.quality, TRUE);
  cinfo.comp_info[0].h_samp_factor = e.lumaH;
  cinfo.comp_info[0].v_samp_factor = e.lumaV;
  if (e.fullResolution) {
    for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }
  if (e.rgbIds) {
    cinfo.write_JFIF_header = FALSE;
    cinfo.write_Adobe_marker = FALSE;
    for (int c = 0; c < 3; ++c) cinfo.comp_info[c].component_id = "RGB"[c];
  }
  if (e.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (!e.icc.empty()) jpeg_write_icc_profile(&cinfo, e.icc.data(), static_cast<unsigned int>(e.icc.size()));
  std::vector<unsigned char> row(static_cast<std::size_t>(width * cinfo.input_components));
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < cinfo.input_components; ++c) {
        row[static_cast<std::size_t>(x * cinfo.input_components + c)] = sample(x, y, c);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

}  // namespace velto::nodes::detail::test
