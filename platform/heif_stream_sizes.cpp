/*
 * Finds the picture sizes that HEVC and AV1 streams declare in their own headers, without decoding
 * a picture. Each of the two public functions walks a stream unit by unit, takes one from the
 * caller's budget per unit, copies the start of the units that matter into a bit reader and
 * appends the sizes found to the caller's list. PiecedBytes lets that walk treat scattered byte
 * ranges as one stream. Malformed lengths or a spent budget end a walk quietly, and sizes already
 * appended stay.
 */
#include "platform/heif_stream_sizes.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace velto::platform {

// Keeps the pointer, not the bytes, so the memory must outlive this object. Empty ranges are
// dropped so that piece starts strictly increase, which the search in read() relies on.
void PiecedBytes::append(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  pieces_.push_back({data, total_, size});
  total_ += size;
}

void PiecedBytes::append(const PiecedBytes& more) {
  for (const Piece& piece : more.pieces_) append(piece.data, piece.size);
}

// Returns how many bytes were copied, fewer than `count` at the end of the stream; the rest of
// `out` is left untouched. With pieces of 4 and 6 bytes, reading 5 from offset 3 takes 1 byte from
// the first piece and 4 from the second.
std::size_t PiecedBytes::read(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
  if (offset >= total_) return 0;
  // The last piece starting at or before `offset`.
  auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                [](std::uint64_t at, const Piece& p) { return at < p.start; });
  // There is a piece to step back to: `offset` is below the total, so the list is not empty, and
  // its first piece starts at 0.
  --piece;
  std::size_t done = 0;
  for (; piece != pieces_.end() && done < count; ++piece) {
    const std::size_t from = offset > piece->start ? static_cast<std::size_t>(offset - piece->start) : 0;
    const std::size_t take = std::min(piece->size - from, count - done);
    std::copy(piece->data + from, piece->data + from + take, out + done);
    done += take;
  }
  return done;
}

// The length is cut to what the stream holds before the vector is allocated, so a huge `count`
// costs no memory. An offset at or past the end gives an empty vector.
std::vector<std::uint8_t> PiecedBytes::copy(std::uint64_t offset, std::size_t count) const {
  std::vector<std::uint8_t> out(
      offset < total_ ? static_cast<std::size_t>(std::min<std::uint64_t>(count, total_ - offset)) : 0);
  read(offset, out.data(), out.size());
  return out;
}

namespace {

// Headers are short; their fields are all within this many bytes.
constexpr std::size_t kHeaderBytes = 1024;

// Bits, most significant first; a read past the end leaves `ok` false and
// yields 0.
class BitReader {
 public:
  // Holds a reference, so the vector must outlive the reader.
  explicit BitReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  // Once cleared, `ok_` is never set again, so a parser can read a whole header and check ok()
  // once at the end. Values read in between may be false zeros and must not be used before that
  // check.
  std::uint64_t bits(unsigned count) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (pos_ >= bytes_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  bool flag() { return bits(1) != 0; }
  void skip(std::size_t count) {
    // Compared with the bits left rather than by adding to `pos_`, which could overflow. A failed
    // skip moves to the end, so that later reads fail too.
    if (count > bytes_.size() * 8 - pos_) {
      ok_ = false;
      pos_ = bytes_.size() * 8;
      return;
    }
    pos_ += count;
  }
  // The number of zero bits before the next one bit.
  unsigned leadingZeros() {
    // The one bit is consumed as well. At the end of the bytes flag() gives 0 and clears `ok_`,
    // which is what ends the loop.
    unsigned zeros = 0;
    while (!flag() && ok_) ++zeros;
    return zeros;
  }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Saturates rather than wraps, so a huge size cannot turn into a small one: 2^32 + 8 becomes 2^32
// - 1, not 8.
std::uint32_t toSize(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// --- HEVC ---

// Exp-Golomb code ue(v).
std::uint64_t unsignedExpGolomb(BitReader& r) {
  const unsigned zeros = r.leadingZeros();
  // The bits 00101 have two zeros, then a one, then 01: (4 - 1) + 1 = 4. With 31 zeros the largest
  // value is 2^32 - 2, so an accepted value fits 32 bits.
  if (zeros > 31) {
    r.fail();
    return 0;
  }
  return ((std::uint64_t{1} << zeros) - 1) + r.bits(zeros);
}

// The coded picture size of a sequence parameter set NAL unit (its first
// bytes, header included).
constexpr unsigned kSequenceParameterSet = 33;

// The type sits in the six bits below the top one: 0x42 gives 33, a sequence parameter set.
unsigned hevcUnitType(std::uint8_t firstByte) { return (firstByte >> 1) & 63u; }

std::optional<CodedPicture> hevcSequencePicture(const std::vector<std::uint8_t>& nal) {
  if (nal.size() < 2 || hevcUnitType(nal[0]) != kSequenceParameterSet) return std::nullopt;
  // libde265 drops the units of layers above the base layer, whose parameter
  // sets are also laid out otherwise.
  const unsigned layer = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
  if (layer != 0) return std::nullopt;
  std::vector<std::uint8_t> payload;  // without the bytes that keep start codes out of the stream
  unsigned zeros = 0;
  for (std::size_t i = 2; i < nal.size(); ++i) {
    // A 3 after two zeros is dropped and the count restarts: 00 00 03 01 becomes 00 00 01. Left
    // in, it would shift every field behind it by eight bits.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    payload.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  BitReader r(payload);
  r.skip(4);  // video parameter set id
  const auto subLayers = static_cast<unsigned>(r.bits(3));
  r.skip(1);       // temporal id nesting
  r.skip(88 + 8);  // general profile and level
  std::array<bool, 8> profilePresent{};
  std::array<bool, 8> levelPresent{};
  for (unsigned i = 0; i < subLayers; ++i) {
    profilePresent[i] = r.flag();
    levelPresent[i] = r.flag();
  }
  // The flag pairs are padded to eight whenever there are any: three sub-layers use 6 bits of
  // flags and 10 of padding. Without sub-layers neither is present.
  if (subLayers > 0) r.skip(2 * (8 - subLayers));
  for (unsigned i = 0; i < subLayers; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
  unsignedExpGolomb(r);  // sequence parameter set id
  const std::uint64_t chroma = unsignedExpGolomb(r);
  // The flag exists only for chroma format 3; the short circuit keeps the reader from taking a bit
  // of the width otherwise.
  const bool separatePlanes = chroma == 3 && r.flag();
  const std::uint64_t width = unsignedExpGolomb(r);
  const std::uint64_t height = unsignedExpGolomb(r);
  // The window's offsets count chroma samples: two luma samples across (and
  // down, in 4:2:0) where the chroma is subsampled.
  std::uint64_t cropWidth = 0;
  std::uint64_t cropHeight = 0;
  if (r.flag()) {
    const std::uint64_t unitX = (chroma == 1 || chroma == 2) && !separatePlanes ? 2 : 1;
    const std::uint64_t unitY = chroma == 1 ? 2 : 1;
    cropWidth = unsignedExpGolomb(r);
    cropWidth = (cropWidth + unsignedExpGolomb(r)) * unitX;
    // For example, 4:2:0 with a height of 1088 and offsets 0 and 4 crops (0 + 4) * 2 = 8 rows,
    // leaving 1080.
    cropHeight = unsignedExpGolomb(r);
    cropHeight = (cropHeight + unsignedExpGolomb(r)) * unitY;
  }
  if (!r.ok()) return std::nullopt;
  CodedPicture picture{{toSize(width), toSize(height)}, {}};
  // Strictly smaller, so the unsigned subtractions cannot wrap. A window that leaves nothing keeps
  // `decoded` empty, while the coded size is still reported.
  if (cropWidth < width && cropHeight < height) {
    picture.decoded = {toSize(width - cropWidth), toSize(height - cropHeight)};
  }
  return picture;
}

void addHevcNal(std::vector<std::uint8_t> nal, std::vector<CodedPicture>& pictures) {
  if (const auto picture = hevcSequencePicture(nal)) pictures.push_back(*picture);
}

// --- AV1 ---

constexpr unsigned kSelect = 2;  // seq_force_* "chosen per frame"

// The parts of a sequence header that decide which fields a later frame header has and how wide
// they are, plus the default frame size. The defaults stand for fields a reduced header omits.
struct Av1Sequence {
  bool reduced = false;
  bool decoderModel = false;
  bool equalPictureInterval = false;
  unsigned bufferRemovalTimeBits = 0;
  unsigned presentationTimeBits = 0;
  unsigned operatingPoints = 0;
  std::array<std::uint32_t, 32> operatingPointIdc{};
  std::array<bool, 32> decoderModelForPoint{};
  unsigned widthBits = 0;
  unsigned heightBits = 0;
  std::uint32_t maxWidth = 0;
  std::uint32_t maxHeight = 0;
  bool frameIds = false;
  unsigned frameIdBits = 0;
  unsigned deltaFrameIdBits = 0;
  unsigned forceScreenContentTools = kSelect;
  unsigned forceIntegerMv = kSelect;
  bool orderHint = false;
  unsigned orderHintBits = 0;
};

// Fields without use here are still skipped at their exact width, since one wrong bit would shift
// all that follow.
std::optional<Av1Sequence> readAv1Sequence(BitReader& r) {
  Av1Sequence s;
  r.skip(3 + 1);  // profile, still picture
  s.reduced = r.flag();
  if (s.reduced) {
    r.skip(5);  // level
    s.operatingPoints = 1;
  } else {
    unsigned bufferDelayBits = 0;
    if (r.flag()) {  // timing info
      r.skip(64);
      s.equalPictureInterval = r.flag();
      if (s.equalPictureInterval) {
        const unsigned zeros = r.leadingZeros();  // pictures per tick, uvlc()
        // A code with 32 or more leading zeros has no value bits after it.
        if (zeros < 32) r.skip(zeros);
      }
      s.decoderModel = r.flag();
      if (s.decoderModel) {
        bufferDelayBits = static_cast<unsigned>(r.bits(5)) + 1;
        r.skip(32);
        s.bufferRemovalTimeBits = static_cast<unsigned>(r.bits(5)) + 1;
        s.presentationTimeBits = static_cast<unsigned>(r.bits(5)) + 1;
      }
    }
    const bool initialDisplayDelay = r.flag();
    // Five bits plus one gives 1 to 32 points, which is the size of the per-point arrays.
    s.operatingPoints = static_cast<unsigned>(r.bits(5)) + 1;
    for (unsigned i = 0; i < s.operatingPoints; ++i) {
      s.operatingPointIdc[i] = static_cast<std::uint32_t>(r.bits(12));
      if (r.bits(5) > 7) r.skip(1);  // level, tier
      if (s.decoderModel) {
        s.decoderModelForPoint[i] = r.flag();
        // Two delays of `bufferDelayBits` each and one flag: 21 bits when the delays take 10.
        if (s.decoderModelForPoint[i]) r.skip(2 * bufferDelayBits + 1);
      }
      if (initialDisplayDelay && r.flag()) r.skip(4);
    }
  }
  s.widthBits = static_cast<unsigned>(r.bits(4)) + 1;
  s.heightBits = static_cast<unsigned>(r.bits(4)) + 1;
  // Sizes are stored less one, in a field whose width was just read: 1919 in 11 bits means 1920.
  // At most 16 bits are used, so the largest is 65536.
  s.maxWidth = static_cast<std::uint32_t>(r.bits(s.widthBits)) + 1;
  s.maxHeight = static_cast<std::uint32_t>(r.bits(s.heightBits)) + 1;
  if (!s.reduced) s.frameIds = r.flag();
  if (s.frameIds) {
    s.deltaFrameIdBits = static_cast<unsigned>(r.bits(4)) + 2;
    // Coded as the excess over the delta length, so that one has to be read first.
    s.frameIdBits = static_cast<unsigned>(r.bits(3)) + 1 + s.deltaFrameIdBits;
  }
  r.skip(3);  // 128 x 128 blocks, filter intra, intra edge filter
  if (!s.reduced) {
    r.skip(4);  // inter-intra, masked compound, warped motion, dual filter
    s.orderHint = r.flag();
    if (s.orderHint) r.skip(2);  // distance weights, reference motion vectors
    s.forceScreenContentTools = r.flag() ? kSelect : static_cast<unsigned>(r.bits(1));
    // With screen content tools fixed at 0 no bit is stored here. The value stays kSelect, and
    // av1FrameSize reads no bit for it either, because it tests the tools first.
    if (s.forceScreenContentTools > 0) s.forceIntegerMv = r.flag() ? kSelect : static_cast<unsigned>(r.bits(1));
    if (s.orderHint) s.orderHintBits = static_cast<unsigned>(r.bits(3)) + 1;
  }
  if (!r.ok()) return std::nullopt;
  return s;
}

// The size a frame header sets, or none where it shows or takes the size of
// a frame decoded before.
std::optional<HeifCanvas> av1FrameSize(BitReader& r, const Av1Sequence& s, unsigned temporalId, unsigned spatialId) {
  enum : unsigned { kKey = 0, kInter = 1, kIntraOnly = 2, kSwitch = 3 };
  // These starting values are what a reduced sequence implies without spending bits: a shown,
  // error resilient key frame.
  unsigned type = kKey;
  bool shown = true;
  bool errorResilient = true;
  if (!s.reduced) {
    if (r.flag()) return std::nullopt;  // shows a frame decoded before
    type = static_cast<unsigned>(r.bits(2));
    shown = r.flag();
    if (shown && s.decoderModel && !s.equalPictureInterval) r.skip(s.presentationTimeBits);
    if (!shown) r.skip(1);  // showable
    // Switch frames and shown key frames imply error resilience, so the flag is read only for the
    // others.
    errorResilient = type == kSwitch || (type == kKey && shown) || r.flag();
  }
  const bool intra = type == kKey || type == kIntraOnly;
  r.skip(1);  // CDF updates
  const unsigned screenContent =
      s.forceScreenContentTools == kSelect ? static_cast<unsigned>(r.bits(1)) : s.forceScreenContentTools;
  if (screenContent != 0 && s.forceIntegerMv == kSelect) r.skip(1);
  if (s.frameIds) r.skip(s.frameIdBits);
  // A switch frame always carries its size, a frame of a reduced sequence never does, and the rest
  // say so in a flag.
  const bool sizeOverride = type == kSwitch || (!s.reduced && r.flag());
  r.skip(s.orderHintBits);
  if (!intra && !errorResilient) r.skip(3);  // primary reference frame
  if (s.decoderModel && r.flag()) {
    for (unsigned i = 0; i < s.operatingPoints; ++i) {
      if (!s.decoderModelForPoint[i]) continue;
      const std::uint32_t idc = s.operatingPointIdc[i];
      const bool inTemporal = ((idc >> temporalId) & 1u) != 0;
      const bool inSpatial = ((idc >> (spatialId + 8)) & 1u) != 0;
      // A removal time is stored for each point that covers this frame's layers. With idc 0x103,
      // temporal layers 0 and 1 and spatial layer 0 are covered, so a frame of temporal layer 2
      // has none; idc 0 covers every frame.
      if (idc == 0 || (inTemporal && inSpatial)) r.skip(s.bufferRemovalTimeBits);
    }
  }
  constexpr unsigned kAllFrames = 0xFF;
  const unsigned refresh = type == kSwitch || (type == kKey && shown) ? kAllFrames : static_cast<unsigned>(r.bits(8));
  if ((!intra || refresh != kAllFrames) && errorResilient && s.orderHint) r.skip(8 * s.orderHintBits);
  if (!intra) {
    const bool shortSignalling = s.orderHint && r.flag();
    if (shortSignalling) r.skip(6);
    for (int i = 0; i < 7; ++i) {
      if (!shortSignalling) r.skip(3);
      if (s.frameIds) r.skip(s.deltaFrameIdBits);
    }
    if (sizeOverride && !errorResilient) {
      for (int i = 0; i < 7; ++i) {
        // A set flag copies the size of a reference frame, which is not tracked here. Only after
        // seven clear flags does an explicit size follow.
        if (r.flag()) return std::nullopt;  // the size of a reference frame
      }
    }
  }
  HeifCanvas size{s.maxWidth, s.maxHeight};
  if (sizeOverride) {
    size.width = static_cast<std::uint32_t>(r.bits(s.widthBits)) + 1;
    size.height = static_cast<std::uint32_t>(r.bits(s.heightBits)) + 1;
  }
  if (!r.ok()) return std::nullopt;
  return size;
}

}  // namespace

// Reads the configuration first, then the item's data, on one budget. A configuration that is cut
// short inside an array ends the whole call, so the data is not read then.
void addHevcPictureSizes(const std::uint8_t* config, std::size_t configSize, const PiecedBytes& data,
                         std::vector<CodedPicture>& pictures, UnitBudget& budget) {
  // The configuration: 22 bytes, the number of arrays, then per array a type
  // byte, a 16-bit count and NAL units each after a 16-bit length.
  if (config != nullptr && configSize > 22) {
    std::size_t pos = 23;
    for (unsigned array = 0; array < config[22] && configSize - pos >= 3; ++array) {
      const unsigned count = (unsigned{config[pos + 1]} << 8) | config[pos + 2];
      pos += 3;
      for (unsigned n = 0; n < count; ++n) {
        if (configSize - pos < 2 || !budget.take()) return;
        const std::size_t length = (std::size_t{config[pos]} << 8) | config[pos + 1];
        pos += 2;
        if (length > configSize - pos) return;
        // Only the start of the unit is copied, but `pos` moves past all of it. The length check
        // before keeps `pos` within the configuration, so the subtractions from `configSize` do
        // not wrap.
        addHevcNal({config + pos, config + pos + std::min(length, kHeaderBytes)}, pictures);
        pos += length;
      }
    }
  }
  for (std::uint64_t pos = 0; data.size() - pos >= 4 && budget.take();) {
    // The length and the unit's type; only parameter sets are read further.
    std::array<std::uint8_t, 5> head{};
    data.read(pos, head.data(), head.size());
    const std::uint64_t length =
        (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) | (std::uint64_t{head[2]} << 8) | head[3];
    pos += 4;
    if (length > data.size() - pos) return;  // libheif passes no further
    // The length is tested first because head[4] belongs to this unit only if the unit is not
    // empty; otherwise it is a byte of the next length, or 0 at the end.
    if (length >= 2 && hevcUnitType(head[4]) == kSequenceParameterSet) {
      addHevcNal(data.copy(pos, static_cast<std::size_t>(std::min<std::uint64_t>(length, kHeaderBytes))), pictures);
    }
    pos += length;
  }
}

void addAv1FrameSizes(const PiecedBytes& stream, std::vector<CodedPicture>& pictures, UnitBudget& budget) {
  enum : unsigned { kSequenceHeader = 1, kFrameHeader = 3, kFrame = 6, kRedundantFrameHeader = 7 };
  // Frame headers can be read only against the latest sequence header, so frames before the first
  // one are passed over.
  std::optional<Av1Sequence> sequence;
  for (std::uint64_t pos = 0; pos < stream.size() && budget.take();) {
    // A header byte, an extension byte and a size of up to 8 bytes.
    std::array<std::uint8_t, 10> head{};
    const std::size_t got = stream.read(pos, head.data(), head.size());
    // For example, 0x0A is type 1, a sequence header, with no extension and with a size field.
    const unsigned type = (head[0] >> 3) & 15u;
    const bool extension = (head[0] & 4u) != 0;
    const bool sized = (head[0] & 2u) != 0;
    std::size_t at = 1;
    unsigned temporalId = 0;
    unsigned spatialId = 0;
    if (extension) {
      if (got < 2) return;
      temporalId = head[1] >> 5;
      spatialId = (head[1] >> 3) & 3u;
      at = 2;
    }
    std::uint64_t payload = 0;
    if (sized) {
      bool ended = false;
      for (unsigned i = 0; i < 8 && !ended; ++i) {
        if (at >= got) return;
        // Seven bits per byte, lowest first, while the top bit is set: 0x90 0x01 gives 16 + 128 =
        // 144. Eight bytes hold 56 bits, so the shift stays within 64.
        payload |= std::uint64_t{head[at] & 0x7Fu} << (7 * i);
        ended = (head[at++] & 0x80u) == 0;
      }
    }
    const std::uint64_t start = pos + at;
    if (start > stream.size()) return;
    // A unit without a size runs to the end of the stream and is therefore the last one.
    if (!sized) payload = stream.size() - start;
    if (payload > stream.size() - start) return;
    if (type == kSequenceHeader || type == kFrameHeader || type == kFrame || type == kRedundantFrameHeader) {
      const std::vector<std::uint8_t> bytes =
          stream.copy(start, static_cast<std::size_t>(std::min<std::uint64_t>(payload, kHeaderBytes)));
      BitReader r(bytes);
      if (type == kSequenceHeader) {
        // A sequence header that cannot be read leaves the previous one in force.
        if (auto read = readAv1Sequence(r)) sequence = *read;
      } else if (sequence) {
        if (const auto size = av1FrameSize(r, *sequence, temporalId, spatialId)) pictures.push_back({*size, *size});
      }
    }
    // Moves on by at least the header byte, so units with an empty payload cannot stall the loop.
    pos = start + payload;
  }
}

}  // namespace velto::platform
