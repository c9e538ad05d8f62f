#include "platform/heif_canvases.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/heif_stream_sizes.h"

namespace velto::platform {

namespace {

constexpr std::uint32_t fourCC(const char (&s)[5]) {
  return (std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(s[3])};
}

// Big-endian fields within [pos, end); a read past the end leaves `ok` false
// and yields 0.
struct Reader {
  const std::uint8_t* data;
  std::size_t pos;
  std::size_t end;
  bool ok = true;

  std::uint64_t read(unsigned bytes) {
    if (!ok || bytes > end - pos) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | data[pos++];
    return v;
  }
  void skip(std::size_t bytes) {
    if (!ok || bytes > end - pos) {
      ok = false;
      return;
    }
    pos += bytes;
  }
};

struct Box {
  std::uint32_t type = 0;
  std::size_t body = 0;  // first byte after the header
  std::size_t end = 0;
};

// The next box of [pos, end), or false at the end or at a box that does not
// fit. A size of 0 runs to the end of the enclosing range.
bool nextBox(const std::uint8_t* data, std::size_t& pos, std::size_t end, Box& box) {
  Reader r{data, pos, end};
  const std::uint64_t size32 = r.read(4);
  box.type = static_cast<std::uint32_t>(r.read(4));
  std::uint64_t size = size32;
  if (size32 == 1) size = r.read(8);
  if (!r.ok) return false;
  const std::uint64_t header = r.pos - pos;
  if (size32 == 0) size = end - pos;
  if (size < header || size > end - pos) return false;
  box.body = r.pos;
  box.end = pos + static_cast<std::size_t>(size);
  pos = box.end;
  return true;
}

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: to the end of its source
};

struct Location {
  unsigned method = 0;  // 0: file offsets, 1: within the idat box
  std::uint64_t baseOffset = 0;
  std::vector<Extent> extents;
};

struct MetaItems {
  std::uint32_t primary = 0;
  bool hasPrimary = false;
  std::map<std::uint32_t, std::set<std::uint32_t>> types;  // item → the types its entries name
  std::multimap<std::uint32_t, Location> locations;
  std::multimap<std::uint32_t, std::uint32_t> derivedFrom;  // "dimg": item → source
  std::multimap<std::uint32_t, std::uint32_t> auxiliaryOf;  // "auxl": master → auxiliary item
  std::vector<Box> properties;                              // "ipco", in order: associations count from 1
  std::multimap<std::uint32_t, std::size_t> associations;   // "ipma": item → property index
  bool hasIdat = false;
  std::size_t idatBody = 0;
};

void readItemInfo(const std::uint8_t* data, const Box& iinf, MetaItems& items) {
  Reader r{data, iinf.body, iinf.end};
  const auto version = r.read(1);
  r.skip(3);
  // libheif reads every entry box, whatever the count says, but none when
  // the count is 0.
  const auto entryCount = r.read(version == 0 ? 2 : 4);
  if (!r.ok || entryCount == 0) return;
  std::size_t pos = r.pos;
  Box infe;
  while (nextBox(data, pos, iinf.end, infe)) {
    if (infe.type != fourCC("infe")) continue;
    Reader e{data, infe.body, infe.end};
    const auto entryVersion = e.read(1);
    e.skip(3);
    if (entryVersion < 2) continue;  // entries before version 2 name no item type
    const auto id = static_cast<std::uint32_t>(e.read(entryVersion == 2 ? 2 : 4));
    e.skip(2);  // protection index
    const auto type = static_cast<std::uint32_t>(e.read(4));
    if (e.ok) items.types[id].insert(type);
  }
}

void readItemLocations(const std::uint8_t* data, const Box& iloc, MetaItems& items) {
  Reader r{data, iloc.body, iloc.end};
  const auto version = r.read(1);
  r.skip(3);
  if (version > 2) return;
  // As libheif reads them: a field of any size but 4 or 8 bytes is absent
  // (and 0), and only version 2 has extent indices.
  const auto sizes = r.read(2);
  const auto fieldSize = [](std::uint64_t code) { return code == 4 || code == 8 ? static_cast<unsigned>(code) : 0u; };
  const unsigned offsetSize = fieldSize((sizes >> 12) & 15u);
  const unsigned lengthSize = fieldSize((sizes >> 8) & 15u);
  const unsigned baseOffsetSize = fieldSize((sizes >> 4) & 15u);
  const unsigned indexSize = version == 2 ? fieldSize(sizes & 15u) : 0u;
  const auto itemCount = r.read(version < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < itemCount && r.ok; ++i) {
    const auto id = static_cast<std::uint32_t>(r.read(version < 2 ? 2 : 4));
    Location location;
    if (version >= 1) location.method = static_cast<unsigned>(r.read(2) & 15u);
    r.skip(2);  // data reference index
    location.baseOffset = r.read(baseOffsetSize);
    const auto extentCount = r.read(2);
    for (std::uint64_t k = 0; k < extentCount && r.ok; ++k) {
      r.skip(indexSize);
      Extent extent;
      extent.offset = r.read(offsetSize);
      extent.length = r.read(lengthSize);
      location.extents.push_back(extent);
    }
    if (r.ok) items.locations.emplace(id, std::move(location));
  }
}

void readItemReferences(const std::uint8_t* data, const Box& iref, MetaItems& items) {
  Reader r{data, iref.body, iref.end};
  const auto version = r.read(1);
  r.skip(3);
  if (!r.ok) return;
  const unsigned idSize = version == 0 ? 2 : 4;
  std::size_t pos = r.pos;
  Box reference;
  while (nextBox(data, pos, iref.end, reference)) {
    Reader e{data, reference.body, reference.end};
    const auto from = static_cast<std::uint32_t>(e.read(idSize));
    const auto count = e.read(2);
    for (std::uint64_t k = 0; k < count && e.ok; ++k) {
      const auto to = static_cast<std::uint32_t>(e.read(idSize));
      if (!e.ok) break;
      if (reference.type == fourCC("dimg")) items.derivedFrom.emplace(from, to);
      if (reference.type == fourCC("auxl")) items.auxiliaryOf.emplace(to, from);
    }
  }
}

void readItemProperties(const std::uint8_t* data, const Box& iprp, MetaItems& items) {
  std::size_t pos = iprp.body;
  Box box;
  bool haveProperties = false;
  while (nextBox(data, pos, iprp.end, box)) {
    if (box.type == fourCC("ipco") && !haveProperties) {
      haveProperties = true;
      std::size_t child = box.body;
      Box property;
      while (nextBox(data, child, box.end, property)) items.properties.push_back(property);
    } else if (box.type == fourCC("ipma")) {
      Reader r{data, box.body, box.end};
      const auto version = r.read(1);
      const bool wideIndices = (r.read(3) & 1u) != 0;
      const auto entryCount = r.read(4);
      for (std::uint64_t e = 0; e < entryCount && r.ok; ++e) {
        const auto id = static_cast<std::uint32_t>(r.read(version < 1 ? 2 : 4));
        const auto count = r.read(1);
        for (std::uint64_t k = 0; k < count && r.ok; ++k) {
          const auto index = r.read(wideIndices ? 2 : 1) & (wideIndices ? 0x7FFFu : 0x7Fu);  // without "essential"
          if (r.ok && index != 0) items.associations.emplace(id, static_cast<std::size_t>(index));
        }
      }
    }
  }
}

MetaItems readMeta(const std::uint8_t* data, std::size_t size) {
  MetaItems items;
  std::size_t pos = 0;
  Box top;
  while (nextBox(data, pos, size, top)) {
    if (top.type != fourCC("meta")) continue;
    Reader header{data, top.body, top.end};
    header.skip(4);
    if (!header.ok) break;
    std::size_t child = header.pos;
    Box box;
    while (nextBox(data, child, top.end, box)) {
      if (box.type == fourCC("pitm") && !items.hasPrimary) {
        Reader p{data, box.body, box.end};
        const auto version = p.read(1);
        p.skip(3);
        items.primary = static_cast<std::uint32_t>(p.read(version == 0 ? 2 : 4));
        items.hasPrimary = p.ok;
      } else if (box.type == fourCC("iinf")) {
        readItemInfo(data, box, items);
      } else if (box.type == fourCC("iloc")) {
        readItemLocations(data, box, items);
      } else if (box.type == fourCC("iref")) {
        readItemReferences(data, box, items);
      } else if (box.type == fourCC("iprp")) {
        readItemProperties(data, box, items);
      } else if (box.type == fourCC("idat") && !items.hasIdat) {
        items.hasIdat = true;
        items.idatBody = box.body;
      }
    }
    break;  // the first meta box is the file's
  }
  return items;
}

// An item's data as its extents lay it out (cut short where it lies outside
// the file).
PiecedBytes itemBytes(const std::uint8_t* data, std::size_t size, const MetaItems& items, const Location& location) {
  PiecedBytes bytes;
  std::size_t sourceStart = 0;
  std::size_t sourceEnd = size;
  if (location.method == 1) {
    // libheif reads data placed in the item-data box from the box's start
    // on, bounded by the end of the file rather than of the box: data that
    // runs past the box is read from the boxes after it.
    if (!items.hasIdat) return bytes;
    sourceStart = items.idatBody;
  } else if (location.method != 0) {
    return bytes;
  }
  const std::uint64_t sourceSize = sourceEnd - sourceStart;
  for (const Extent& extent : location.extents) {
    if (location.baseOffset > sourceSize || extent.offset > sourceSize - location.baseOffset) break;
    const std::uint64_t start = location.baseOffset + extent.offset;
    const std::uint64_t available = sourceSize - start;
    const std::uint64_t length = extent.length == 0 ? available : std::min(extent.length, available);
    bytes.append(data + sourceStart + static_cast<std::size_t>(start), static_cast<std::size_t>(length));
    if (length < extent.length) break;  // cut off by the end of its source
  }
  return bytes;
}

std::uint32_t field(const std::vector<std::uint8_t>& bytes, std::size_t at, unsigned size) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

// Every item the primary's decode reaches: its sources and auxiliary images,
// and theirs in turn. A reference cycle ends at an item already reached.
std::set<std::uint32_t> reachedFromPrimary(const MetaItems& items) {
  std::set<std::uint32_t> reached;
  if (!items.hasPrimary) return reached;
  reached.insert(items.primary);
  std::vector<std::uint32_t> pending{items.primary};
  while (!pending.empty()) {
    const std::uint32_t id = pending.back();
    pending.pop_back();
    for (const auto* links : {&items.derivedFrom, &items.auxiliaryOf}) {
      const auto [first, last] = links->equal_range(id);
      for (auto it = first; it != last; ++it) {
        if (reached.insert(it->second).second) pending.push_back(it->second);
      }
    }
  }
  return reached;
}

bool hasType(const MetaItems& items, std::uint32_t id, std::uint32_t type) {
  const auto typed = items.types.find(id);
  return typed != items.types.end() && typed->second.count(type) != 0;
}

// Whether every entry of the item names a type libheif decodes as an image.
bool isImageItem(const MetaItems& items, std::uint32_t id) {
  const auto typed = items.types.find(id);
  if (typed == items.types.end()) return false;
  return std::all_of(typed->second.begin(), typed->second.end(), [](std::uint32_t type) {
    return type == fourCC("hvc1") || type == fourCC("av01") || type == fourCC("grid") || type == fourCC("iden") ||
           type == fourCC("iovl");
  });
}

// The picture sizes the coded items' streams declare: libheif passes the
// decoder an item's configuration property ("hvcC" or "av1C") and then its
// data. Tiles share a configuration and encoders may share the data of equal
// tiles, so each configuration and each distinct stream is read once; an
// item whose stream was read before takes what that reading found.
class CodedPictureReader {
 public:
  CodedPictureReader(const std::uint8_t* data, std::size_t size, const MetaItems& items,
                     std::vector<HeifCanvas>& allocated)
      : data_(data), size_(size), items_(items), allocated_(allocated), budget_{4 * std::uint64_t{size} + 4096} {}

  // The sizes the item's pictures decode to; the sizes the codec allocates
  // for them go to `allocated` the first time their stream is read.
  std::set<std::pair<std::uint32_t, std::uint32_t>> add(std::uint32_t id, bool hevc, bool av1) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> decoded;
    const auto take = [&](const std::vector<CodedPicture>& pictures) {
      for (const CodedPicture& p : pictures) decoded.emplace(p.decoded.width, p.decoded.height);
    };
    std::vector<std::size_t> hevcConfigs;
    std::vector<std::size_t> av1Configs;
    const auto [first, last] = items_.associations.equal_range(id);
    for (auto it = first; it != last; ++it) {
      if (it->second > items_.properties.size()) continue;
      const std::uint32_t type = items_.properties[it->second - 1].type;
      if (type == fourCC("hvcC")) hevcConfigs.push_back(it->second);
      if (type == fourCC("av1C")) av1Configs.push_back(it->second);
    }
    if (hevc) {
      for (const std::size_t index : hevcConfigs) {
        take(read({kHevc, index}, [&](std::vector<CodedPicture>& pictures) {
          const Box& config = items_.properties[index - 1];
          addHevcPictureSizes(data_ + config.body, config.end - config.body, PiecedBytes{}, pictures, budget_);
        }));
      }
    }
    std::vector<const Location*> locations;
    const auto [firstData, lastData] = items_.locations.equal_range(id);
    for (auto located = firstData; located != lastData; ++located) locations.push_back(&located->second);
    const Location none;
    if (locations.empty()) locations.push_back(&none);
    for (const Location* location : locations) {
      const PiecedBytes bytes = itemBytes(data_, size_, items_, *location);
      if (hevc) {
        take(read(key(kHevc, 0, *location), [&](std::vector<CodedPicture>& pictures) {
          addHevcPictureSizes(nullptr, 0, bytes, pictures, budget_);
        }));
      }
      if (!av1) continue;
      take(read(key(kAv1, 0, *location),
                [&](std::vector<CodedPicture>& pictures) { addAv1FrameSizes(bytes, pictures, budget_); }));
      // The configuration's OBUs follow 4 bytes of fields; the data runs on
      // after them in the same stream.
      for (const std::size_t index : av1Configs) {
        const Box& config = items_.properties[index - 1];
        if (config.end - config.body <= 4) continue;
        take(read(key(kAv1, index, *location), [&](std::vector<CodedPicture>& pictures) {
          PiecedBytes stream;
          stream.append(data_ + config.body + 4, config.end - config.body - 4);
          stream.append(bytes);
          addAv1FrameSizes(stream, pictures, budget_);
        }));
      }
    }
    return decoded;
  }

  bool budgetSpent() const { return budget_.spent; }

 private:
  enum : std::uint64_t { kHevc = 1, kAv1 = 2 };
  using Key = std::vector<std::uint64_t>;

  static Key key(std::uint64_t codec, std::size_t config, const Location& location) {
    Key k = {codec, config, location.method, location.baseOffset};
    for (const Extent& extent : location.extents) {
      k.push_back(extent.offset);
      k.push_back(extent.length);
    }
    return k;
  }
  // What reading the stream of `k` finds, read the first time it is asked for.
  template <typename ReadStream>
  const std::vector<CodedPicture>& read(Key k, const ReadStream& readStream) {
    const auto [it, first] = read_.try_emplace(std::move(k));
    if (first) {
      readStream(it->second);
      for (const CodedPicture& p : it->second) allocated_.push_back(p.allocated);
    }
    return it->second;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  const MetaItems& items_;
  std::vector<HeifCanvas>& allocated_;
  UnitBudget budget_;
  std::map<Key, std::vector<CodedPicture>> read_;
};

using Size = std::pair<std::uint32_t, std::uint32_t>;

// The sizes the item's spatial extent properties ("ispe") declare.
std::set<Size> declaredSizes(const std::uint8_t* data, const MetaItems& items, std::uint32_t id) {
  std::set<Size> sizes;
  const auto [first, last] = items.associations.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second > items.properties.size()) continue;
    const Box& property = items.properties[it->second - 1];
    if (property.type != fourCC("ispe")) continue;
    Reader r{data, property.body, property.end};
    r.skip(4);  // version and flags
    const auto width = static_cast<std::uint32_t>(r.read(4));
    const auto height = static_cast<std::uint32_t>(r.read(4));
    if (r.ok) sizes.emplace(width, height);
  }
  return sizes;
}

bool hasProperty(const MetaItems& items, std::uint32_t id, std::uint32_t type) {
  const auto [first, last] = items.associations.equal_range(id);
  return std::any_of(first, last, [&](const auto& association) {
    return association.second <= items.properties.size() && items.properties[association.second - 1].type == type;
  });
}

// A grid's layout, from the head of its data.
struct GridLayout {
  unsigned rows = 0;
  unsigned columns = 0;
  HeifCanvas canvas;
};

// What the decode of the items reached from the primary makes of them.
struct ReachedImages {
  std::map<std::uint32_t, std::set<Size>> decoded;  // coded items: the sizes their pictures decode to
  std::map<std::uint32_t, std::set<Size>> canvases;  // grids and overlays
  std::multimap<std::uint32_t, GridLayout> grids;
};

// The one size the item decodes to, or none where it has no one size this
// reader can tell: a coded image's pictures, a grid's or overlay's canvas,
// an identity's source; a clean aperture crops it to a size left untold.
std::optional<Size> decodedSize(const MetaItems& items, const ReachedImages& reached, std::uint32_t id,
                                unsigned depth = 0) {
  if (depth > 16 || hasProperty(items, id, fourCC("clap"))) return std::nullopt;
  const auto one = [](const std::map<std::uint32_t, std::set<Size>>& sizes, std::uint32_t item) -> std::optional<Size> {
    const auto found = sizes.find(item);
    if (found == sizes.end() || found->second.size() != 1) return std::nullopt;
    return *found->second.begin();
  };
  if (const auto coded = one(reached.decoded, id)) return coded;
  if (const auto canvas = one(reached.canvases, id)) return canvas;
  if (hasType(items, id, fourCC("iden")) && items.derivedFrom.count(id) == 1) {
    return decodedSize(items, reached, items.derivedFrom.find(id)->second, depth + 1);
  }
  return std::nullopt;
}

// Whether the grid's tiles fill its canvas the way libheif composes it: each
// tile placed after the sizes its row's tiles declare, and pasted at the size
// it decodes to.
bool gridFilled(const std::uint8_t* data, const MetaItems& items, const ReachedImages& reached, std::uint32_t grid,
                const GridLayout& layout) {
  const auto [first, last] = items.derivedFrom.equal_range(grid);
  if (first == last) return true;  // libheif refuses a grid of no tiles itself
  std::optional<Size> tileSize;
  for (auto it = first; it != last; ++it) {
    const std::set<Size> declared = declaredSizes(data, items, it->second);
    if (declared.size() != 1 || (tileSize && *tileSize != *declared.begin())) return false;
    tileSize = *declared.begin();
    if (decodedSize(items, reached, it->second) != tileSize) return false;
  }
  return std::uint64_t{layout.columns} * tileSize->first >= layout.canvas.width &&
         std::uint64_t{layout.rows} * tileSize->second >= layout.canvas.height;
}

}  // namespace

HeifComposition readHeifComposition(const std::uint8_t* data, std::size_t size) {
  HeifComposition composition;
  if (data == nullptr) return composition;
  const MetaItems items = readMeta(data, size);
  CodedPictureReader codedPictures(data, size, items, composition.codedPictures);
  ReachedImages reached;
  for (const std::uint32_t id : reachedFromPrimary(items)) {
    const bool grid = hasType(items, id, fourCC("grid"));
    const bool overlay = hasType(items, id, fourCC("iovl"));
    if (grid || overlay || hasType(items, id, fourCC("iden"))) {
      const auto [first, last] = items.derivedFrom.equal_range(id);
      for (auto it = first; it != last; ++it) {
        if (!isImageItem(items, it->second)) composition.fromNonImage = true;
      }
    }
    const bool hevc = hasType(items, id, fourCC("hvc1"));
    const bool av1 = hasType(items, id, fourCC("av01"));
    if (hevc || av1) reached.decoded[id] = codedPictures.add(id, hevc, av1);
    if (!grid && !overlay) continue;
    const auto [first, last] = items.locations.equal_range(id);
    for (auto it = first; it != last; ++it) {
      // Enough for either layout: the grid's canvas ends at byte 12 at most,
      // the overlay's (after its fill colour) at byte 18.
      const std::vector<std::uint8_t> head = itemBytes(data, size, items, it->second).copy(0, 18);
      if (grid && head.size() >= 8) {
        const unsigned fieldSize = (head[1] & 1u) != 0 ? 4 : 2;
        if (head.size() >= 4 + 2 * std::size_t{fieldSize}) {
          const HeifCanvas canvas{field(head, 4, fieldSize), field(head, 4 + fieldSize, fieldSize)};
          composition.canvases.push_back(canvas);
          reached.canvases[id].emplace(canvas.width, canvas.height);
          reached.grids.emplace(id, GridLayout{head[2] + 1u, head[3] + 1u, canvas});
        }
      }
      if (overlay && head.size() >= 2 && head[0] == 0) {
        const unsigned fieldSize = (head[1] & 1u) != 0 ? 4 : 2;
        if (head.size() >= 10 + 2 * std::size_t{fieldSize}) {
          const HeifCanvas canvas{field(head, 10, fieldSize), field(head, 10 + fieldSize, fieldSize)};
          composition.canvases.push_back(canvas);
          reached.canvases[id].emplace(canvas.width, canvas.height);
        }
      }
    }
  }
  for (const auto& [grid, layout] : reached.grids) {
    if (!gridFilled(data, items, reached, grid, layout)) composition.gridNotFilled = true;
  }
  composition.streamsTooLong = codedPictures.budgetSpent();
  return composition;
}

}  // namespace velto::platform
