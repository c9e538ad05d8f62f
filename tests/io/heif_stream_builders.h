#pragma once

// Hand-built HEVC and AV1 stream headers for the tests of the HEIF readers:
// just the fields up to the picture size, right as the formats lay them out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::testing::heif {

using Bytes = std::vector<std::uint8_t>;

class BitWriter {
 public:
  // The low `bits` bits of `value`, the highest first (zeros above bit 63).
  void put(std::uint64_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if (i < 64 && ((value >> i) & 1u) != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (used_ % 8));
      ++used_;
    }
  }
  // Exp-Golomb ue(v).
  void unsignedExpGolomb(std::uint64_t value) {
    unsigned bits = 0;
    while ((value + 1) >> (bits + 1)) ++bits;
    put(0, bits);
    put(value + 1, bits + 1);
  }
  // A one bit, then zeros to the byte's end.
  Bytes finish() {
    put(1, 1);
    return bytes_;
  }

 private:
  Bytes bytes_;
  std::size_t used_ = 0;
};

// --- HEVC ---

struct SpsSpec {
  std::uint64_t width;
  std::uint64_t height;
  unsigned subLayers = 0;  // sps_max_sub_layers_minus1
  unsigned chroma = 1;
  unsigned nalType = 33;
  unsigned layer = 0;
  // The conformance window's offsets (left, right, top, bottom), written
  // when any is set.
  std::array<unsigned, 4> window{};
};

// A NAL unit, with the bytes that keep start codes out of it.
inline Bytes nalUnit(unsigned type, const Bytes& payload, unsigned layer = 0) {
  Bytes out = {static_cast<std::uint8_t>(type << 1 | layer >> 5), static_cast<std::uint8_t>((layer & 31) << 3 | 1)};
  unsigned zeros = 0;
  for (std::uint8_t b : payload) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline Bytes sps(const SpsSpec& spec) {
  BitWriter w;
  w.put(0, 4);  // video parameter set
  w.put(spec.subLayers, 3);
  w.put(1, 1);
  // General profile: Main, its compatibility flags, no constraints (48 zero
  // bits, so the unit needs emulation prevention), level 3.1.
  w.put(1, 8);
  w.put(0x60000000, 32);
  w.put(0, 48);
  w.put(93, 8);
  for (unsigned i = 0; i < spec.subLayers; ++i) {
    w.put(i % 2, 1);  // profile present for odd layers
    w.put(1, 1);      // level present for all
  }
  if (spec.subLayers > 0) w.put(0, 2 * (8 - spec.subLayers));
  for (unsigned i = 0; i < spec.subLayers; ++i) {
    if (i % 2) w.put(0, 88);
    w.put(0, 8);
  }
  w.unsignedExpGolomb(0);
  w.unsignedExpGolomb(spec.chroma);
  if (spec.chroma == 3) w.put(1, 1);
  w.unsignedExpGolomb(spec.width);
  w.unsignedExpGolomb(spec.height);
  const bool windowed = spec.window != std::array<unsigned, 4>{};
  w.put(windowed ? 1 : 0, 1);
  if (windowed) {
    for (const unsigned offset : spec.window) w.unsignedExpGolomb(offset);
  }
  w.unsignedExpGolomb(0);
  return nalUnit(spec.nalType, w.finish(), spec.layer);
}

inline Bytes withLength(const Bytes& nal, unsigned lengthBytes) {
  Bytes out;
  for (unsigned i = lengthBytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>(nal.size() >> (8 * i)));
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

// The body of an "hvcC" box holding one array of the given NAL units.
inline Bytes hevcConfig(const std::vector<Bytes>& nals) {
  Bytes out(22, 0);
  out[0] = 1;
  out[21] = 3;  // 4-byte lengths in the data
  out.push_back(1);
  out.insert(out.end(), {0x21, static_cast<std::uint8_t>(nals.size() >> 8), static_cast<std::uint8_t>(nals.size())});
  for (const Bytes& nal : nals) {
    const Bytes entry = withLength(nal, 2);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

// --- AV1 ---

struct Av1SequenceSpec {
  std::uint32_t maxWidth;
  std::uint32_t maxHeight;
  bool reduced = false;
  bool timing = false;
  bool equalInterval = false;
  bool decoderModel = false;
  unsigned operatingPoints = 1;
  bool frameIds = false;
  bool orderHint = true;
  unsigned sizeBits = 16;
};

constexpr unsigned kPresentationTimeBits = 5;
constexpr unsigned kRemovalTimeBits = 21;
constexpr unsigned kOrderHintBits = 7;
constexpr unsigned kDeltaFrameIdBits = 7;
constexpr unsigned kFrameIdBits = 10;

// With several operating points, each holds temporal and spatial layer 0
// but the last, which holds neither.
inline unsigned pointIdc(const Av1SequenceSpec& s, unsigned i) {
  if (s.operatingPoints == 1) return 0;
  return i + 1 < s.operatingPoints ? 0x101u | (i << 1) : 0x602u;
}
inline bool holdsLayerZero(unsigned idc) { return idc == 0 || ((idc & 1u) != 0 && ((idc >> 8) & 1u) != 0); }

inline Bytes av1Sequence(const Av1SequenceSpec& s) {
  BitWriter w;
  w.put(0, 3);
  w.put(1, 1);
  w.put(s.reduced, 1);
  if (s.reduced) {
    w.put(8, 5);
  } else {
    w.put(s.timing, 1);
    if (s.timing) {
      w.put(1001, 32);
      w.put(30000, 32);
      w.put(s.equalInterval, 1);
      if (s.equalInterval) w.put(0b00101, 5);  // uvlc: 4 - 1
      w.put(s.decoderModel, 1);
      if (s.decoderModel) {
        w.put(9, 5);  // buffer delays of 10 bits
        w.put(1, 32);
        w.put(kRemovalTimeBits - 1, 5);
        w.put(kPresentationTimeBits - 1, 5);
      }
    }
    w.put(1, 1);  // initial display delays
    w.put(s.operatingPoints - 1, 5);
    for (unsigned i = 0; i < s.operatingPoints; ++i) {
      w.put(pointIdc(s, i), 12);
      w.put(9, 5);  // level 3.1, with a tier
      w.put(0, 1);
      if (s.decoderModel) {
        w.put(1, 1);
        w.put(0, 21);
      }
      w.put(1, 1);
      w.put(3, 4);
    }
  }
  w.put(s.sizeBits - 1, 4);
  w.put(s.sizeBits - 1, 4);
  w.put(s.maxWidth - 1, s.sizeBits);
  w.put(s.maxHeight - 1, s.sizeBits);
  if (!s.reduced) {
    w.put(s.frameIds, 1);
    if (s.frameIds) {
      w.put(kDeltaFrameIdBits - 2, 4);
      w.put(kFrameIdBits - kDeltaFrameIdBits - 1, 3);  // frame ids of 10 bits
    }
  }
  w.put(0, 3);
  if (!s.reduced) {
    w.put(0, 4);
    w.put(s.orderHint, 1);
    if (s.orderHint) w.put(0, 2);
    w.put(1, 1);  // screen content tools chosen per frame
    w.put(1, 1);  // integer motion vectors too
    if (s.orderHint) w.put(kOrderHintBits - 1, 3);
  }
  w.put(0, 24);  // the rest, which sets no size
  return w.finish();
}

enum FrameType : unsigned { kKey = 0, kInter = 1, kIntraOnly = 2, kSwitch = 3 };

struct Av1FrameSpec {
  FrameType type = kKey;
  bool shown = true;
  bool showExisting = false;
  bool errorResilient = false;  // where it is coded
  bool screenContent = false;
  bool sizeOverride = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int foundReference = -1;  // which of the 7 references gives the size
};

inline Bytes av1Frame(const Av1SequenceSpec& s, const Av1FrameSpec& f) {
  BitWriter w;
  bool errorResilient = true;
  if (!s.reduced) {
    w.put(f.showExisting, 1);
    if (f.showExisting) {
      w.put(2, 3);
      return w.finish();
    }
    w.put(f.type, 2);
    w.put(f.shown, 1);
    if (f.shown && s.decoderModel && !s.equalInterval) w.put(0b10101, kPresentationTimeBits);
    if (!f.shown) w.put(1, 1);
    if (!(f.type == kSwitch || (f.type == kKey && f.shown))) {
      errorResilient = f.errorResilient;
      w.put(errorResilient, 1);
    }
  }
  const bool intra = f.type == kKey || f.type == kIntraOnly;
  w.put(1, 1);  // no CDF updates
  w.put(f.screenContent, 1);
  if (f.screenContent) w.put(1, 1);  // integer motion vectors
  if (s.frameIds) w.put(0x2AA, kFrameIdBits);
  if (f.type != kSwitch && !s.reduced) w.put(f.sizeOverride, 1);
  if (s.orderHint && !s.reduced) w.put(0x55, kOrderHintBits);
  if (!intra && !errorResilient) w.put(7, 3);
  if (s.decoderModel) {
    w.put(1, 1);
    for (unsigned i = 0; i < s.operatingPoints; ++i) {
      if (holdsLayerZero(pointIdc(s, i))) w.put(0x1FFFFF, kRemovalTimeBits);
    }
  }
  const bool allRefreshed = f.type == kSwitch || (f.type == kKey && f.shown);
  const unsigned refresh = 0x01;
  if (!allRefreshed) w.put(refresh, 8);
  if ((!intra || !allRefreshed) && errorResilient && s.orderHint && !s.reduced) w.put(0, 8 * kOrderHintBits);
  if (!intra) {
    if (s.orderHint) w.put(0, 1);
    for (int i = 0; i < 7; ++i) {
      w.put(static_cast<unsigned>(i), 3);
      if (s.frameIds) w.put(3, kDeltaFrameIdBits);
    }
    if (f.sizeOverride && !errorResilient) {
      for (int i = 0; i < 7; ++i) {
        w.put(i == f.foundReference, 1);
        if (i == f.foundReference) {
          w.put(0, 48);  // the rest, which sets no size
          return w.finish();
        }
      }
    }
  }
  if (f.sizeOverride || f.type == kSwitch) {
    w.put(f.width - 1, s.sizeBits);
    w.put(f.height - 1, s.sizeBits);
  }
  w.put(0, 16);  // the rest, which sets no size
  return w.finish();
}

enum ObuType : unsigned { kSequenceHeader = 1, kTemporalDelimiter = 2, kFrameHeader = 3, kFrame = 6, kPadding = 15 };

inline Bytes obu(unsigned type, const Bytes& payload, bool sized = true, int temporalAndSpatial = -1) {
  Bytes out = {static_cast<std::uint8_t>(type << 3 | (temporalAndSpatial >= 0 ? 4u : 0u) | (sized ? 2u : 0u))};
  if (temporalAndSpatial >= 0) out.push_back(static_cast<std::uint8_t>(temporalAndSpatial));
  if (sized) {
    std::size_t n = payload.size();
    do {
      out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
      n >>= 7;
    } while (n != 0);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace velto::testing::heif
