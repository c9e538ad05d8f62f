#pragma once

// Layered Photoshop documents (PSD version 1, RGB): the layered writer (8 or
// 16 bits, layer masks, Unicode names, named alpha channels) and the compact
// writer (8-bit RGBA layers only). Callers hand over finished integer
// samples; nothing here knows about float images or colour. Big-endian
// throughout.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nodes/io/byte_encoders.h"

namespace velto::core {
class ImageBuffer;
}

namespace velto::nodes::detail {

// The largest canvas side (and layer or mask side) a PSD file can hold.
inline constexpr int kPsdMaxSide = 30000;

struct PackBitsChannel {
  std::vector<std::uint16_t> rowByteCounts;  // packed length of each row
  std::vector<std::uint8_t> data;            // the packed rows back to back
};

struct Rgba8PsdLayer {
  std::string name;  // UTF-8
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4, rows top to bottom
  std::string blendKey = "norm";   // exactly four characters
};

struct PsdLayer {
  std::string name;  // UTF-8
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint16_t> samples;  // width x height x 4 interleaved RGBA
  std::string blendKey = "norm";
  bool hasMask = false;
  std::int32_t maskLeft = 0;
  std::int32_t maskTop = 0;
  std::int32_t maskWidth = 0;
  std::int32_t maskHeight = 0;
  std::vector<std::uint16_t> maskSamples;  // maskWidth x maskHeight
  std::uint8_t maskDefaultColor = 255;     // 0 or 255: the mask outside its rectangle
};

struct PsdAlphaChannel {
  std::string name;  // UTF-8
  std::vector<std::uint16_t> samples;  // document width x height
};

// Samples are 0..255 at depth 8 and 0..65,535 at depth 16.
struct PsdDocument {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t depth = 8;  // 8 or 16
  std::vector<std::uint16_t> composite;  // width x height x 4 interleaved RGBA
  std::vector<PsdLayer> layers;          // first = bottom layer
  std::vector<PsdAlphaChannel> alphaChannels;
};

std::vector<std::uint8_t> packBitsRow(const std::uint8_t* bytes, int count);
PackBitsChannel packBitsRgba8Channel(const std::vector<std::uint8_t>& rgba, int width, int height, int channel);
// At depth 8 each sample gives its low byte.
PackBitsChannel packBitsSampleChannel(const std::vector<std::uint16_t>& samples, int width, int height,
                                      int channels, int channel, int depth);
// One channel image block with its compression field: PackBits at depth 8,
// zlib over row differences at depth 16. Sets ok to false (and returns an
// empty block) when compression fails; never sets it to true.
std::vector<std::uint8_t> encodePsdChannel(const std::vector<std::uint16_t>& samples, int width, int height,
                                           int channels, int channel, int depth, bool& ok);

// Malformed sequences give U+FFFD (one per bad lead or continuation byte; a
// sequence cut off by the end gives one and ends the text).
std::vector<std::uint32_t> decodeUtf8CodePoints(const std::string& text);
// At most 255 bytes; characters the encoding lacks become "?".
std::string latin1FromUtf8(const std::string& text);
std::string macRomanFromUtf8(const std::string& text);
std::vector<std::uint16_t> utf16FromUtf8(const std::string& text);

void appendPsdImageResource(std::vector<std::uint8_t>& out, std::uint16_t id, const std::vector<std::uint8_t>& data);

// The whole file; empty when the document is refused (sizes, counts, sample
// ranges, sides beyond kPsdMaxSide) or a channel fails to compress.
std::vector<std::uint8_t> encodeLayeredPsd(const PsdDocument& doc);
// The compact file; empty when refused.
std::vector<std::uint8_t> encodeRgba8Psd(int width, int height, const std::vector<std::uint8_t>& compositeRgba8,
                                         const std::vector<Rgba8PsdLayer>& layers);

// Both write through a temporary file renamed over the target, so a refused
// document or a failed write leaves an existing file as it was.
bool writeLayeredPsdFile(const std::string& path, const PsdDocument& doc);
bool writeRgba8PsdFile(const std::string& path, int width, int height, const std::vector<std::uint8_t>& compositeRgba8,
                       const std::vector<Rgba8PsdLayer>& layers);

// A layer whose channel image blocks are made, so that its samples can go
// before the next layer is made: a photo's layers as samples are several
// times the file. `record` is the layer without samples (its sample vectors
// empty); `blocks` are R, G, B, A and, with a mask, the mask.
struct EncodedPsdLayer {
  PsdLayer record;
  std::vector<std::vector<std::uint8_t>> blocks;
};
struct EncodedRgba8PsdLayer {
  Rgba8PsdLayer record;
  std::vector<std::vector<std::uint8_t>> blocks;
};

// The blocks of one layer as encodeLayeredPsd (at `depth`) and encodeRgba8Psd
// make them, channels side by side through `parallel`. False when the layer
// is refused or a channel fails to compress.
bool encodePsdLayer(const PsdLayer& layer, int depth, EncodedPsdLayer& out, const ParallelFor& parallel = {});
bool encodeRgba8PsdLayer(const Rgba8PsdLayer& layer, EncodedRgba8PsdLayer& out, const ParallelFor& parallel = {});

// Takes the file's bytes in order, piece by piece; false stops the writing.
using PsdByteSink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

// The files of encodeLayeredPsd and encodeRgba8Psd, byte for byte, from
// encoded layers, handed to `sink` as they are made instead of assembled
// whole. False, before any byte, when the document is refused, or when the
// sink fails.
bool streamLayeredPsd(std::int32_t width, std::int32_t height, int depth, const std::vector<EncodedPsdLayer>& layers,
                      const std::vector<std::uint16_t>& composite, const std::vector<PsdAlphaChannel>& alphaChannels,
                      const PsdByteSink& sink, const ParallelFor& parallel = {});
bool streamRgba8Psd(int width, int height, const std::vector<std::uint8_t>& compositeRgba8,
                    const std::vector<EncodedRgba8PsdLayer>& layers, const PsdByteSink& sink,
                    const ParallelFor& parallel = {});
// The same into a file, replaced as the writers above replace it.
bool writeEncodedLayeredPsdFile(const std::string& path, std::int32_t width, std::int32_t height, int depth,
                         const std::vector<EncodedPsdLayer>& layers, const std::vector<std::uint16_t>& composite,
                         const std::vector<PsdAlphaChannel>& alphaChannels, const ParallelFor& parallel = {});
bool writeEncodedRgba8PsdFile(const std::string& path, int width, int height,
                              const std::vector<std::uint8_t>& compositeRgba8,
                              const std::vector<EncodedRgba8PsdLayer>& layers, const ParallelFor& parallel = {});

// A width x height plane (row stride width) of mask values from an image, for
// layer masks and alpha channels: channel 0 of one- and two-channel images,
// else the Rec. 709 luma of the linear values, clamped to [0, 1] (NaN counts
// as 0); `fill` where the image does not reach.
std::vector<float> extractMaskPlane(const core::ImageBuffer& image, int width, int height, float fill);

}  // namespace velto::nodes::detail
