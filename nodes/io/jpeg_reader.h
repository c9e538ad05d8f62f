#pragma once

// JPEG files through libjpeg-turbo. The packaged stb_image writes past its
// Huffman tables and reads past its upsampling rows on damaged JPEG files, so
// JPEG files never reach it. libjpeg-turbo parses the file and decodes its
// coefficients; the pixels are rebuilt from those with stb_image's arithmetic,
// so they come out as stb_image gave them, colour conversions of grey, CMYK
// and YCCK files included, and the rest of the stb_image road (embedded
// profile, 8-bit linearisation) stays as it is. A CMYK file whose embedded
// profile is to convert it can have its inks instead.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velto::nodes::detail {

// True when the file starts with a JPEG start-of-image marker, FF D8, with
// any number of fill bytes FF before the D8: whatever stb_image would take
// for a JPEG file.
bool isJpegFile(const std::string& path);

// The pixel size in the frame header; false when the file is no readable JPEG.
bool readJpegSize(const std::string& path, int& width, int& height);

// What the four bytes per pixel of a decoded JPEG hold.
enum class JpegSamples { Rgb, Grey, Cmyk };

// The image as interleaved 8-bit RGBA (alpha 255), rows top to bottom, in a
// buffer from malloc that the caller frees. Null with `reason` set (the
// library's text) when the file cannot be decoded; damaged or missing data is
// a failure, not grey rows. `samples`, when given, says what came back: Grey
// for a one-component file (R = G = B), Cmyk for a CMYK or YCCK file when
// `keepCmyk` is set (its four inks, 0 for none, instead of the naive RGB),
// Rgb otherwise.
std::uint8_t* loadJpegRgba8(const std::string& path, int& width, int& height, std::string& reason,
                            bool keepCmyk = false, JpegSamples* samples = nullptr);

// Where the rows of a decode go instead of into one buffer: `start` learns
// the size and what the samples hold once the whole file has been read
// without fault, then `rows` gets rows [rowBegin, rowEnd), from the top a
// band at a time, row y at rgba + (y - rowBegin) x rowBytes, valid during
// the call.
struct JpegRowHandlers {
  std::function<void(int width, int height, JpegSamples samples)> start;
  std::function<void(int rowBegin, int rowEnd, const std::uint8_t* rgba, std::size_t rowBytes)> rows;
};

// The rows loadJpegRgba8 gives, handed to `handlers` as they are made, so
// that no buffer of the whole image's samples or pixels is ever held: only
// the file's coefficients, two rows of blocks of each component and a band
// of rows. False with `reason` set as there, before `start`; an exception
// from a handler leaves the decode and reaches the caller.
bool readJpegRgba8Rows(const std::string& path, std::string& reason, bool keepCmyk,
                       const JpegRowHandlers& handlers);

// Whether `text`, a message as libjpeg formats it, is one of the warnings
// about missing or undecodable entropy data that end a decode here: for
// libraries that hand on libjpeg's warnings as text without their codes
// (libtiff's JPEG codec). The texts are those of the libjpeg linked in.
bool isDamagedJpegDataWarning(const char* text);

// What a look at the entropy data of one JPEG stream found.
enum class JpegEntropyData { Intact, Damaged, NotChecked };

// Reads the coefficients of the JPEG stream `data` (and nothing further: no
// IDCT, no colour) through libjpeg handed the bytes a small piece at a time,
// with the same warning handling as the decode above: Damaged, with `reason`
// libjpeg's text, at its first warning about missing or undecodable entropy
// data. For libraries that hand libjpeg-turbo a whole stream in memory, which
// then decodes the Huffman codes of sequential scans on a fast path that
// takes a code no table has for a zero and warns about nothing (libtiff's
// JPEG codec). `tables`, when not empty, is an abbreviated stream of tables
// read first, as TIFF's JPEGTables tag holds them; what libjpeg says of them
// does not count. NotChecked when libjpeg refuses the tables or the stream
// with an error, when the frame is larger than maxWidth x maxHeight (a caller
// that would not decode it), when the stream is progressive or arithmetic
// coded (those decoders warn on every path), or when its first scan uses a
// Huffman table the stream and the tables leave undefined (a caller keeping
// tables from earlier streams would decode it with those).
JpegEntropyData checkJpegEntropyData(const std::uint8_t* tables, std::size_t tablesSize, const std::uint8_t* data,
                                     std::size_t size, std::uint32_t maxWidth, std::uint32_t maxHeight,
                                     std::string& reason);

// One block of quantised coefficients in natural order, each times its
// quantisation step and kept in 16 bits, to 8 x 8 samples as the decode
// makes them (stb_image's integer IDCT), row r at out + r x stride.
void idctJpegBlock(const std::int16_t* coefficients, const std::uint16_t* quant, std::uint8_t* out,
                   std::size_t stride);

// `count` pixels of luma and blue and red chroma samples to RGBA as the
// decode makes them (stb_image's fixed-point conversion), alpha 255.
void yccToRgbaRow(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, std::size_t count,
                  std::uint8_t* rgba);

}  // namespace velto::nodes::detail
