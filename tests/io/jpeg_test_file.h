#pragma once

// JPEG files written through libjpeg inside the decoding tests.

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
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
  int restartInterval = 0;        // MCUs between restart markers, 0 for none
  bool adobeMarker = true;        // the APP14 segment libjpeg writes for CMYK and YCCK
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
  cinfo.restart_interval = static_cast<unsigned int>(e.restartInterval);
  if (!e.adobeMarker) cinfo.write_Adobe_marker = FALSE;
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

// Where the entropy data of a file's first scan lies: from the end of its
// start-of-scan segment to the next marker that is neither a stuffed zero
// nor a restart marker. None when the file has no scan.
inline std::optional<std::pair<std::size_t, std::size_t>> firstScanData(const std::vector<std::uint8_t>& jpeg) {
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (jpeg[at + 1] == 0xDA) {
      const std::size_t begin = at + 2 + length;
      std::size_t end = begin;
      while (end + 1 < jpeg.size() &&
             !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7))) {
        ++end;
      }
      return std::pair{begin, end};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// Eight bytes of entropy data from `at` on replaced by four stuffed FF bytes:
// 32 one-bits, which no Huffman code is (no code of a JPEG file is all ones).
inline std::vector<std::uint8_t> withoutHuffmanCodes(std::vector<std::uint8_t> jpeg, std::size_t at) {
  for (std::size_t i = 0; i < 8; i += 2) {
    jpeg[at + i] = 0xFF;
    jpeg[at + i + 1] = 0x00;
  }
  return jpeg;
}

// The codes of the warnings libjpeg raises about a file while it reads all its
// coefficients from bytes handed over one at a time (so that libjpeg-turbo
// never takes its fast Huffman path); nothing when the file cannot be read.
inline std::optional<std::vector<int>> libjpegWarningsByteByByte(const std::vector<std::uint8_t>& jpeg) {
  struct Reader {
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    std::jmp_buf jump;
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::vector<int> warnings;
  };
  static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
  Reader reader{};
  reader.next = jpeg.data();
  reader.end = jpeg.data() + jpeg.size();
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&reader.errors);
  cinfo.client_data = &reader;
  reader.errors.error_exit = [](j_common_ptr c) { std::longjmp(static_cast<Reader*>(c->client_data)->jump, 1); };
  reader.errors.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) static_cast<Reader*>(c->client_data)->warnings.push_back(c->err->msg_code);
  };
  reader.source.init_source = [](j_decompress_ptr) {};
  reader.source.term_source = [](j_decompress_ptr) {};
  reader.source.resync_to_restart = jpeg_resync_to_restart;
  reader.source.fill_input_buffer = [](j_decompress_ptr c) -> boolean {
    auto* r = static_cast<Reader*>(c->client_data);
    if (r->next == r->end) {
      c->src->next_input_byte = kEnd;
      c->src->bytes_in_buffer = 2;
    } else {
      c->src->next_input_byte = r->next++;
      c->src->bytes_in_buffer = 1;
    }
    return TRUE;
  };
  reader.source.skip_input_data = [](j_decompress_ptr c, long count) {
    for (; count > 0; --count) {
      if (c->src->bytes_in_buffer == 0) (*c->src->fill_input_buffer)(c);
      ++c->src->next_input_byte;
      --c->src->bytes_in_buffer;
    }
  };
  if (setjmp(reader.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.client_data = &reader;
  cinfo.src = &reader.source;
  jpeg_read_header(&cinfo, TRUE);
  jpeg_read_coefficients(&cinfo);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return reader.warnings;
}

}  // namespace velto::nodes::detail::test
