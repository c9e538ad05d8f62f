#include "nodes/io/jpeg_reader.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "nodes/io/file_bytes.h"

namespace velto::nodes::detail {
namespace {

// Errors, and warnings about damaged data, end the decode through longjmp
// with the library's text.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void failDecode(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->text);
  std::longjmp(manager->jump, 1);
}

// Warnings about missing or undecodable entropy data end the decode: the
// library would fill the rest with grey, and a truncated file is damaged.
// The others (bytes between markers, unknown header versions) describe files
// that decode as they were meant to.
void onMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL:
      failDecode(cinfo);
    default:
      break;
  }
}

void quiet(j_common_ptr) {}

// x * y / 255 rounded, as stb_image combines a CMYK channel with K.
std::uint8_t blinn(unsigned x, unsigned y) {
  const unsigned t = x * y + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// What stb_image makes of the frame's components: 0 grey, 1 RGB, 2 YCbCr,
// 3 CMYK, 4 YCCK, 5 YCbCr with a fourth component it ignores.
int stbColourModel(const jpeg_decompress_struct& cinfo) {
  const int transform = cinfo.saw_Adobe_marker ? cinfo.Adobe_transform : -1;
  switch (cinfo.num_components) {
    case 1:
      return 0;
    case 3: {
      const jpeg_component_info* c = cinfo.comp_info;
      const bool idsRgb = c[0].component_id == 'R' && c[1].component_id == 'G' && c[2].component_id == 'B';
      return idsRgb || (transform == 0 && !cinfo.saw_JFIF_marker) ? 1 : 2;
    }
    case 4:
      return transform == 0 ? 3 : transform == 2 ? 4 : 5;
    default:
      return -1;
  }
}

// The decode proper. Only plain data lives across setjmp: the output buffer
// is freed here on every failure.
std::uint8_t* decode(const std::vector<std::uint8_t>& bytes, bool headerOnly, int& width, int& height,
                     std::string& reason) {
  jpeg_decompress_struct cinfo;
  ErrorManager errors;
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = failDecode;
  errors.base.emit_message = onMessage;
  errors.base.output_message = quiet;
  std::uint8_t* volatile out = nullptr;
  std::uint8_t* volatile row = nullptr;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    std::free(out);
    std::free(row);
    reason = errors.text;
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  width = static_cast<int>(cinfo.image_width);
  height = static_cast<int>(cinfo.image_height);
  const int model = stbColourModel(cinfo);
  if (headerOnly || model < 0) {
    if (model < 0) reason = "bad component count";
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  static constexpr J_COLOR_SPACE kIn[] = {JCS_GRAYSCALE, JCS_RGB, JCS_YCbCr, JCS_CMYK, JCS_YCCK, JCS_YCCK};
  static constexpr J_COLOR_SPACE kOut[] = {JCS_GRAYSCALE, JCS_RGB, JCS_RGB, JCS_CMYK, JCS_CMYK, JCS_CMYK};
  cinfo.jpeg_color_space = kIn[model];
  cinfo.out_color_space = kOut[model];
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = TRUE;
  cinfo.do_block_smoothing = FALSE;
  jpeg_start_decompress(&cinfo);
  const std::size_t w = cinfo.output_width;
  const std::size_t components = static_cast<std::size_t>(cinfo.output_components);
  out = static_cast<std::uint8_t*>(std::malloc(w * cinfo.output_height * 4));
  row = static_cast<std::uint8_t*>(std::malloc(w * components));
  if (out == nullptr || row == nullptr) {
    std::strcpy(errors.text, "outofmem");
    std::longjmp(errors.jump, 1);
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* target = out + static_cast<std::size_t>(cinfo.output_scanline) * w * 4;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* s = row + x * components;
      std::uint8_t* d = target + x * 4;
      switch (model) {
        case 0:
          d[0] = d[1] = d[2] = s[0];
          break;
        case 3:
        case 4:
          // YCCK comes out as CMYK with C = 255 - R: the same product.
          for (int c = 0; c < 3; ++c) d[c] = blinn(s[c], s[3]);
          break;
        case 5:
          for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(255 - s[c]);
          break;
        default:
          std::memcpy(d, s, 3);
          break;
      }
      d[3] = 255;
    }
  }
  std::free(row);
  row = nullptr;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  width = static_cast<int>(w);
  height = static_cast<int>(cinfo.output_height);
  return out;
}

}  // namespace

bool isJpegFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  int c = std::fgetc(file);
  bool jpeg = c == 0xFF;
  if (jpeg) {
    while ((c = std::fgetc(file)) == 0xFF) {
    }
    jpeg = c == 0xD8;
  }
  std::fclose(file);
  return jpeg;
}

bool readJpegSize(const std::string& path, int& width, int& height) {
  const std::optional<std::vector<std::uint8_t>> bytes = readFileBytes(path);
  if (!bytes) return false;
  std::string reason;
  width = 0;
  height = 0;
  (void)decode(*bytes, true, width, height, reason);
  return reason.empty() && width > 0 && height > 0;
}

std::uint8_t* loadJpegRgba8(const std::string& path, int& width, int& height, std::string& reason) {
  const std::optional<std::vector<std::uint8_t>> bytes = readFileBytes(path);
  if (!bytes) {
    reason = "can't fopen";
    return nullptr;
  }
  std::uint8_t* pixels = decode(*bytes, false, width, height, reason);
  if (pixels == nullptr && reason.empty()) reason = "Corrupt JPEG";
  return pixels;
}

}  // namespace velto::nodes::detail
