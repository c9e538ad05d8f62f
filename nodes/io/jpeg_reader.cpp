#include "nodes/io/jpeg_reader.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/input_file.h"
#include "nodes/io/decoded_image.h"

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
constexpr std::array<J_MESSAGE_CODE, 7> kDamagedDataWarnings = {
    JWRN_JPEG_EOF,
    JWRN_HIT_MARKER,
    JWRN_HUFF_BAD_CODE,
    JWRN_ARITH_BAD_CODE,
    JWRN_MUST_RESYNC,
    JWRN_BOGUS_PROGRESSION,
    JWRN_NOT_SEQUENTIAL,
};

bool isDamagedDataWarning(int code) {
  return std::find(kDamagedDataWarnings.begin(), kDamagedDataWarnings.end(), code) != kDamagedDataWarnings.end();
}

void onMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && isDamagedDataWarning(cinfo->err->msg_code)) failDecode(cinfo);
}

void quiet(j_common_ptr) {}

// The file's bytes handed to libjpeg a piece at a time. While its buffer
// holds 512 bytes or more per block of an MCU, libjpeg-turbo decodes the
// Huffman codes of a baseline scan on a fast path that takes a code it cannot
// decode for a zero and warns about nothing; pieces shorter than that keep it
// on the path that warns. Apart from the warning both paths decode alike.
constexpr std::size_t kSourcePiece = 256;

struct PieceSource {
  jpeg_source_mgr base;
  const JOCTET* next;  // the first byte not yet handed over
  const JOCTET* end;
};

// At the end of the data, as libjpeg's own memory source does: the warning
// (which ends the decode here) and an end-of-image marker in place of data.
boolean fillPiece(j_decompress_ptr cinfo) {
  static const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
  auto* source = reinterpret_cast<PieceSource*>(cinfo->src);
  if (source->next == source->end) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->base.next_input_byte = kEndOfImage;
    source->base.bytes_in_buffer = 2;
    return TRUE;
  }
  const std::size_t piece = std::min(kSourcePiece, static_cast<std::size_t>(source->end - source->next));
  source->base.next_input_byte = source->next;
  source->base.bytes_in_buffer = piece;
  source->next += piece;
  return TRUE;
}

void skipBytes(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = cinfo->src;
  auto left = static_cast<unsigned long>(count);
  while (left > source->bytes_in_buffer) {
    left -= static_cast<unsigned long>(source->bytes_in_buffer);
    (void)fillPiece(cinfo);
  }
  source->next_input_byte += left;
  source->bytes_in_buffer -= left;
}

void noSourceStep(j_decompress_ptr) {}

void usePieceSource(jpeg_decompress_struct& cinfo, PieceSource& source, const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) ERREXIT(&cinfo, JERR_INPUT_EMPTY);  // as libjpeg's memory source says
  source.base.next_input_byte = nullptr;
  source.base.bytes_in_buffer = 0;
  source.base.init_source = noSourceStep;
  source.base.fill_input_buffer = fillPiece;
  source.base.skip_input_data = skipBytes;
  source.base.resync_to_restart = jpeg_resync_to_restart;
  source.base.term_source = noSourceStep;
  source.next = bytes;
  source.end = bytes + size;
  cinfo.src = &source.base;
}

// Errors end the decode, and so do warnings about damaged data (onMessage).
void useErrorManager(jpeg_decompress_struct& cinfo, ErrorManager& errors) {
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = failDecode;
  errors.base.emit_message = onMessage;
  errors.base.output_message = quiet;
}

// x * y / 255 rounded, as stb_image combines a CMYK channel with K.
std::uint8_t blinn(unsigned x, unsigned y) {
  const unsigned t = x * y + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// What stb_image makes of the frame's components: 0 grey, 1 RGB, 2 YCbCr,
// 3 CMYK, 4 YCCK, 5 YCbCr with a fourth component it ignores. stb_image
// takes four components without an Adobe marker for the last; by libjpeg's
// rule for a frame without the marker they are CMYK, and are read as the
// marked CMYK file is.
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
      return transform == 0 || !cinfo.saw_Adobe_marker ? 3 : transform == 2 ? 4 : 5;
    default:
      return -1;
  }
}

// The pixels are rebuilt from libjpeg-turbo's coefficients with stb_image's
// arithmetic (integer IDCT with 12-bit constants, its chroma upsampling and
// its fixed-point YCbCr conversion), so a JPEG file decodes to the same
// values as it always has. libjpeg-turbo's own output differs from those by
// up to three code values.

inline std::uint8_t clampByte(std::int64_t x) {
  return x < 0 ? 0 : x > 255 ? 255 : static_cast<std::uint8_t>(x);
}

constexpr int fixed12(float x) { return static_cast<int>(x * 4096 + 0.5f); }

// One 8-point inverse DCT; the even part in x0..x3, the odd part in t0..t3.
struct Idct1d {
  // 64-bit sums: a damaged file's coefficients overflow 32 bits in the second
  // pass; real images never come near, so their values are unchanged.
  std::int64_t x0, x1, x2, x3, t0, t1, t2, t3;
  Idct1d(int s0, int s1, int s2, int s3, int s4, int s5, int s6, int s7) {
    std::int64_t p2 = s2;
    std::int64_t p3 = s6;
    std::int64_t p1 = (p2 + p3) * fixed12(0.5411961f);
    t2 = p1 + p3 * fixed12(-1.847759065f);
    t3 = p1 + p2 * fixed12(0.765366865f);
    p2 = s0;
    p3 = s4;
    t0 = (p2 + p3) * 4096;
    t1 = (p2 - p3) * 4096;
    x0 = t0 + t3;
    x3 = t0 - t3;
    x1 = t1 + t2;
    x2 = t1 - t2;
    t0 = s7;
    t1 = s5;
    t2 = s3;
    t3 = s1;
    p3 = t0 + t2;
    std::int64_t p4 = t1 + t3;
    p1 = t0 + t3;
    p2 = t1 + t2;
    const std::int64_t p5 = (p3 + p4) * fixed12(1.175875602f);
    t0 = t0 * fixed12(0.298631336f);
    t1 = t1 * fixed12(2.053119869f);
    t2 = t2 * fixed12(3.072711026f);
    t3 = t3 * fixed12(1.501321110f);
    p1 = p5 + p1 * fixed12(-0.899976223f);
    p2 = p5 + p2 * fixed12(-2.562915447f);
    p3 = p3 * fixed12(-1.961570560f);
    p4 = p4 * fixed12(-0.390180644f);
    t3 += p1 + p4;
    t2 += p2 + p3;
    t1 += p2 + p4;
    t0 += p1 + p3;
  }
};

// One block of quantised coefficients (natural order) to 8 x 8 samples, a
// column and a row at a time in 64 bits.
void idctBlockWide(const JCOEF* coefficients, const UINT16* quant, std::uint8_t* out, std::size_t stride) {
  short d[64];
  // The dequantised value is kept in 16 bits, as it always was.
  for (int i = 0; i < 64; ++i) d[i] = static_cast<short>(coefficients[i] * quant[i]);
  int v[64];
  for (int i = 0; i < 8; ++i) {
    const short* c = d + i;
    if (c[8] == 0 && c[16] == 0 && c[24] == 0 && c[32] == 0 && c[40] == 0 && c[48] == 0 && c[56] == 0) {
      for (int k = 0; k < 8; ++k) v[i + 8 * k] = c[0] * 4;
      continue;
    }
    Idct1d f(c[0], c[8], c[16], c[24], c[32], c[40], c[48], c[56]);
    // Constants scaled by 1 << 12; two bits of precision stay.
    f.x0 += 512;
    f.x1 += 512;
    f.x2 += 512;
    f.x3 += 512;
    v[i + 0] = (f.x0 + f.t3) >> 10;
    v[i + 56] = (f.x0 - f.t3) >> 10;
    v[i + 8] = (f.x1 + f.t2) >> 10;
    v[i + 48] = (f.x1 - f.t2) >> 10;
    v[i + 16] = (f.x2 + f.t1) >> 10;
    v[i + 40] = (f.x2 - f.t1) >> 10;
    v[i + 24] = (f.x3 + f.t0) >> 10;
    v[i + 32] = (f.x3 - f.t0) >> 10;
  }
  for (int i = 0; i < 8; ++i, out += stride) {
    const int* r = v + 8 * i;
    Idct1d f(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    // 1 << 17 in all (constants, the two kept bits, the 1/8 of both passes),
    // rounded, and the 128 offset added before the shift.
    constexpr int kBias = 65536 + (128 << 17);
    f.x0 += kBias;
    f.x1 += kBias;
    f.x2 += kBias;
    f.x3 += kBias;
    out[0] = clampByte((f.x0 + f.t3) >> 17);
    out[7] = clampByte((f.x0 - f.t3) >> 17);
    out[1] = clampByte((f.x1 + f.t2) >> 17);
    out[6] = clampByte((f.x1 - f.t2) >> 17);
    out[2] = clampByte((f.x2 + f.t1) >> 17);
    out[5] = clampByte((f.x2 - f.t1) >> 17);
    out[3] = clampByte((f.x3 + f.t0) >> 17);
    out[4] = clampByte((f.x3 - f.t0) >> 17);
  }
}

#if defined(__AVX2__)
// Idct1d on eight columns or rows at once, one in each 32-bit lane: the
// same sums, exact in 32 bits when every input lies within ±kNarrowLimit.
// Sums and products wrap around alike in 32 bits, so only the outputs must
// fit: each is a sum of the inputs times weights whose magnitudes add up to
// at most 30,610, which with the rounding bias stays below 2^29.
constexpr int kNarrowLimit = 16384;

struct Idct8 {
  __m256i x0, x1, x2, x3, t0, t1, t2, t3;
  explicit Idct8(const __m256i* s) {
    const auto mul = [](__m256i a, int c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); };
    const auto add = [](__m256i a, __m256i b) { return _mm256_add_epi32(a, b); };
    const auto sub = [](__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); };
    __m256i p2 = s[2];
    __m256i p3 = s[6];
    __m256i p1 = mul(add(p2, p3), fixed12(0.5411961f));
    t2 = add(p1, mul(p3, fixed12(-1.847759065f)));
    t3 = add(p1, mul(p2, fixed12(0.765366865f)));
    p2 = s[0];
    p3 = s[4];
    t0 = _mm256_slli_epi32(add(p2, p3), 12);
    t1 = _mm256_slli_epi32(sub(p2, p3), 12);
    x0 = add(t0, t3);
    x3 = sub(t0, t3);
    x1 = add(t1, t2);
    x2 = sub(t1, t2);
    t0 = s[7];
    t1 = s[5];
    t2 = s[3];
    t3 = s[1];
    p3 = add(t0, t2);
    __m256i p4 = add(t1, t3);
    p1 = add(t0, t3);
    p2 = add(t1, t2);
    const __m256i p5 = mul(add(p3, p4), fixed12(1.175875602f));
    t0 = mul(t0, fixed12(0.298631336f));
    t1 = mul(t1, fixed12(2.053119869f));
    t2 = mul(t2, fixed12(3.072711026f));
    t3 = mul(t3, fixed12(1.501321110f));
    p1 = add(p5, mul(p1, fixed12(-0.899976223f)));
    p2 = add(p5, mul(p2, fixed12(-2.562915447f)));
    p3 = mul(p3, fixed12(-1.961570560f));
    p4 = mul(p4, fixed12(-0.390180644f));
    t3 = add(t3, add(p1, p4));
    t2 = add(t2, add(p2, p3));
    t1 = add(t1, add(p2, p4));
    t0 = add(t0, add(p1, p3));
  }
  // The eight outputs in order, each (x ± t + bias) >> kShift.
  template <int kShift>
  void outputs(int bias, __m256i* o) const {
    const __m256i b = _mm256_set1_epi32(bias);
    const __m256i y0 = _mm256_add_epi32(x0, b);
    const __m256i y1 = _mm256_add_epi32(x1, b);
    const __m256i y2 = _mm256_add_epi32(x2, b);
    const __m256i y3 = _mm256_add_epi32(x3, b);
    o[0] = _mm256_srai_epi32(_mm256_add_epi32(y0, t3), kShift);
    o[7] = _mm256_srai_epi32(_mm256_sub_epi32(y0, t3), kShift);
    o[1] = _mm256_srai_epi32(_mm256_add_epi32(y1, t2), kShift);
    o[6] = _mm256_srai_epi32(_mm256_sub_epi32(y1, t2), kShift);
    o[2] = _mm256_srai_epi32(_mm256_add_epi32(y2, t1), kShift);
    o[5] = _mm256_srai_epi32(_mm256_sub_epi32(y2, t1), kShift);
    o[3] = _mm256_srai_epi32(_mm256_add_epi32(y3, t0), kShift);
    o[4] = _mm256_srai_epi32(_mm256_sub_epi32(y3, t0), kShift);
  }
};

// An 8 x 8 matrix of 32-bit lanes turned about its diagonal.
[[gnu::always_inline]] inline void transpose8(__m256i* m) {
  __m256i a[8];
  for (int i = 0; i < 8; i += 2) {
    a[i] = _mm256_unpacklo_epi32(m[i], m[i + 1]);
    a[i + 1] = _mm256_unpackhi_epi32(m[i], m[i + 1]);
  }
  __m256i b[8];
  for (int i = 0; i < 8; i += 4) {
    b[i] = _mm256_unpacklo_epi64(a[i], a[i + 2]);
    b[i + 1] = _mm256_unpackhi_epi64(a[i], a[i + 2]);
    b[i + 2] = _mm256_unpacklo_epi64(a[i + 1], a[i + 3]);
    b[i + 3] = _mm256_unpackhi_epi64(a[i + 1], a[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    m[i] = _mm256_permute2x128_si256(b[i], b[i + 4], 0x20);
    m[i + 4] = _mm256_permute2x128_si256(b[i], b[i + 4], 0x31);
  }
}

// Whether every lane of the eight vectors lies within ±kNarrowLimit.
[[gnu::always_inline]] inline bool withinNarrowLimit(const __m256i* m) {
  __m256i largest = _mm256_abs_epi32(m[0]);
  for (int i = 1; i < 8; ++i) largest = _mm256_max_epi32(largest, _mm256_abs_epi32(m[i]));
  const __m256i beyond = _mm256_cmpgt_epi32(largest, _mm256_set1_epi32(kNarrowLimit));
  return _mm256_testz_si256(beyond, beyond) != 0;
}
#endif

// One block of quantised coefficients (natural order) to 8 x 8 samples: the
// columns, then the rows, eight at a time in 32 bits where that is exact,
// otherwise (samples of damaged files) in 64 bits.
void idctBlock(const JCOEF* coefficients, const UINT16* quant, std::uint8_t* out, std::size_t stride) {
#if defined(__AVX2__)
  static_assert(sizeof(JCOEF) == 2 && sizeof(UINT16) == 2);
  __m256i m[8];
  for (int k = 0; k < 8; ++k) {
    // The dequantised value is kept in 16 bits, as it always was.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 8 * k));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * k));
    m[k] = _mm256_cvtepi16_epi32(_mm_mullo_epi16(c, q));
  }
  if (!withinNarrowLimit(m)) {
    idctBlockWide(coefficients, quant, out, stride);
    return;
  }
  // Columns: lane i of row k is d[8k + i]; a column whose coefficients
  // below the first are all 0 gives 4 times its first, as the sums do.
  __m256i v[8];
  Idct8(m).outputs<10>(512, v);
  if (!withinNarrowLimit(v)) {
    idctBlockWide(coefficients, quant, out, stride);
    return;
  }
  // Rows: lane r of column k is v[8r + k].
  transpose8(v);
  __m256i o[8];
  // 1 << 17 in all, rounded, and the 128 offset added before the shift.
  Idct8(v).outputs<17>(65536 + (128 << 17), o);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi32(255);
  for (int j = 0; j < 8; ++j) o[j] = _mm256_min_epi32(_mm256_max_epi32(o[j], zero), top);
  transpose8(o);
  // Rows r and r + 1 in 16 bits, four of them in bytes, sorted so each
  // row's eight bytes lie side by side.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int r = 0; r < 8; r += 4) {
    const __m256i bytes = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(_mm256_packus_epi32(o[r], o[r + 1]), _mm256_packus_epi32(o[r + 2], o[r + 3])), order);
    alignas(32) std::uint8_t rows[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(rows), bytes);
    for (int i = 0; i < 4; ++i) std::memcpy(out + static_cast<std::size_t>(r + i) * stride, rows + 8 * i, 8);
  }
#else
  idctBlockWide(coefficients, quant, out, stride);
#endif
}

// One output row of a component stored at 1/hs of the width, from its
// nearer and farther stored row; w is the stored sample count used.
// Returns the row (`near` itself when nothing is to be done).
const std::uint8_t* upsampleRow(std::uint8_t* out, const std::uint8_t* near, const std::uint8_t* far, int w, int hs,
                                int vs) {
  const auto div4 = [](int x) { return static_cast<std::uint8_t>(x >> 2); };
  const auto div16 = [](int x) { return static_cast<std::uint8_t>(x >> 4); };
  if (hs == 1 && vs == 1) return near;
  if (hs == 1 && vs == 2) {
    for (int i = 0; i < w; ++i) out[i] = div4(3 * near[i] + far[i] + 2);
    return out;
  }
  if (hs == 2 && vs == 1) {
    if (w == 1) {
      out[0] = out[1] = near[0];
      return out;
    }
    out[0] = near[0];
    out[1] = div4(near[0] * 3 + near[1] + 2);
    int i = 1;
    for (; i < w - 1; ++i) {
      const int n = 3 * near[i] + 2;
      out[i * 2] = div4(n + near[i - 1]);
      out[i * 2 + 1] = div4(n + near[i + 1]);
    }
    // The last pair weighs its two samples as the first one of a row does.
    out[i * 2] = div4(near[w - 2] * 3 + near[w - 1] + 2);
    out[i * 2 + 1] = near[w - 1];
    return out;
  }
  if (hs == 2 && vs == 2) {
    if (w == 1) {
      out[0] = out[1] = div4(3 * near[0] + far[0] + 2);
      return out;
    }
    int t1 = 3 * near[0] + far[0];
    out[0] = div4(t1 + 2);
    for (int i = 1; i < w; ++i) {
      const int t0 = t1;
      t1 = 3 * near[i] + far[i];
      out[i * 2 - 1] = div16(3 * t0 + t1 + 8);
      out[i * 2] = div16(3 * t1 + t0 + 8);
    }
    out[w * 2 - 1] = div4(t1 + 2);
    return out;
  }
  for (int i = 0; i < w; ++i) {
    for (int j = 0; j < hs; ++j) out[i * hs + j] = near[i];
  }
  return out;
}

// stb_image's fixed-point YCbCr to RGB, the same in its SIMD and plain code,
// alpha 255; eight pixels at a time in 32-bit lanes, where the sums are the
// same 32-bit sums and packing with saturation clamps as clampByte does.
void yccToRgb(std::uint8_t* out, const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
              std::size_t count) {
  const auto fixed20 = [](float x) { return static_cast<int>(x * 4096.0f + 0.5f) << 8; };
  const int crR = fixed20(1.40200f);
  const int crG = -fixed20(0.71414f);
  const int cbG = -fixed20(0.34414f);
  const int cbB = fixed20(1.77200f);
  std::size_t i = 0;
#if defined(__AVX2__)
  const auto bytesAt = [](const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  };
  const __m256i half = _mm256_set1_epi32(128);
  const __m256i rounding = _mm256_set1_epi32(1 << 19);
  const __m256i highBits = _mm256_set1_epi32(static_cast<int>(0xffff0000u));
  const __m256i opaque = _mm256_set1_epi32(255);
  // Per 16 bytes: R of pixels 0 to 3, G, B, alpha, taken pixel by pixel.
  const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1,
                                              5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  for (; i + 8 <= count; i += 8) {
    const __m256i yFixed = _mm256_add_epi32(_mm256_slli_epi32(bytesAt(y + i), 20), rounding);
    const __m256i r = _mm256_sub_epi32(bytesAt(cr + i), half);
    const __m256i b = _mm256_sub_epi32(bytesAt(cb + i), half);
    const __m256i red = _mm256_srai_epi32(_mm256_add_epi32(yFixed, _mm256_mullo_epi32(r, _mm256_set1_epi32(crR))), 20);
    const __m256i blueOfGreen = _mm256_and_si256(_mm256_mullo_epi32(b, _mm256_set1_epi32(cbG)), highBits);
    const __m256i green = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(yFixed, _mm256_mullo_epi32(r, _mm256_set1_epi32(crG))), blueOfGreen), 20);
    const __m256i blue = _mm256_srai_epi32(_mm256_add_epi32(yFixed, _mm256_mullo_epi32(b, _mm256_set1_epi32(cbB))), 20);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(red, green), _mm256_packs_epi32(blue, opaque));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), _mm256_shuffle_epi8(bytes, interleave));
  }
#endif
  for (out += 4 * i; i < count; ++i, out += 4) {
    const int yFixed = (y[i] << 20) + (1 << 19);
    const int r = cr[i] - 128;
    const int b = cb[i] - 128;
    // The blue part of green drops its low 16 bits, as it always did.
    out[0] = clampByte((yFixed + r * crR) >> 20);
    out[1] = clampByte((yFixed + r * crG + static_cast<int>(static_cast<unsigned>(b * cbG) & 0xffff0000u)) >> 20);
    out[2] = clampByte((yFixed + b * cbB) >> 20);
    out[3] = 255;
  }
}

constexpr int kMaxComponents = 4;

// Buffers that must outlive a longjmp: plain pointers, freed by the caller.
struct Buffers {
  std::uint8_t* out = nullptr;
  std::uint8_t* planes[kMaxComponents] = {};
  std::uint8_t* lines[kMaxComponents] = {};
  void release() {
    std::free(out);
    for (int k = 0; k < kMaxComponents; ++k) {
      std::free(planes[k]);
      std::free(lines[k]);
      planes[k] = lines[k] = nullptr;
    }
    out = nullptr;
  }
};

struct Plane {
  std::size_t stride = 0;  // bytes per stored row
  int rows = 0;            // stored rows holding samples of the image
  int hs = 1;              // output pixels per stored sample, across and down
  int vs = 1;
  int wLow = 0;  // stored samples per row that the output uses
  std::size_t blocksWide = 0;  // blocks per row and rows of blocks in the coefficients
  std::size_t blocksHigh = 0;
};

struct Frame {
  int model = 0;
  bool keepCmyk = false;  // CMYK and YCCK give their inks
  int components = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  Plane planes[kMaxComponents];
};

// The layout of every component's samples, with room for `blockRows` rows
// of blocks of each (0: all of them) and for one upsampled row.
void setUpPlanes(jpeg_decompress_struct& cinfo, Frame& frame, Buffers& b, ErrorManager& errors,
                 std::size_t blockRows) {
  frame.components = cinfo.num_components;
  frame.width = cinfo.image_width;
  frame.height = cinfo.image_height;
  const std::size_t width = frame.width;
  const std::size_t height = frame.height;
  for (int k = 0; k < frame.components; ++k) {
    const jpeg_component_info& c = cinfo.comp_info[k];
    if (cinfo.max_h_samp_factor % c.h_samp_factor != 0 || cinfo.max_v_samp_factor % c.v_samp_factor != 0 ||
        c.quant_table == nullptr) {
      std::strcpy(errors.text, "unsupported sampling factors");
      std::longjmp(errors.jump, 1);
    }
    // The coefficient arrays are whole MCUs of the component.
    const std::size_t blocksWide = (c.width_in_blocks + c.h_samp_factor - 1) / c.h_samp_factor * c.h_samp_factor;
    const std::size_t blocksHigh = (c.height_in_blocks + c.v_samp_factor - 1) / c.v_samp_factor * c.v_samp_factor;
    Plane& p = frame.planes[k];
    p.stride = blocksWide * DCTSIZE;
    p.blocksWide = blocksWide;
    p.blocksHigh = blocksHigh;
    p.hs = cinfo.max_h_samp_factor / c.h_samp_factor;
    p.vs = cinfo.max_v_samp_factor / c.v_samp_factor;
    p.wLow = static_cast<int>((width + p.hs - 1) / p.hs);
    p.rows = static_cast<int>((height * c.v_samp_factor + cinfo.max_v_samp_factor - 1) / cinfo.max_v_samp_factor);
    const std::size_t held = blockRows == 0 ? blocksHigh : blockRows;
    b.planes[k] = static_cast<std::uint8_t*>(std::malloc(p.stride * held * DCTSIZE));
    b.lines[k] = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(p.wLow) * p.hs));
    if (b.planes[k] == nullptr || b.lines[k] == nullptr) {
      std::strcpy(errors.text, "outofmem");
      std::longjmp(errors.jump, 1);
    }
  }
}

// Block row `by` of component k to its eight rows of samples at `out`.
void buildBlockRow(jpeg_decompress_struct& cinfo, jvirt_barray_ptr* coefficients, const Frame& frame, int k,
                   std::size_t by, std::uint8_t* out) {
  const Plane& p = frame.planes[k];
  const UINT16* quant = cinfo.comp_info[k].quant_table->quantval;
  JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), coefficients[k],
                                                      static_cast<JDIMENSION>(by), 1, FALSE);
  for (std::size_t bx = 0; bx < p.blocksWide; ++bx) idctBlock(row[0][bx], quant, out + bx * DCTSIZE, p.stride);
}

// The coefficients of every component to samples.
void buildPlanes(jpeg_decompress_struct& cinfo, jvirt_barray_ptr* coefficients, Frame& frame, Buffers& b,
                 ErrorManager& errors) {
  setUpPlanes(cinfo, frame, b, errors, 0);
  for (int k = 0; k < frame.components; ++k) {
    const Plane& p = frame.planes[k];
    for (std::size_t by = 0; by < p.blocksHigh; ++by) {
      buildBlockRow(cinfo, coefficients, frame, k, by, b.planes[k] + by * DCTSIZE * p.stride);
    }
  }
}

// Each component walks down its stored rows: an output row blends the
// nearer stored row with the one above or below it.
struct Walk {
  int line0 = 0, line1 = 0;  // the two stored rows blended
  int ystep = 0, ypos = 0;
};

// The next output row (the rows before it converted already, in order) as
// RGBA at d; planeRow(k, line) gives where stored row `line` of component k lies.
template <class PlaneRow>
void convertRow(const Frame& frame, Buffers& b, Walk* walks, std::uint8_t* d, const PlaneRow& planeRow) {
  const int model = frame.model;
  const std::size_t width = frame.width;
  const std::uint8_t* rows[kMaxComponents] = {};
  for (int k = 0; k < frame.components; ++k) {
    const Plane& p = frame.planes[k];
    Walk& w = walks[k];
    const bool bottom = w.ystep >= (p.vs >> 1);
    const std::uint8_t* line0 = planeRow(k, w.line0);
    const std::uint8_t* line1 = planeRow(k, w.line1);
    rows[k] = upsampleRow(b.lines[k], bottom ? line1 : line0, bottom ? line0 : line1, p.wLow, p.hs, p.vs);
    if (++w.ystep >= p.vs) {
      w.ystep = 0;
      w.line0 = w.line1;
      if (++w.ypos < p.rows) ++w.line1;
    }
  }
  switch (model) {
    case 0:
      for (std::size_t x = 0; x < width; ++x) d[x * 4] = d[x * 4 + 1] = d[x * 4 + 2] = rows[0][x];
      break;
    case 1:
      for (std::size_t x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) d[x * 4 + c] = rows[c][x];
      }
      break;
    case 3:
      // Stored as Adobe writes CMYK: 255 is no ink.
      for (std::size_t x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
          d[x * 4 + c] = frame.keepCmyk ? static_cast<std::uint8_t>(255 - rows[c][x]) : blinn(rows[c][x], rows[3][x]);
        }
      }
      break;
    default:
      yccToRgb(d, rows[0], rows[1], rows[2], width);
      // YCCK's colour part is the inks (its complement is what CMYK stores).
      if (model == 4 && !frame.keepCmyk) {
        for (std::size_t x = 0; x < width; ++x) {
          for (int c = 0; c < 3; ++c) d[x * 4 + c] = blinn(255 - d[x * 4 + c], rows[3][x]);
        }
      }
      break;
  }
  const bool inks = frame.keepCmyk && (model == 3 || model == 4);
  for (std::size_t x = 0; x < width; ++x) d[x * 4 + 3] = inks ? static_cast<std::uint8_t>(255 - rows[3][x]) : 255;
}

void startWalks(const Frame& frame, Walk* walks) {
  for (int k = 0; k < frame.components; ++k) walks[k].ystep = frame.planes[k].vs >> 1;
}

// The samples to RGBA rows; false when memory runs out.
bool convertRows(const Frame& frame, Buffers& b) {
  const std::size_t width = frame.width;
  const std::size_t height = frame.height;
  b.out = static_cast<std::uint8_t*>(std::malloc(width * height * 4));
  if (b.out == nullptr) return false;
  Walk walks[kMaxComponents];
  startWalks(frame, walks);
  const auto planeRow = [&](int k, int line) {
    return b.planes[k] + static_cast<std::size_t>(line) * frame.planes[k].stride;
  };
  for (std::size_t j = 0; j < height; ++j) convertRow(frame, b, walks, b.out + j * width * 4, planeRow);
  return true;
}

// Rows handed over a band at a time.
constexpr std::size_t kBandRows = 64;

// The samples to RGBA rows a band at a time, handed to `handlers`: each
// component's blocks are turned into samples a row of blocks at a time, just
// before a row needs them, into two rows of blocks that take turns (an output
// row reads two neighbouring stored rows, which lie in one row of blocks or
// in two neighbouring ones). b.out holds a band.
void streamRows(jpeg_decompress_struct& cinfo, jvirt_barray_ptr* coefficients, const Frame& frame, Buffers& b,
                const JpegRowHandlers& handlers) {
  const std::size_t width = frame.width;
  const std::size_t height = frame.height;
  std::size_t built[kMaxComponents] = {};  // rows of blocks made so far
  Walk walks[kMaxComponents];
  startWalks(frame, walks);
  const auto planeRow = [&](int k, int line) {
    const Plane& p = frame.planes[k];
    const auto blockRow = static_cast<std::size_t>(line) / DCTSIZE;
    const auto slot = [&](std::size_t n) { return b.planes[k] + n % 2 * DCTSIZE * p.stride; };
    for (; built[k] <= blockRow; ++built[k]) buildBlockRow(cinfo, coefficients, frame, k, built[k], slot(built[k]));
    return slot(blockRow) + static_cast<std::size_t>(line) % DCTSIZE * p.stride;
  };
  for (std::size_t j0 = 0; j0 < height; j0 += kBandRows) {
    const std::size_t j1 = std::min(height, j0 + kBandRows);
    for (std::size_t j = j0; j < j1; ++j) convertRow(frame, b, walks, b.out + (j - j0) * width * 4, planeRow);
    handlers.rows(static_cast<int>(j0), static_cast<int>(j1), b.out, width * 4);
  }
}

// The decode proper. Only plain data lives across setjmp: the buffers are
// freed here on every failure. The pixels go into `pixels`, or with
// `handlers` to them; true when they all went.
bool decode(const std::vector<std::uint8_t>& bytes, bool headerOnly, bool keepCmyk, int& width, int& height,
            JpegSamples& samples, std::string& reason, std::uint8_t*& pixels,
            const JpegRowHandlers* handlers = nullptr) {
  jpeg_decompress_struct cinfo;
  ErrorManager errors;
  useErrorManager(cinfo, errors);
  Buffers buffers;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    buffers.release();
    reason = errors.text;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  PieceSource source;
  usePieceSource(cinfo, source, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  width = static_cast<int>(cinfo.image_width);
  height = static_cast<int>(cinfo.image_height);
  const int model = stbColourModel(cinfo);
  if (headerOnly || model < 0) {
    if (model < 0) reason = "bad component count";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (cinfo.data_precision != 8) {
    std::strcpy(errors.text, "only 8-bit");
    std::longjmp(errors.jump, 1);
  }
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&cinfo);
  if (coefficients == nullptr) {
    std::strcpy(errors.text, "Corrupt JPEG");
    std::longjmp(errors.jump, 1);
  }
  Frame frame;
  frame.model = model;
  frame.keepCmyk = keepCmyk;
  samples = model == 0                                ? JpegSamples::Grey
            : keepCmyk && (model == 3 || model == 4) ? JpegSamples::Cmyk
                                                     : JpegSamples::Rgb;
  if (handlers != nullptr) {
    // Every failure of the file is behind: its coefficients are all read.
    setUpPlanes(cinfo, frame, buffers, errors, 2);
    buffers.out = static_cast<std::uint8_t*>(std::malloc(frame.width * kBandRows * 4));
    if (buffers.out == nullptr) {
      std::strcpy(errors.text, "outofmem");
      std::longjmp(errors.jump, 1);
    }
    try {
      handlers->start(width, height, samples);
      streamRows(cinfo, coefficients, frame, buffers, *handlers);
    } catch (...) {
      jpeg_destroy_decompress(&cinfo);
      buffers.release();
      throw;
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    buffers.release();
    return true;
  }
  buildPlanes(cinfo, coefficients, frame, buffers, errors);
  // The coefficients go before the RGBA buffer comes: the peak is the
  // samples and the RGBA image, as it always was.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (!convertRows(frame, buffers)) {
    buffers.release();
    reason = "outofmem";
    return false;
  }
  pixels = buffers.out;
  buffers.out = nullptr;
  buffers.release();
  return true;
}

}  // namespace

bool isJpegFile(const std::string& path) {
  // Fill bytes may run on; a head of nothing but fill bytes counts as JPEG
  // (libjpeg-turbo refuses it) so that stb_image never sees it.
  constexpr std::size_t kHead = 4096;
  const std::vector<std::uint8_t> head = core::readInputFileHead(path, kHead);
  if (head.empty() || head[0] != 0xFF) return false;
  std::size_t i = 1;
  while (i < head.size() && head[i] == 0xFF) ++i;
  return i < head.size() ? head[i] == 0xD8 : head.size() == kHead;
}

bool readJpegSize(const std::string& path, int& width, int& height) {
  const std::optional<std::vector<std::uint8_t>> bytes = core::readInputFile(path, kMaxImageFileBytes);
  if (!bytes) return false;
  std::string reason;
  width = 0;
  height = 0;
  JpegSamples samples = JpegSamples::Rgb;
  std::uint8_t* pixels = nullptr;
  (void)decode(*bytes, true, false, width, height, samples, reason, pixels);
  return reason.empty() && width > 0 && height > 0;
}

std::uint8_t* loadJpegRgba8(const std::string& path, int& width, int& height, std::string& reason, bool keepCmyk,
                            JpegSamples* samples) {
  const std::optional<std::vector<std::uint8_t>> bytes = core::readInputFile(path, kMaxImageFileBytes);
  if (!bytes) {
    reason = "can't fopen";
    return nullptr;
  }
  JpegSamples kind = JpegSamples::Rgb;
  std::uint8_t* pixels = nullptr;
  (void)decode(*bytes, false, keepCmyk, width, height, kind, reason, pixels);
  if (samples != nullptr) *samples = kind;
  if (pixels == nullptr && reason.empty()) reason = "Corrupt JPEG";
  return pixels;
}

bool readJpegRgba8Rows(const std::string& path, std::string& reason, bool keepCmyk,
                       const JpegRowHandlers& handlers) {
  const std::optional<std::vector<std::uint8_t>> bytes = core::readInputFile(path, kMaxImageFileBytes);
  if (!bytes) {
    reason = "can't fopen";
    return false;
  }
  int width = 0;
  int height = 0;
  JpegSamples kind = JpegSamples::Rgb;
  std::uint8_t* pixels = nullptr;
  if (decode(*bytes, false, keepCmyk, width, height, kind, reason, pixels, &handlers)) return true;
  if (reason.empty()) reason = "Corrupt JPEG";
  return false;
}

bool isDamagedJpegDataWarning(const char* text) {
  // Each warning's format up to its first argument, from the library's own
  // message table: what every text of that warning starts with.
  static const std::vector<std::string> starts = [] {
    jpeg_error_mgr manager;
    jpeg_std_error(&manager);
    std::vector<std::string> out;
    for (const J_MESSAGE_CODE code : kDamagedDataWarnings) {
      const char* format = code <= manager.last_jpeg_message ? manager.jpeg_message_table[code] : nullptr;
      const std::size_t length = format == nullptr ? 0 : std::strcspn(format, "%");
      if (length > 0) out.emplace_back(format, length);
    }
    return out;
  }();
  return text != nullptr && std::any_of(starts.begin(), starts.end(), [&](const std::string& start) {
           return std::strncmp(text, start.c_str(), start.size()) == 0;
         });
}

namespace {

void ignoreMessage(j_common_ptr, int) {}

// Whether the first scan is sequential Huffman data, the only kind
// libjpeg-turbo decodes on its fast path, whose tables are all defined.
bool firstScanHasDefinedHuffmanTables(const jpeg_decompress_struct& cinfo) {
  if (cinfo.progressive_mode || cinfo.arith_code) return false;
  for (int i = 0; i < cinfo.comps_in_scan; ++i) {
    const jpeg_component_info* c = cinfo.cur_comp_info[i];
    if (c == nullptr || c->dc_tbl_no < 0 || c->dc_tbl_no >= NUM_HUFF_TBLS || c->ac_tbl_no < 0 ||
        c->ac_tbl_no >= NUM_HUFF_TBLS || cinfo.dc_huff_tbl_ptrs[c->dc_tbl_no] == nullptr ||
        cinfo.ac_huff_tbl_ptrs[c->ac_tbl_no] == nullptr) {
      return false;
    }
  }
  return cinfo.comps_in_scan > 0;
}

}  // namespace

JpegEntropyData checkJpegEntropyData(const std::uint8_t* tables, std::size_t tablesSize, const std::uint8_t* data,
                                     std::size_t size, std::uint32_t maxWidth, std::uint32_t maxHeight,
                                     std::string& reason) {
  jpeg_decompress_struct cinfo;
  ErrorManager errors;
  useErrorManager(cinfo, errors);
  PieceSource source;
  if (setjmp(errors.jump) != 0) {
    // Warnings and errors have codes of their own.
    const bool damaged = isDamagedDataWarning(errors.base.msg_code);
    jpeg_destroy_decompress(&cinfo);
    if (!damaged) return JpegEntropyData::NotChecked;
    reason = errors.text;
    return JpegEntropyData::Damaged;
  }
  jpeg_create_decompress(&cinfo);
  if (tablesSize > 0) {
    errors.base.emit_message = ignoreMessage;
    usePieceSource(cinfo, source, tables, tablesSize);
    if (jpeg_read_header(&cinfo, FALSE) != JPEG_HEADER_TABLES_ONLY) {
      jpeg_destroy_decompress(&cinfo);
      return JpegEntropyData::NotChecked;
    }
    errors.base.emit_message = onMessage;
  }
  usePieceSource(cinfo, source, data, size);
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.image_width > maxWidth || cinfo.image_height > maxHeight || !firstScanHasDefinedHuffmanTables(cinfo)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegEntropyData::NotChecked;
  }
  (void)jpeg_read_coefficients(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return JpegEntropyData::Intact;
}

void idctJpegBlock(const std::int16_t* coefficients, const std::uint16_t* quant, std::uint8_t* out,
                   std::size_t stride) {
  idctBlock(coefficients, quant, out, stride);
}

void yccToRgbaRow(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::size_t count,
                  std::uint8_t* rgba) {
  yccToRgb(rgba, y, cb, cr, count);
}

}  // namespace velto::nodes::detail
