/*
 * Tests the HEIF and AVIF decode, from recognising a file by its first bytes to the finished
 * linear image. The first half hands hand-built bytes to the brand detection and to
 * platform::readHeifComposition, which reports the canvases, coded picture sizes and derived items
 * a decode would meet; no codec is needed there. The second half encodes small pictures with
 * libheif, in places patches bytes of the result, writes it to the scratch folder and checks the
 * image decodeViaImageIo returns or the message it leaves in the fixture's error string. Tests
 * that need an encoder skip, or pass over that format, when libheif has none.
 */
#include "nodes/io/system_image_decode.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/io/image_decode.h"
#include "platform/heif_canvases.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/decode_test_files.h"
#include "tests/io/heif_stream_builders.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the start of a file up to its brands: eight bytes of box header, the major brand, four
// zero bytes, then the compatible brands from offset 16 on. A compatible brand must have at least
// four characters, because four are copied from the pointer. `pad` zero bytes follow, so that a
// brand can be written behind the listed ones.
Bytes head(const std::string& major, std::initializer_list<const char*> compatible, std::size_t pad = 0) {
  // The size field says 24 whatever is appended, which is room for two compatible brands. With
  // fewer brands or with padding the vector's length and the declared size differ; the tests below
  // use that on purpose.
  Bytes b = {0, 0, 0, 24, 'f', 't', 'y', 'p'};
  for (char c : major) b.push_back(static_cast<std::uint8_t>(c));
  b.insert(b.end(), {0, 0, 0, 0});
  for (const char* brand : compatible) b.insert(b.end(), brand, brand + 4);
  b.insert(b.end(), pad, 0);
  return b;
}

// The expected numbers are 1 for HEIF, 2 for AVIF and 0 for neither. A major brand that is
// recognised settles the answer; the compatible brands count when it is a general one such as
// "isom".
TEST(DetectHeifKind, BrandsDecide) {
  struct Case {
    Bytes head;
    int kind;
  };
  const std::vector<Case> cases = {
      {head("mif1", {"heic"}), 1},
      {head("mif1", {"avif"}), 1},  // the major brand decides first
      {head("isom", {"avif"}), 2},
      {head("isom", {"mif1"}), 1},
      {head("isom", {"mp41"}), 0},
      {head("avis", {}), 2},
      {head("heix", {}), 1},
      {head("msf1", {}), 1},
      {head("isom", {"heic", "avif"}), 2},  // among compatible brands AVIF wins
      {head("isom", {}), 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(detectHeifKind(cases[i].head), cases[i].kind) << i;

  // The major brand takes bytes 8 to 11, so a head of 11 bytes lacks its last letter and cannot be
  // judged.
  Bytes short11 = head("heic", {});
  short11.resize(11);
  EXPECT_EQ(detectHeifKind(short11), 0);
  Bytes notFtyp = head("heic", {});
  // Spoils the box type alone: the brand behind it stays "heic", so a result of 0 shows that the
  // type is looked at too.
  notFtyp[4] = 'x';
  EXPECT_EQ(detectHeifKind(notFtyp), 0);
  // A brand word past the box still counts when it sits at 16 + 4k.
  Bytes late = head("isom", {"mp41"}, 40);
  // The vector is 16 + 4 + 40 = 60 bytes long. Offset 48 is 16 + 4 × 8, a brand position inside
  // the padding and well past the 24 bytes the box declares.
  std::memcpy(late.data() + 48, "avif", 4);
  EXPECT_EQ(detectHeifKind(late), 2);
  // Together the two copies leave 'x' at 48 and "avif" at 49 to 52. Read in steps of four the
  // words are "xavi" and 'f' with three zeros, so a plain search for the letters would find a
  // brand where the word-wise one must not.
  std::memcpy(late.data() + 48, "xavi", 4);
  std::memcpy(late.data() + 49, "avif", 4);  // not on a word boundary
  EXPECT_EQ(detectHeifKind(late), 0);
}

TEST(DetectHeifKind, BrandsCompareWholeWords) {
  const char* const list[] = {"heic", "mif1"};
  EXPECT_TRUE(isOneOfBrands("heic", list, 2));
  EXPECT_TRUE(isOneOfBrands("mif1", list, 2));
  EXPECT_FALSE(isOneOfBrands("hei", list, 2));
  EXPECT_FALSE(isOneOfBrands("heicx", list, 2));
  // This string is four characters long, "hei" and a NUL, so its length matches a brand and just
  // the last character differs.
  EXPECT_FALSE(isOneOfBrands(std::string("heic", 3) + '\0', list, 2));
}

// Containers built by hand, holding only what the canvas reader looks at.
void appendNumber(Bytes& out, std::uint64_t v, unsigned bytes) {
  // Writes the highest byte first, the order HEIF uses. The post-decrement makes i run from bytes
  // - 1 down to 0, and bits above the asked width are dropped. 300 in two bytes gives 0x01, 0x2C.
  for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The size written first counts the eight header bytes as well: a body of 8 bytes gives a box of
// size 16. `type` must have at least four characters. Sizes are 32-bit, so the large-box form does
// not occur here.
Bytes box(const char* type, const Bytes& body) {
  Bytes out;
  appendNumber(out, 8 + body.size(), 4);
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Puts a version byte and three flag bytes, all zero, before the body. In the finished box the
// version sits at index 8 and the flags at 9 to 11; callers that need a flag patch index 11
// afterwards.
Bytes fullBox(const char* type, unsigned version, const Bytes& body) {
  Bytes withHeader = {static_cast<std::uint8_t>(version), 0, 0, 0};
  withHeader.insert(withHeader.end(), body.begin(), body.end());
  return box(type, withHeader);
}
// The data of a grid with one row and one column, as both counts are stored less one. The low flag
// bit selects 32-bit canvas fields. 300 × 200 gives 0, 0, 0, 0, 0x01, 0x2C, 0x00, 0xC8: 8 bytes,
// against 12 with wide fields.
Bytes gridData(std::uint32_t width, std::uint32_t height, bool wideFields = false) {
  Bytes out = {0, static_cast<std::uint8_t>(wideFields ? 1 : 0), 0, 0};
  appendNumber(out, width, wideFields ? 4 : 2);
  appendNumber(out, height, wideFields ? 4 : 2);
  return out;
}
// The canvas follows ten leading bytes, in 16-bit fields because the flags are zero. The last four
// bytes are two 16-bit offsets of zero, which place a single input at the top left corner.
Bytes overlayData(std::uint32_t width, std::uint32_t height, std::uint8_t version = 0) {
  Bytes out = {version, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // version, flags, fill colour
  appendNumber(out, width, 2);
  appendNumber(out, height, 2);
  appendNumber(out, 0, 4);  // the one input's place
  return out;
}

// One item of a hand-built container. Ids have to fit 16 bits unless the layout asks for iloc
// version 2, and the first four characters of `type` are written as the item's type.
struct TestItem {
  std::uint32_t id;
  const char* type;
  Bytes data;
  Bytes property;  // a property box of its own, when not empty
};
// Each entry becomes a reference box of its own with one target, so a grid of two tiles is written
// as two "dimg" entries from the same item.
struct TestReference {
  const char* type;
  std::uint32_t from;
  std::uint32_t to;
};
// Ways to vary how heifContainer stores the same items. With the defaults the item data lie in the
// idat box, one extent for each item, with 16-bit ids.
struct TestLayout {
  // Version 0 has no field that tells idat from file offsets and so means file offsets: use it
  // together with dataInFile.
  unsigned ilocVersion = 1;  // 2: 32-bit item ids throughout
  bool dataInFile = false;   // in an mdat box before the meta box (offsets from the file's start), else in idat
  bool splitExtents = false;
  // Has no effect together with sharedDataStride, which works out the offsets afresh.
  std::uint64_t extentOffsetShift = 0;  // moves every extent
  std::uint8_t indexSizeCode = 0;       // written without index fields
  // Needed above 127 properties: a one-byte entry keeps its top bit for the "essential" mark and
  // has seven bits left for the index.
  bool wideAssociations = false;        // 15-bit property indices
  // Changes the recorded length alone and adds no data, so the extent reaches past what the item
  // really has.
  std::size_t extentLengthExtra = 0;    // added to the first extent's length
  // When set, the i-th item's data is all the items' data from i × stride on
  // (with 0, every item has all of it).
  std::optional<std::size_t> sharedDataStride;
};

// Joins the item data into one payload, then writes ftyp, an mdat box when the data belong in the
// file, and a meta box that describes it all. Nothing is checked for consistency: references to
// absent ids, repeated ids and extents out of bounds are written as given, because the tests need
// such files.
Bytes heifContainer(std::uint32_t primary, const std::vector<TestItem>& items,
                    const std::vector<TestReference>& references, const TestLayout& layout = {}) {
  const bool wideIds = layout.ilocVersion == 2;
  const unsigned idSize = wideIds ? 4 : 2;
  Bytes file = box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
  Bytes payload;
  // Where each item's data begin within the payload, in the order of `items`.
  std::vector<std::size_t> at;
  for (const TestItem& item : items) {
    at.push_back(payload.size());
    payload.insert(payload.end(), item.data.begin(), item.data.end());
  }
  std::size_t base = 0;
  if (layout.dataInFile) {
    // File offsets count from byte 0, so the data start behind the ftyp box and the mdat header:
    // 24 + 8 = 32. Offsets into idat count from that box's body, hence the base of 0 otherwise.
    // This must be taken before mdat is appended.
    base = file.size() + 8;
    const Bytes mdat = box("mdat", payload);
    file.insert(file.end(), mdat.begin(), mdat.end());
  }
  Bytes pitm;
  appendNumber(pitm, primary, idSize);
  Bytes iinf;
  appendNumber(iinf, items.size(), 2);
  for (const TestItem& item : items) {
    Bytes infe;
    appendNumber(infe, item.id, idSize);
    appendNumber(infe, 0, 2);
    infe.insert(infe.end(), item.type, item.type + 4);
    infe.push_back(0);  // name
    // Entry version 3 has 32-bit item ids and version 2 has 16-bit ones, so the version has to
    // follow the width used in the body above.
    const Bytes entry = fullBox("infe", wideIds ? 3 : 2, infe);
    iinf.insert(iinf.end(), entry.begin(), entry.end());
  }
  // The second byte holds the base offset's size in its high half, zero here, and the extent
  // index's size in its low half.
  Bytes iloc = {0x44, layout.indexSizeCode};  // 4-byte offsets and lengths, no base offset
  appendNumber(iloc, items.size(), wideIds ? 4 : 2);
  for (std::size_t i = 0; i < items.size(); ++i) {
    appendNumber(iloc, items[i].id, idSize);
    // The construction method: 0 counts offsets from the start of the file, 1 from the start of
    // the idat body.
    if (layout.ilocVersion >= 1) appendNumber(iloc, layout.dataInFile ? 0 : 1, 2);
    appendNumber(iloc, 0, 2);  // data reference index
    std::size_t offset = base + at[i] + layout.extentOffsetShift;
    std::size_t length = items[i].data.size();
    if (layout.sharedDataStride) {
      // The cap keeps the length below from wrapping around when i × stride passes the end; such
      // an item gets an empty extent. With stride 4, item 2 starts at byte 8 and runs to the end
      // of the payload.
      const std::size_t from = std::min(i * *layout.sharedDataStride, payload.size());
      offset = base + from;
      length = payload.size() - from;
    }
    // A split puts at most three bytes in the first extent. A grid's 8 bytes become 3 + 5, so the
    // canvas fields can be read just when the extents are joined. The minimum keeps the second
    // length from going below zero for short data.
    const std::size_t first = layout.splitExtents ? std::min<std::size_t>(3, length) : length;
    appendNumber(iloc, layout.splitExtents ? 2 : 1, 2);
    appendNumber(iloc, offset, 4);
    appendNumber(iloc, first + layout.extentLengthExtra, 4);
    if (layout.splitExtents) {
      appendNumber(iloc, offset + first, 4);
      appendNumber(iloc, length - first, 4);
    }
  }
  Bytes iref;
  for (const TestReference& reference : references) {
    Bytes body;
    appendNumber(body, reference.from, idSize);
    // The number of targets in this box.
    appendNumber(body, 1, 2);
    appendNumber(body, reference.to, idSize);
    const Bytes entry = box(reference.type, body);
    iref.insert(iref.end(), entry.begin(), entry.end());
  }
  Bytes properties;
  // The count is known only after the loop, as items without a property are left out.
  Bytes associations(4, 0);  // the count, filled in below
  std::size_t associated = 0;
  for (const TestItem& item : items) {
    if (item.property.empty()) continue;
    properties.insert(properties.end(), item.property.begin(), item.property.end());
    appendNumber(associations, item.id, idSize);
    associations.push_back(1);
    // Property indices start at 1 and follow the order in ipco, so the counter is raised before it
    // is written. The "essential" bit stays clear.
    appendNumber(associations, ++associated, layout.wideAssociations ? 2 : 1);
  }
  // Writes the count with its highest byte first: 300 associations give 0, 0, 1, 0x2C.
  for (std::size_t i = 0; i < 4; ++i) associations[i] = static_cast<std::uint8_t>(associated >> (24 - 8 * i));
  Bytes ipma = fullBox("ipma", wideIds ? 1 : 0, associations);
  // The low flag bit announces two-byte entries; without it a reader would take the wide ones for
  // pairs of one-byte entries.
  ipma[11] = layout.wideAssociations ? 1 : 0;  // flags
  Bytes iprp = box("ipco", properties);
  iprp.insert(iprp.end(), ipma.begin(), ipma.end());
  Bytes meta;
  // An iprp box is left out when no item has a property, and idat when the data are in the file;
  // an empty part adds nothing. As idat is the last part, it also ends the file, which the test of
  // data running past it depends on.
  for (const Bytes& part :
       {fullBox("pitm", wideIds ? 1 : 0, pitm), fullBox("iinf", 0, iinf), fullBox("iloc", layout.ilocVersion, iloc),
        fullBox("iref", wideIds ? 1 : 0, iref), associated == 0 ? Bytes{} : box("iprp", iprp),
        layout.dataInFile ? Bytes{} : box("idat", payload)}) {
    meta.insert(meta.end(), part.begin(), part.end());
  }
  const Bytes metaBox = fullBox("meta", 0, meta);
  file.insert(file.end(), metaBox.begin(), metaBox.end());
  return file;
}

// Sorted by width and then height, so that the expected lists need not follow the order in which
// the reader meets the items. Repeated sizes are kept.
std::vector<std::pair<std::uint32_t, std::uint32_t>> canvasesOf(const Bytes& file) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const platform::HeifCanvas& c : platform::readHeifComposition(file.data(), file.size()).canvases) {
    sizes.emplace_back(c.width, c.height);
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// A canvas counts when the decode would build it: the primary's own, those of the images it is
// derived from at any depth, and those of its alpha image. Data that cannot be read as a layout
// give an empty list and no failure.
TEST(HeifDerivedCanvases, EveryCanvasTheDecodeComposesIsRead) {
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Stand for coded data: the composition is read from the boxes and no codec sees these bytes.
  const Bytes coded = {1, 2, 3};
  // Item 1 is derived from item 2.
  const std::vector<TestReference> gridOfTile = {{"dimg", 1, 2}};
  const struct {
    const char* name;
    Bytes file;
    Sizes canvases;
  } cases[] = {
      {"grid in idat",
       heifContainer(1, {{1, "grid", gridData(300, 200)}, {2, "hvc1", coded}}, gridOfTile),
       {{300, 200}}},
      {"grid in the file, 32-bit fields, iloc version 0",
       heifContainer(1, {{1, "grid", gridData(70000, 5, true)}, {2, "hvc1", coded}}, gridOfTile,
                     {.ilocVersion = 0, .dataInFile = true}),
       {{70000, 5}}},
      {"32-bit item ids",
       heifContainer(0x10001, {{0x10001, "grid", gridData(9, 8)}, {0x10002, "hvc1", coded}},
                     {{"dimg", 0x10001, 0x10002}}, {.ilocVersion = 2}),
       {{9, 8}}},
      {"version 1 has no extent index, whatever its size says",
       heifContainer(1, {{1, "grid", gridData(640, 480)}, {2, "hvc1", coded}}, gridOfTile, {.indexSizeCode = 4}),
       {{640, 480}}},
      {"grid data over two extents",
       heifContainer(1, {{1, "grid", gridData(640, 480)}, {2, "hvc1", coded}}, gridOfTile, {.splitExtents = true}),
       {{640, 480}}},
      {"overlay", heifContainer(1, {{1, "iovl", overlayData(1000, 30)}, {2, "hvc1", coded}}, gridOfTile), {{1000, 30}}},
      {"nested grid, alpha grid; a thumbnail grid and an unrelated grid are not decoded",
       heifContainer(1,
                     {{1, "grid", gridData(10, 11)},
                      {2, "grid", gridData(20, 21)},
                      {3, "hvc1", coded},
                      {4, "grid", gridData(40, 41)},
                      {5, "grid", gridData(50, 51)},
                      {6, "grid", gridData(60, 61)}},
                     {{"dimg", 1, 2}, {"dimg", 2, 3}, {"auxl", 4, 1}, {"thmb", 5, 1}, {"dimg", 5, 3}}),
       {{10, 11}, {20, 21}, {40, 41}}},
      {"a reference cycle ends",
       heifContainer(1, {{1, "grid", gridData(1, 2)}, {2, "grid", gridData(3, 4)}}, {{"dimg", 1, 2}, {"dimg", 2, 1}}),
       {{1, 2}, {3, 4}}},
      {"a coded primary has no canvas", heifContainer(1, {{1, "hvc1", coded}}, {}), {}},
      {"grid data too short", heifContainer(1, {{1, "grid", {0, 0, 0, 0, 1, 0, 1}}}, {}), {}},
      {"32-bit fields cut short", heifContainer(1, {{1, "grid", {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1}}}, {}), {}},
      {"overlay of another version", heifContainer(1, {{1, "iovl", overlayData(5, 5, 1)}}, {}), {}},
      {"grid data running past the item-data box, read from the bytes after it as libheif does",
       [] {
         // The idat box holds four bytes, but the extent claims eight. The next four bytes in the
         // file are those appended here, 0x012C = 300 and 0x00C8 = 200, which complete the canvas.
         Bytes file = heifContainer(1, {{1, "grid", {0, 0, 0, 0}}}, {}, {.extentLengthExtra = 4});
         file.insert(file.end(), {0x01, 0x2C, 0x00, 0xC8});
         return file;
       }(),
       {{300, 200}}},
      {"extent outside its source",
       heifContainer(1, {{1, "grid", gridData(300, 200)}}, {}, {.extentOffsetShift = 1u << 20}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canvasesOf(c.file), c.canvases);
  }
}

// fromNonImage is set when an image the decode needs is derived from an item that is no known
// image type, is metadata or does not exist. The walk follows the primary's inputs and its alpha
// image, but not thumbnails.
TEST(HeifDerivedCanvases, DerivedImagesMustBeMadeOfImages) {
  const Bytes coded = {1, 2, 3};
  const Bytes canvas = gridData(8, 8);
  const struct {
    const char* name;
    Bytes file;
    bool fromNonImage;
  } cases[] = {
      {"identity of a coded image", heifContainer(1, {{1, "iden", {}}, {2, "hvc1", coded}}, {{"dimg", 1, 2}}), false},
      {"identity of an AV1 image", heifContainer(1, {{1, "iden", {}}, {2, "av01", coded}}, {{"dimg", 1, 2}}), false},
      {"identity of an unknown type", heifContainer(1, {{1, "iden", {}}, {2, "hvc0", coded}}, {{"dimg", 1, 2}}), true},
      {"identity of a missing item", heifContainer(1, {{1, "iden", {}}}, {{"dimg", 1, 9}}), true},
      {"overlay of metadata", heifContainer(1, {{1, "iovl", overlayData(8, 8)}, {2, "Exif", coded}}, {{"dimg", 1, 2}}),
       true},
      {"grid of metadata", heifContainer(1, {{1, "grid", canvas}, {2, "mime", coded}}, {{"dimg", 1, 2}}), true},
      {"deeper: grid of an identity of an unknown type",
       heifContainer(1, {{1, "grid", canvas}, {2, "iden", {}}, {3, "hvc0", coded}}, {{"dimg", 1, 2}, {"dimg", 2, 3}}),
       true},
      {"an alpha identity of an unknown type",
       heifContainer(1, {{1, "hvc1", coded}, {2, "iden", {}}, {3, "hvc0", coded}}, {{"auxl", 2, 1}, {"dimg", 2, 3}}),
       true},
      {"a thumbnail identity is not decoded",
       heifContainer(1, {{1, "hvc1", coded}, {2, "iden", {}}, {3, "hvc0", coded}}, {{"thmb", 2, 1}, {"dimg", 2, 3}}),
       false},
      {"an item entered twice, once as no image",
       heifContainer(1, {{1, "iden", {}}, {2, "hvc1", coded}, {2, "hvc0", coded}}, {{"dimg", 1, 2}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::readHeifComposition(c.file.data(), c.file.size()).fromNonImage, c.fromNonImage);
  }
}

// Cuts the container at every length short of the whole. A cut may still hold one or both
// canvases, so the check is the upper limit: missing bytes must not turn into further canvases.
TEST(HeifDerivedCanvases, EveryCutOfAContainerIsReadSafely) {
  const Bytes file =
      heifContainer(1, {{1, "grid", gridData(10, 11)}, {2, "iovl", overlayData(20, 21)}, {3, "hvc1", {1}}},
                    {{"dimg", 1, 2}, {"dimg", 2, 3}});
  // Makes the limit of two below meaningful: the whole file yields exactly the grid's and the
  // overlay's canvas.
  ASSERT_EQ(canvasesOf(file).size(), 2u);
  for (std::size_t size = 0; size < file.size(); ++size) {
    // A vector holding exactly the cut, so that a read beyond it leaves the allocation, where a
    // memory checker can notice it.
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_LE(platform::readHeifComposition(cut.data(), cut.size()).canvases.size(), 2u) << size;
  }
  EXPECT_TRUE(platform::readHeifComposition(nullptr, 0).canvases.empty());
  EXPECT_FALSE(platform::readHeifComposition(nullptr, 0).fromNonImage);
}

namespace hs = velto::testing::heif;

// Covers the sizes the streams themselves declare, which come from the configuration property,
// from parameter sets within the item data, or from both. Where the two sources differ, both sizes
// are reported, as with 64 × 64 and 640 × 480 below.
TEST(HeifCodedPictures, EveryPictureTheDecodeCodesIsRead) {
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const Bytes coded = {1, 2, 3};
  // Two configurations of very different size, so that each case shows by its numbers which items
  // were read.
  const Bytes large = box("hvcC", hs::hevcConfig({hs::sps({20000, 20000})}));
  const Bytes small = box("hvcC", hs::hevcConfig({hs::sps({64, 64})}));
  const hs::Av1SequenceSpec still{.maxWidth = 30000, .maxHeight = 10, .reduced = true};
  const Bytes sequence = hs::obu(hs::kSequenceHeader, hs::av1Sequence(still));
  // Built from the same spec as the sequence header, since an AV1 frame header can be parsed only
  // with the sequence it belongs to.
  const Bytes frame = hs::obu(hs::kFrame, hs::av1Frame(still, {}));
  // The fixed part at the start of an av1C body. The configuration with a sequence header appends
  // it here; the case with all units in the data uses these four bytes alone.
  const Bytes av1Fields = {0x81, 0x00, 0x0C, 0x00};
  const Bytes av1Config = box("av1C", hs::joined({av1Fields, sequence}));
  const struct {
    const char* name;
    Bytes file;
    Sizes pictures;
  } cases[] = {
      {"HEVC configuration", heifContainer(1, {{1, "hvc1", coded, large}}, {}), {{20000, 20000}}},
      {"32-bit item ids, wide property indices",
       heifContainer(0x10001, {{0x10001, "hvc1", coded, large}}, {}, {.ilocVersion = 2, .wideAssociations = true}),
       {{20000, 20000}}},
      {"a sequence parameter set in the data too",
       heifContainer(1, {{1, "hvc1", hs::withLength(hs::sps({640, 480}), 4), small}}, {}),
       {{64, 64}, {640, 480}}},
      {"AV1 configuration, the frame in the data",
       heifContainer(1, {{1, "av01", frame, av1Config}}, {}),
       {{30000, 10}}},
      {"AV1 all in the data",
       heifContainer(1, {{1, "av01", hs::joined({sequence, frame}), box("av1C", av1Fields)}}, {}),
       {{30000, 10}}},
      {"grid tiles and an alpha image; a thumbnail and an unrelated image are not decoded",
       heifContainer(1,
                     {{1, "grid", gridData(10, 10)},
                      {2, "hvc1", coded, large},
                      {3, "hvc1", coded, small},
                      {4, "av01", frame, av1Config},
                      {5, "hvc1", coded, large},
                      {6, "hvc1", coded, large}},
                     {{"dimg", 1, 2}, {"dimg", 1, 3}, {"auxl", 4, 1}, {"thmb", 5, 1}}),
       {{64, 64}, {20000, 20000}, {30000, 10}}},
      {"a configuration of another type", heifContainer(1, {{1, "hvc1", coded, av1Config}}, {}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sizes pictures;
    for (const platform::HeifCanvas& p : platform::readHeifComposition(c.file.data(), c.file.size()).codedPictures) {
      pictures.emplace_back(p.width, p.height);
    }
    std::sort(pictures.begin(), pictures.end());
    EXPECT_EQ(pictures, c.pictures);
  }
}

// Tiles whose data overlap could make the reader step through the same units
// once per tile; each distinct stream is read once, and a file that still
// holds more units than its size allows is refused rather than read on.
TEST(HeifCodedPictures, OverlappingDataIsNotReadOverAndOver) {
  // Each four-byte zero is the length field of an empty unit. The 80000 bytes therefore cost a
  // reader 20000 steps for each pass over them.
  const Bytes emptyUnits(4 * 20000, 0);  // 20000 NAL units of no length
  const Bytes config = box("hvcC", hs::hevcConfig({hs::sps({64, 64})}));
  // The grid's id, directly after those of the tiles, 1 to 300.
  constexpr std::uint32_t kGrid = 301;
  std::vector<TestItem> items;
  std::vector<TestReference> tiles;
  for (std::uint32_t id = 1; id < kGrid; ++id) {
    // One item supplies the bytes for all. The empty data of the others do not matter, because the
    // stride replaces each item's own extent with a stretch of the common payload.
    items.push_back({id, "hvc1", id == 1 ? emptyUnits : Bytes{}, config});
    tiles.push_back({"dimg", kGrid, id});
  }
  items.push_back({kGrid, "grid", gridData(64 * 300, 64)});
  const struct {
    std::size_t stride;
    bool tooLong;
  } cases[] = {{0, false}, {4, true}};
  // With stride 0 all tiles have the identical extent, so one pass of 20000 units serves them.
  // With stride 4 each starts one unit later, which makes 300 different streams of nearly 20000
  // units, about six million steps from a file of little more than 80000 bytes of data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stride);
    // Wide associations are needed because there are 300 configuration properties, far more than
    // the 127 a one-byte entry can name.
    const Bytes file = heifContainer(kGrid, items, tiles,
                                     {.dataInFile = true, .wideAssociations = true, .sharedDataStride = c.stride});
    const platform::HeifComposition read = platform::readHeifComposition(file.data(), file.size());
    EXPECT_EQ(read.streamsTooLong, c.tooLong);
    if (!c.tooLong) {
      // Equal sizes are not merged: 300 tiles of 64 × 64 give 300 entries, even though their
      // shared data are read once.
      EXPECT_EQ(read.codedPictures.size(), 300u);  // each tile's configuration
    }
  }
}

// The same cutting as for canvases, here with one picture size in the configuration and another in
// the item data, so that cuts fall inside both parameter sets.
TEST(HeifCodedPictures, EveryCutOfAContainerIsReadSafely) {
  const Bytes file = heifContainer(
      1, {{1, "hvc1", hs::withLength(hs::sps({640, 480}), 4), box("hvcC", hs::hevcConfig({hs::sps({64, 64})}))}}, {});
  ASSERT_EQ(platform::readHeifComposition(file.data(), file.size()).codedPictures.size(), 2u);
  for (std::size_t size = 0; size < file.size(); ++size) {
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_LE(platform::readHeifComposition(cut.data(), cut.size()).codedPictures.size(), 2u) << size;
  }
}

// An image encoded with libheif: w × h pixels from `pixel` (8-bit RGBA).
struct EncodeRequest {
  heif_compression_format format = heif_compression_HEVC;
  int width = 16;
  int height = 8;
  bool alpha = false;
  bool grey = false;  // stored as grey alone, from the red of `pixel`
  heif_orientation orientation = heif_orientation_normal;
  // For an odd size: the coded picture (rounded up to even) wrapped in a
  // one-tile grid that crops it, the way libheif writes for older readers.
  bool gridWrapped = false;
  // No profile is attached when this is empty.
  Bytes icc;
  // Has no default and must be set before encoding. The fourth value is used only with `alpha`.
  std::function<std::array<std::uint8_t, 4>(int x, int y)> pixel;
};

// The callback through which libheif hands over the finished file. It appends, so the file comes
// together whether it arrives in one piece or several; `userdata` is the vector given to
// heif_context_write.
heif_error writeToVector(heif_context*, const void* data, size_t size, void* userdata) {
  auto* out = static_cast<Bytes*>(userdata);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

// The encoded file, or nothing when this libheif has no encoder for the format.
std::optional<Bytes> encode(const EncodeRequest& request) {
  heif_init(nullptr);
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // The one failure a test treats as a reason to skip comes back as nullopt, after the context is
  // freed.
  if (heif_context_get_encoder_for_format(ctx, request.format, &encoder).code != heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  // The highest lossy quality keeps flat areas close enough to the source for the tolerance of
  // 0.03 used below.
  heif_encoder_set_lossy_quality(encoder, 100);
  heif_image* image = nullptr;
  const heif_chroma chroma = request.grey    ? heif_chroma_monochrome
                             : request.alpha ? heif_chroma_interleaved_RGBA
                                             : heif_chroma_interleaved_RGB;
  const heif_channel channel = request.grey ? heif_channel_Y : heif_channel_interleaved;
  heif_image_create(request.width, request.height, request.grey ? heif_colorspace_monochrome : heif_colorspace_RGB,
                    chroma, &image);
  heif_image_add_plane(image, channel, request.width, request.height, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, channel, &stride);
  // Samples stored for one pixel. `pixel` always supplies four values; the loop below takes the
  // first one, three or four of them.
  const int n = request.grey ? 1 : request.alpha ? 4 : 3;
  for (int y = 0; y < request.height; ++y) {
    for (int x = 0; x < request.width; ++x) {
      const auto p = request.pixel(x, y);
      // Rows are `stride` bytes apart, which may be more than width × n, so the offset must not be
      // worked out from the width.
      for (int c = 0; c < n; ++c) plane[y * stride + x * n + c] = p[static_cast<std::size_t>(c)];
    }
  }
  if (!request.icc.empty()) heif_image_set_raw_color_profile(image, "prof", request.icc.data(), request.icc.size());
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = request.orientation;
  // Set in both cases, so that the layout of the file does not depend on libheif's default.
  options->macOS_compatibility_workaround = request.gridWrapped ? 1 : 0;
  const heif_error encoded = heif_context_encode_image(ctx, image, encoder, options, nullptr);
  heif_encoding_options_free(options);
  heif_image_release(image);
  heif_encoder_release(encoder);
  Bytes out;
  if (encoded.code == heif_error_Ok) {
    heif_writer writer{1, writeToVector};
    heif_context_write(ctx, &writer, &out);
  }
  heif_context_free(ctx);
  // Just the code is looked at here, a plain value that outlives the context freed above.
  if (encoded.code != heif_error_Ok) return std::nullopt;
  return out;
}

// The file with the data of its first coded slice, after the first bytes
// that hold the slice's header, overwritten with one bits: the slice's first
// block decodes to garbage, and then the slice ends, long before the picture
// does. The slices are the length-led units of the media data box.
Bytes withDamagedSlice(Bytes file) {
  // Works on the HEVC files that `encode` writes, whose units have four-byte lengths. Box sizes
  // and unit lengths stay untouched, so the container remains valid and the damage shows up only
  // in the decoder. An empty result means that no slice fit for it was found, which the caller has
  // to check.
  static constexpr std::uint8_t kMdat[4] = {'m', 'd', 'a', 't'};
  static constexpr std::size_t kHeaderBytes = 12;
  const auto box = std::search(file.begin(), file.end(), std::begin(kMdat), std::end(kMdat));
  if (box == file.end() || box - file.begin() < 4) return {};
  const auto read32 = [&](std::size_t at) {
    return (std::size_t{file[at]} << 24) | (std::size_t{file[at + 1]} << 16) | (std::size_t{file[at + 2]} << 8) |
           std::size_t{file[at + 3]};
  };
  // The search finds the type letters; the box begins four bytes earlier, with its size.
  const std::size_t start = static_cast<std::size_t>(box - file.begin()) - 4;
  const std::size_t end = start + read32(start);
  // Each step passes the length field and the unit behind it. The loop ends when fewer than six
  // bytes are left, the length and the two-byte unit header.
  for (std::size_t at = start + 8; end <= file.size() && at + 6 <= end; at += 4 + read32(at)) {
    const std::size_t length = read32(at);
    // The unit type is the six bits after the first bit of the unit header. Slices have types up
    // to 21, while parameter sets and messages lie above. A slice under 64 bytes is passed over;
    // from 64 on, at least 52 bytes are left to overwrite after the 12 that are kept.
    if (((file[at + 4] >> 1) & 0x3f) > 21 || length < 64 || at + 4 + length > end) continue;
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(at + 4 + kHeaderBytes),
              file.begin() + static_cast<std::ptrdiff_t>(at + 4 + length), std::uint8_t{0xff});
    return file;
  }
  return {};
}

// The sRGB curve from an 8-bit code to linear light. Codes up to 10 lie on the straight part,
// since 10 / 255 ≈ 0.039 is below 0.04045. Code 128 gives about 0.216 and 200 about 0.58.
float decode8(int byte) {
  const float v = static_cast<float>(byte) / 255.0f;
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

// Gives a test a scratch folder for its files and one error string that its decodes write to. A
// test encodes or patches bytes, writes them under a name and decodes the returned path.
class SystemImageDecode : public core::ScratchFolderTest {
 protected:
  std::string write(const Bytes& bytes, const std::string& name) {
    const std::string path = at(name);
    // The stream is a temporary, so the file is closed and complete when this statement ends and
    // can be decoded at once. Writing the same name again replaces the content.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Encodes, or skips the test when the encoder is missing.
  std::string encoded(const EncodeRequest& request, const std::string& name) {
    const std::optional<Bytes> bytes = encode(request);
    // The empty path tells the caller that there is no encoder. The skip has to be made in the
    // test body, because GTEST_SKIP returns from the function it stands in.
    if (!bytes) return {};
    return write(*bytes, name);
  }
  // Decodes `path`: to a width × height image where `failure` is empty,
  // else to that message followed by the path.
  void expectDecode(const std::string& path, const std::string& failure, int width, int height) {
    const auto image = decodeViaImageIo(path, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF");
    if (failure.empty()) {
      // A failed assertion leaves this helper but not the test that called it, so later cases of a
      // loop still run.
      ASSERT_TRUE(image) << error;
      EXPECT_EQ(image->width, width);
      EXPECT_EQ(image->height, height);
    } else {
      EXPECT_FALSE(image);
      EXPECT_EQ(error, failure + path);
    }
  }
  // Pixels lie row after row without gaps, four floats each. The pointer goes into `image` and is
  // good for as long as that image lives. The coordinates are not checked.
  const float* pixel(const DecodedImage& image, int x, int y) {
    return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  }
  // Holds the message of the last failed decode. Tests compare it right after the call, before
  // another decode can replace it.
  std::string error;
};

// Left half (200, 100, 50), right half (20, 180, 240).
std::array<std::uint8_t, 4> halves(int x, int) {
  // The border is fixed at column 8, so these are halves only for a width of 16. A 7 pixel wide
  // picture has the left colour throughout, and one of 200 pixels has the right colour from column
  // 8 on.
  return x < 8 ? std::array<std::uint8_t, 4>{200, 100, 50, 255} : std::array<std::uint8_t, 4>{20, 180, 240, 255};
}

// Checks the brands of a real encoded file as well as its pixels. The codes stored are sRGB, so
// the expected values go through decode8.
TEST_F(SystemImageDecode, HeicAndAvifDecodeToLinearValues) {
  for (auto [format, name, kind] :
       {std::tuple{heif_compression_HEVC, "a.heic", 1}, std::tuple{heif_compression_AV1, "a.avif", 2}}) {
    SCOPED_TRACE(name);
    EncodeRequest request;
    request.format = format;
    request.pixel = halves;
    const std::string path = encoded(request, name);
    if (path.empty()) GTEST_SKIP() << "libheif has no encoder for " << name;
    EXPECT_EQ(detectHeifKind(readFileHead(path)), kind);
    const auto image = decodeViaImageIo(path, error, nullptr, true, "X", "X");
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->width, 16);
    ASSERT_EQ(image->height, 8);
    // Lossy coding with chroma subsampling: compare inside the flat halves.
    const float* left = pixel(*image, 2, 4);
    // Column 13 is five columns past the border at 8, and column 2 is five before the left half's
    // last one, so neither sample mixes both colours.
    const float* right = pixel(*image, 13, 4);
    EXPECT_NEAR(left[0], decode8(200), 0.03f);
    EXPECT_NEAR(left[1], decode8(100), 0.03f);
    EXPECT_NEAR(left[2], decode8(50), 0.03f);
    // The file has no alpha, which must come out as fully opaque, exactly and without tolerance.
    EXPECT_FLOAT_EQ(left[3], 1.0f);
    EXPECT_NEAR(right[0], decode8(20), 0.03f);
    EXPECT_NEAR(right[1], decode8(180), 0.03f);
    EXPECT_NEAR(right[2], decode8(240), 0.03f);
  }
}

// A slice that ends early leaves the rest of the picture unwritten by the
// decoder; that part decodes the same every time, whatever pictures of the
// same size the process decoded before (their samples showed through there).
TEST_F(SystemImageDecode, DamagedPictureDecodesTheSameAfterAnyOtherPicture) {
  EncodeRequest request;
  request.width = 128;
  request.height = 128;
  // Gradients in two channels give the encoder something to code, so that the slice is long enough
  // for withDamagedSlice, which passes over anything under 64 bytes.
  request.pixel = [](int x, int y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2), 90, 255};
  };
  const std::optional<Bytes> whole = encode(request);
  if (!whole) GTEST_SKIP() << "libheif has no HEVC encoder";
  const Bytes damaged = withDamagedSlice(*whole);
  ASSERT_FALSE(damaged.empty());
  const std::string path = write(damaged, "damaged.heic");
  std::vector<DecodedImage> decodes;
  // White, black and mid grey pictures of the damaged file's size are decoded just before it.
  // Memory reused from them would leave a different shade in the unwritten part each time.
  for (const std::uint8_t shade : {255, 0, 128}) {
    SCOPED_TRACE(static_cast<int>(shade));
    request.pixel = [shade](int, int) { return std::array<std::uint8_t, 4>{shade, shade, shade, 255}; };
    ASSERT_TRUE(decodeViaImageIo(encoded(request, "before.heic"), error, nullptr, true, "X", "X")) << error;
    std::optional<DecodedImage> image = decodeViaImageIo(path, error, nullptr, true, "X", "X");
    ASSERT_TRUE(image) << error;
    // Equal sizes are needed before the memory comparison below, which uses the first decode's
    // length for all.
    ASSERT_EQ(image->pixels.size(), std::size_t{128} * 128 * 4);
    decodes.push_back(std::move(*image));
  }
  for (std::size_t i = 1; i < decodes.size(); ++i) {
    // Compares bits and not values, as the claim is that the result is the same and not merely
    // close.
    EXPECT_EQ(std::memcmp(decodes[i].pixels.data(), decodes[0].pixels.data(), decodes[0].pixels.size() * sizeof(float)),
              0)
        << "decode " << i;
  }
}

// The left half is stored as white with alpha 0. Its colour must not survive: the decode yields
// zeros there, while the opaque half keeps its grey without being scaled.
TEST_F(SystemImageDecode, AlphaIsStraightAndTransparentPixelsAreZero) {
  EncodeRequest request;
  request.alpha = true;
  request.pixel = [](int x, int) {
    return x < 8 ? std::array<std::uint8_t, 4>{255, 255, 255, 0} : std::array<std::uint8_t, 4>{128, 128, 128, 255};
  };
  const std::string path = encoded(request, "alpha.heic");
  if (path.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
  const auto image = decodeViaImageIo(path, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF");
  ASSERT_TRUE(image) << error;
  const float* clear = pixel(*image, 2, 4);
  EXPECT_EQ(clear[0], 0.0f);
  EXPECT_EQ(clear[3], 0.0f);
  // Alpha is 1 here, so 128 decodes to its plain linear value of about 0.216.
  const float* opaque = pixel(*image, 13, 4);
  EXPECT_NEAR(opaque[0], decode8(128), 0.03f);
  EXPECT_FLOAT_EQ(opaque[3], 1.0f);
}

TEST_F(SystemImageDecode, OrientationIsAppliedOnceWhenAsked) {
  EncodeRequest request;
  request.format = heif_compression_AV1;
  request.orientation = heif_orientation_rotate_90_cw;
  // Stored: a red top-left corner on grey.
  request.pixel = [](int x, int y) {
    // The patch is off centre in both directions, so a turn the wrong way or a second turn would
    // put it into another corner.
    return x < 4 && y < 4 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{90, 90, 90, 255};
  };
  const std::string path = encoded(request, "turned.avif");
  if (path.empty()) GTEST_SKIP() << "libheif has no AV1 encoder";
  const auto upright = decodeViaImageIo(path, error, nullptr, true, "AVIF", "AVIF");
  ASSERT_TRUE(upright) << error;
  EXPECT_EQ(upright->width, 8);
  EXPECT_EQ(upright->height, 16);
  // A quarter turn clockwise moves the stored top-left corner to the top right.
  EXPECT_GT(pixel(*upright, 6, 1)[0], 0.7f);
  // The turn takes stored (x, y) to (7 - y, x). Stored (1, 1), in the red patch, arrives at (6,
  // 1), whereas (1, 1) here comes from stored (1, 6), which is grey: decode8(90) ≈ 0.10.
  EXPECT_LT(pixel(*upright, 1, 1)[0], 0.3f);

  // With the flag off the picture keeps its stored 16 × 8 shape and the red stays at the top left.
  const auto stored = decodeViaImageIo(path, error, nullptr, false, "AVIF", "AVIF");
  ASSERT_TRUE(stored) << error;
  EXPECT_EQ(stored->width, 16);
  EXPECT_EQ(stored->height, 8);
  EXPECT_GT(pixel(*stored, 1, 1)[0], 0.7f);
}

TEST_F(SystemImageDecode, EmbeddedProfileIsConvertedToSrgb) {
  // sRGB primaries with a 1.0 gamma: the stored bytes are linear already.
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE rec709{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0);
  // One curve serves all three channels. The profile keeps its own copy, so the curve is freed
  // once, right after the profile is made.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &rec709, curves);
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  // The first call, without a buffer, only reports the size; the second one fills the buffer made
  // to that size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  EncodeRequest request;
  request.icc.resize(size);
  cmsSaveProfileToMem(profile, request.icc.data(), &size);
  cmsCloseProfile(profile);
  request.pixel = [](int, int) { return std::array<std::uint8_t, 4>{128, 128, 128, 255}; };
  const std::string path = encoded(request, "linear.heic");
  if (path.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
  const auto image = decodeViaImageIo(path, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF");
  ASSERT_TRUE(image) << error;
  // Under a gamma of 1.0 the code 128 means 128 / 255 ≈ 0.502 in linear light. Ignoring the
  // profile would give less than half of that, far outside the tolerance.
  EXPECT_NEAR(pixel(*image, 5, 5)[1], 128.0f / 255.0f, 0.02f);  // not decode8(128) ≈ 0.216
}

// The grey values a file stored as grey decodes to, as libheif gives them
// (16-bit scale); none for any other file.
std::vector<std::uint16_t> storedGrey(const std::string& path) {
  // Decodes with libheif directly, past the code under test, and asks for no particular colour
  // space or chroma. The picture thus keeps its stored form, and the check for monochrome below
  // says something about the file.
  heif_context* ctx = heif_context_alloc();
  std::vector<std::uint16_t> values;
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  if (heif_context_read_from_file(ctx, path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok &&
      heif_decode_image(handle, &image, heif_colorspace_undefined, heif_chroma_undefined, nullptr).code ==
          heif_error_Ok &&
      heif_image_get_colorspace(image) == heif_colorspace_monochrome) {
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_Y, &stride);
    const int width = heif_image_get_width(image, heif_channel_Y);
    const int height = heif_image_get_height(image, heif_channel_Y);
    for (int y = 0; y < height; ++y) {
      // One byte is read for each sample, which fits the 8-bit files `encode` makes. 257 stretches
      // the range exactly: 255 × 257 = 65535. The values are packed without the row gaps, so index
      // i matches pixel i of the decoded image.
      for (int x = 0; x < width; ++x) values.push_back(static_cast<std::uint16_t>(plane[y * stride + x] * 257));
    }
  }
  heif_image_release(image);
  heif_image_handle_release(handle);
  heif_context_free(ctx);
  return values;
}

// An image stored as grey goes through its grey profile (a power law of 1.6):
// within one code of what Little CMS makes of the grey values the file holds.
// A grey profile on a colour image describes nothing there.
TEST_F(SystemImageDecode, GreyImagesHonourTheirGreyProfile) {
  // At least 64 × 64: the HEVC encoder stores smaller grey images in colour.
  EncodeRequest request;
  request.grey = true;
  request.width = 64;
  request.height = 64;
  request.icc = test::greyProfile(1.6);
  request.pixel = [](int x, int y) {
    // x × 4 runs from 0 to 252 and y / 16 adds 0 to 3, so the source covers all 256 grey codes.
    const auto v = static_cast<std::uint8_t>(x * 4 + y / 16);
    return std::array<std::uint8_t, 4>{v, v, v, 255};
  };
  for (auto [format, name] : {std::pair{heif_compression_HEVC, "g.heic"}, std::pair{heif_compression_AV1, "g.avif"}}) {
    SCOPED_TRACE(name);
    request.format = format;
    const std::string path = encoded(request, name);
    if (path.empty()) GTEST_SKIP() << "libheif has no encoder for " << name;
    const auto image = decodeViaImageIo(path, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF");
    ASSERT_TRUE(image) << error;
    // The expected values start from what the file holds after lossy coding and not from the
    // source, so coding loss does not use up the tolerance of one code.
    const std::vector<std::uint16_t> stored = storedGrey(path);
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(image->width) * image->height);
    const std::vector<std::array<double, 3>> expected =
        test::lcmsToSrgb(request.icc, TYPE_GRAY_FLT, stored, INTENT_RELATIVE_COLORIMETRIC, 0);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_NEAR(test::srgbCode(image->pixels[i * 4 + c]), expected[i][c], 1.0) << "pixel " << i << " channel " << c;
      }
    }
  }

  EncodeRequest colour;
  colour.pixel = halves;
  const std::string plain = encoded(colour, "plain.heic");
  if (plain.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
  // The same picture is encoded a second time with the grey profile as the sole difference.
  colour.icc = test::greyProfile(1.6);
  const std::string tagged = encoded(colour, "tagged.heic");
  const auto a = decodeViaImageIo(plain, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF");
  const auto b = decodeViaImageIo(tagged, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF");
  ASSERT_TRUE(a && b) << error;
  // Exact equality: a profile that does not fit the image must leave no trace in the pixels.
  EXPECT_EQ(a->pixels, b->pixels);
}

TEST_F(SystemImageDecode, RowsOverTheContextGiveTheSameImage) {
  EncodeRequest request;
  request.pixel = halves;
  request.height = 20;
  const std::string path = encoded(request, "rows.heic");
  if (path.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  // The first decode gets no evaluation context and the second one does. How the rows are shared
  // out must not change a single sample, hence the exact comparison.
  const auto inline_ = decodeViaImageIo(path, error, nullptr, true, "X", "X");
  const auto spread = decodeViaImageIo(path, error, &ctx, true, "X", "X");
  ASSERT_TRUE(inline_ && spread) << error;
  EXPECT_EQ(inline_->pixels, spread->pixels);
}

TEST_F(SystemImageDecode, TilesHoldTheSamplesOfTheInterleavedDecode) {
  EncodeRequest request;
  request.width = 300;
  request.height = 260;
  request.alpha = true;
  request.orientation = heif_orientation_rotate_90_cw;
  request.pixel = [](int x, int y) {
    // Red and green repeat after 256 because the casts wrap: column 256 holds 0 again. Columns
    // below 20 are transparent and the rest partly so, which brings the alpha handling into the
    // comparison too.
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                       static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(x < 20 ? 0 : 200)};
  };
  const std::string path = encoded(request, "tiles.heic");
  if (path.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  // Compared both turned upright, where the picture is 260 × 300, and as stored, 300 × 260.
  test::expectTiledDecodeMatches(path, &ctx);
  test::expectTiledDecodeMatches(path, &ctx, {.applyExifOrientation = false});
}

// Goes from a missing file to an empty one, one with valid brands and nothing else, and a real one
// cut short. Each message must end in the path, as that is how a user learns which file is meant.
TEST_F(SystemImageDecode, FailuresNameTheFormatAndThePath) {
  const std::string missing = at("missing.heic");
  EXPECT_FALSE(decodeViaImageIo(missing, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF"));
  EXPECT_EQ(error, "Failed to open file: " + missing);

  const std::string empty = write({}, "empty.avif");
  EXPECT_FALSE(decodeViaImageIo(empty, error, nullptr, true, "AVIF", "AVIF"));
  EXPECT_EQ(error, "File is empty: " + empty);
  // The locale is kept outside the fixture, so it has to be set back before the next comparison
  // with English text. The checks in between are EXPECT and not ASSERT, so a failure still reaches
  // the line that restores it.
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_FALSE(decodeViaImageIo(empty, error, nullptr, true, "AVIF", "AVIF"));
  EXPECT_EQ(error, "Datei ist leer: " + empty);
  core::setMessageLocale(core::MessageLocale::English);

  // 84 bytes: a head that passes the brand check, then zeros in place of the boxes.
  const std::string garbage = write(head("heic", {"mif1"}, 64), "garbage.heic");
  EXPECT_FALSE(decodeViaImageIo(garbage, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF"));
  EXPECT_EQ(error, "File is not a valid HEIC/HEIF image: " + garbage);

  // A real file cut short inside its coded data.
  EncodeRequest request;
  request.pixel = halves;
  const std::optional<Bytes> whole = encode(request);
  if (!whole) GTEST_SKIP() << "libheif has no HEVC encoder";
  Bytes cut = *whole;
  // Drops the last 40 bytes, where the coded data lie, and leaves the boxes before them whole.
  cut.resize(cut.size() - 40);
  const std::string truncated = write(cut, "cut.heic");
  EXPECT_FALSE(decodeViaImageIo(truncated, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF"));
  EXPECT_TRUE(error.ends_with(truncated)) << error;
  // Two openings are accepted, because the cut can be noticed either when the container is read or
  // when its data are decoded.
  EXPECT_TRUE(error.starts_with("HEIC/HEIF image could not be decoded: ") ||
              error.starts_with("File is not a valid HEIC/HEIF image: "))
      << error;
}

TEST_F(SystemImageDecode, PixelLimitRefusesBeforeDecoding) {
  EncodeRequest request;
  request.pixel = halves;
  const std::string path = encoded(request, "limit.heic");
  if (path.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
  // One pixel less than the 128 the picture has, so it fails by the smallest possible margin. The
  // limit holds until the end of the test.
  ScopedDecodePixelLimit limit(16 * 8 - 1);
  EXPECT_FALSE(decodeViaImageIo(path, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF"));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with(path));
}

// A 7 x 7 picture libheif writes as a one-tile grid (item 2) of its coded
// 8 x 8 (item 1).
EncodeRequest gridWrapped7x7() {
  // The odd size is what makes libheif wrap the picture: 7 is coded as 8 and the grid crops it
  // again.
  EncodeRequest request;
  request.width = 7;
  request.height = 7;
  request.gridWrapped = true;
  request.pixel = halves;
  return request;
}

// A grid's picture is as large as its own data says, whatever size its
// properties report: the declared canvas is checked before libheif builds it.
TEST_F(SystemImageDecode, GridCanvasIsCheckedBeforeDecoding) {
  const std::optional<Bytes> wrapped = encode(gridWrapped7x7());
  if (!wrapped) GTEST_SKIP() << "libheif has no HEVC encoder";
  // The grid's data: version, flags, rows - 1, columns - 1, then the
  // canvas in 16-bit fields.
  const Bytes gridData = {0, 0, 0, 0, 0, 7, 0, 7};
  const auto found = std::search(wrapped->begin(), wrapped->end(), gridData.begin(), gridData.end());
  ASSERT_NE(found, wrapped->end());
  // Points at the first byte of the canvas width, four bytes into the grid data. The byte two
  // before it is the row count less one, and those at + 1 and + 3 are the low bytes of width and
  // height.
  const auto canvasAt = static_cast<std::size_t>(found - wrapped->begin()) + 4;

  // A grid of two rows holding one tile does not compose: libheif fails on it
  // while composing, so a size refusal there shows the check came first.
  ScopedDecodePixelLimit limit(7 * 7);
  const struct {
    std::uint8_t rowsLess1, width, height;
    std::string failure;  // empty when it decodes
  } cases[] = {
      {0, 7, 7, ""},
      {0, 8, 7, "Image is too large to decode (8 × 7 pixels, at most 49): "},
      {1, 7, 200, "Image is too large to decode (7 × 200 pixels, at most 49): "},
      {1, 7, 7, "HEIC/HEIF image could not be decoded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rowsLess1) + ", " + std::to_string(c.width) + " x " + std::to_string(c.height));
    Bytes file = *wrapped;
    // All patches replace single bytes in place, so no size or offset elsewhere in the file needs
    // to change.
    file[canvasAt - 2] = c.rowsLess1;
    file[canvasAt + 1] = c.width;
    file[canvasAt + 3] = c.height;
    expectDecode(write(file, "grid.heic"), c.failure, 7, 7);
  }
}

// The codec allocates a picture at the size its stream declares, whatever
// size the file reports: the declared size is checked before decoding.
TEST_F(SystemImageDecode, CodedPictureSizeIsCheckedBeforeDecoding) {
  // Equal to the size that the files report, 16 × 8 = 128. A refusal can therefore come only from
  // the size found in the coded stream.
  ScopedDecodePixelLimit limit(16 * 8);
  const struct {
    heif_compression_format format;
    int width, height;    // encoded; every file reports 16 x 8
    std::string failure;  // empty when it decodes
  } cases[] = {
      // libheif codes a picture smaller than 64 x 64 at that size and crops it.
      {heif_compression_HEVC, 16, 8, ""},
      // The coded height is a whole number of 8-row blocks; the decoded
      // picture, cropped to 100 rows, would name 200 x 100.
      {heif_compression_HEVC, 200, 100, "Image is too large to decode (200 × 104 pixels, at most 128): "},
      {heif_compression_AV1, 16, 8, ""},
      {heif_compression_AV1, 200, 100, "Image is too large to decode (200 × 100 pixels, at most 128): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + ": " + std::to_string(c.width) + " x " + std::to_string(c.height));
    EncodeRequest request;
    request.format = c.format;
    request.width = c.width;
    request.height = c.height;
    request.pixel = halves;
    std::optional<Bytes> file = encode(request);
    if (!file) continue;  // no encoder for the format here
    const Bytes ispe = {'i', 's', 'p', 'e'};
    const auto found = std::search(file->begin(), file->end(), ispe.begin(), ispe.end());
    ASSERT_NE(found, file->end());
    // Skips the four type letters and the four bytes of version and flags. The width and then the
    // height follow, 32 bits each.
    const auto at = static_cast<std::size_t>(found - file->begin()) + 8;  // after the version and flags
    ASSERT_LE(at + 8, file->size());
    // Makes a file of 200 × 100 claim to be 16 × 8. The expected messages must still name the
    // stream's size, with HEVC's height rounded up from 100 to 104, the next multiple of 8.
    const Bytes reported = {0, 0, 0, 16, 0, 0, 0, 8};
    std::copy(reported.begin(), reported.end(), file->begin() + static_cast<std::ptrdiff_t>(at));
    expectDecode(write(*file, "coded.heif"), c.failure, 16, 8);
  }
}

// libheif stops the process on an assertion when an "iden" or "iovl" image
// is derived from an item that is no image; the file fails cleanly instead.
TEST_F(SystemImageDecode, DerivedImagesOfNonImagesFailCleanly) {
  const std::optional<Bytes> wrapped = encode(gridWrapped7x7());
  if (!wrapped) GTEST_SKIP() << "libheif has no HEVC encoder";
  // Gives the file's size when the letters are not found; the two assertions below turn that into
  // a failure before anything is patched.
  const auto typeAt = [&](const char* type) {
    const auto found = std::search(wrapped->begin(), wrapped->end(), type, type + 4);
    return static_cast<std::size_t>(found - wrapped->begin());
  };
  const std::size_t derivedAt = typeAt("grid");
  const std::size_t codedAt = typeAt("hvc1");
  ASSERT_LT(derivedAt, wrapped->size());
  ASSERT_LT(codedAt, wrapped->size());
  const struct {
    const char* derived;
    const char* coded;
    bool decodes;
  } cases[] = {{"grid", "hvc1", true}, {"iden", "hvc1", true}, {"iden", "hvc0", false}, {"grid", "hvc0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.derived) + " of " + c.coded);
    Bytes file = *wrapped;
    // Item types are four letters, so a patch changes what an item is and leaves all offsets as
    // they were. The grid's layout data remain when it becomes an "iden", which does not use them.
    std::copy(c.derived, c.derived + 4, file.begin() + static_cast<std::ptrdiff_t>(derivedAt));
    std::copy(c.coded, c.coded + 4, file.begin() + static_cast<std::ptrdiff_t>(codedAt));
    const std::string path = write(file, "derived.heic");
    const auto image = decodeViaImageIo(path, error, nullptr, true, "HEIC/HEIF", "HEIC/HEIF");
    // The two cases with "hvc1" show that the refusal does not hit derived images as such, merely
    // those made from an unknown type.
    EXPECT_EQ(image.has_value(), c.decodes) << error;
    if (!c.decodes) {
      EXPECT_EQ(error, "HEIC/HEIF image could not be decoded: " + path);
    }
  }
}

// Grids assembled from single images libheif encodes: each tile's coded data
// and configuration as encoded, the rest laid out the way grid encoders write
// it (the tiles hidden, sharing their colour and size properties).
struct BoxAt {
  std::string type;
  std::size_t start;  // the box's first byte
  std::size_t body;
  std::size_t end;
};
// Lists the boxes lying side by side in [from, to), without entering them. It stops at the first
// size that is below 8 or reaches past `to`, and returns what it had until then. A 24-byte ftyp at
// 0 gives body 8 and end 24, and the next box is sought at 24. `to` must not exceed the file's
// size.
std::vector<BoxAt> boxesIn(const Bytes& file, std::size_t from, std::size_t to) {
  std::vector<BoxAt> boxes;
  while (from + 8 <= to) {
    const std::size_t size = (std::size_t{file[from]} << 24) | (std::size_t{file[from + 1]} << 16) |
                             (std::size_t{file[from + 2]} << 8) | std::size_t{file[from + 3]};
    if (size < 8 || size > to - from) break;
    boxes.push_back({std::string(file.begin() + static_cast<std::ptrdiff_t>(from + 4),
                                 file.begin() + static_cast<std::ptrdiff_t>(from + 8)),
                     from, from + 8, from + size});
    from += size;
  }
  return boxes;
}
// Returns the first box of that type, or null. The pointer goes into `boxes`, which is why callers
// keep the list in a variable of its own for as long as they use the result.
const BoxAt* findBox(const std::vector<BoxAt>& boxes, const std::string& type) {
  const auto found = std::find_if(boxes.begin(), boxes.end(), [&](const BoxAt& b) { return b.type == type; });
  return found == boxes.end() ? nullptr : &*found;
}

// What a grid takes from an encoded single image.
struct GridTile {
  Bytes config;  // the "hvcC" or "av1C" box
  Bytes colour;  // the "colr" box, or nothing
  Bytes data;    // the coded data (the file's one image is all its media data)
};
// Walks from the top level through meta and iprp to ipco, where the properties are. If a box is
// missing on the way the tile comes back empty, so callers check `config` before using it.
GridTile tileOf(const Bytes& file) {
  GridTile tile;
  const std::vector<BoxAt> top = boxesIn(file, 0, file.size());
  const BoxAt* meta = findBox(top, "meta");
  const BoxAt* mdat = findBox(top, "mdat");
  if (meta == nullptr || mdat == nullptr) return tile;
  // meta has four bytes of version and flags ahead of its inner boxes; iprp and ipco have none, so
  // their bodies are read from the start.
  const std::vector<BoxAt> inMeta = boxesIn(file, meta->body + 4, meta->end);
  const BoxAt* iprp = findBox(inMeta, "iprp");
  const std::vector<BoxAt> inIprp = iprp != nullptr ? boxesIn(file, iprp->body, iprp->end) : std::vector<BoxAt>{};
  const BoxAt* ipco = findBox(inIprp, "ipco");
  if (ipco == nullptr) return tile;
  for (const BoxAt& property : boxesIn(file, ipco->body, ipco->end)) {
    const Bytes whole(file.begin() + static_cast<std::ptrdiff_t>(property.start),
                      file.begin() + static_cast<std::ptrdiff_t>(property.end));
    if (property.type == "hvcC" || property.type == "av1C") tile.config = whole;
    // The first colour box is kept when there are several.
    if (property.type == "colr" && tile.colour.empty()) tile.colour = whole;
  }
  tile.data.assign(file.begin() + static_cast<std::ptrdiff_t>(mdat->body),
                   file.begin() + static_cast<std::ptrdiff_t>(mdat->end));
  return tile;
}

// What a grid file declares, which may contradict what its tiles really hold. The defaults
// describe four tiles of 64 × 64 that fill a canvas of 128 × 128.
struct GridSpec {
  std::uint32_t tileWidth = 64;  // as the tiles' "ispe" declares
  std::uint32_t tileHeight = 64;
  std::uint32_t canvasWidth = 128;
  std::uint32_t canvasHeight = 128;
  int unsizedTile = -1;  // the tile (from 0) whose association to its size is dropped
  int croppedTile = -1;  // the tile that carries a clean aperture of half its size
};

// A 2 x 2 grid of `tiles` (row by row); the tiles' data in the media data
// box, the grid's in the item-data box.
Bytes gridFile(heif_compression_format format, const std::vector<GridTile>& tiles, const GridSpec& spec) {
  const bool av1 = format == heif_compression_AV1;
  const char* codedType = av1 ? "av01" : "hvc1";
  const std::uint16_t grid = static_cast<std::uint16_t>(tiles.size() + 1);
  // Properties: 1 colour, 2 the tiles' size, 3 the canvas's size, 4 the
  // crop, then each tile's configuration.
  Bytes tileSize;
  appendNumber(tileSize, spec.tileWidth, 4);
  appendNumber(tileSize, spec.tileHeight, 4);
  Bytes canvasSize;
  appendNumber(canvasSize, spec.canvasWidth, 4);
  appendNumber(canvasSize, spec.canvasHeight, 4);
  Bytes crop;
  // Four fractions, each a numerator and a denominator: the width and height of the crop, then its
  // offset from the centre. For 64 × 64 tiles this is 32 / 1, 32 / 1, 0 / 1 and 0 / 1, a centred
  // crop.
  for (const std::uint32_t v : {spec.tileWidth / 2, 1u, spec.tileHeight / 2, 1u, 0u, 1u, 0u, 1u}) {
    appendNumber(crop, v, 4);
  }
  // An empty "free" box takes the first place when there is no colour box. Without it all later
  // properties would move up by one and the indices below would name the wrong ones.
  Bytes ipco = tiles[0].colour.empty() ? box("free", {}) : tiles[0].colour;
  for (const Bytes& property : {fullBox("ispe", 0, tileSize), fullBox("ispe", 0, canvasSize), box("clap", crop)}) {
    ipco.insert(ipco.end(), property.begin(), property.end());
  }
  for (const GridTile& tile : tiles) ipco.insert(ipco.end(), tile.config.begin(), tile.config.end());
  Bytes associations;
  appendNumber(associations, tiles.size() + 1, 4);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const int t = static_cast<int>(i);
    // The high bit marks a property as essential. The configurations start at index 5, so the
    // first tile gets 0x85 and the fourth 0x88.
    Bytes indices = {1, static_cast<std::uint8_t>(0x80 | (5 + i))};
    if (t != spec.unsizedTile) indices.push_back(2);
    // The crop, property 4, is marked as essential as well.
    if (t == spec.croppedTile) indices.push_back(0x84);
    appendNumber(associations, i + 1, 2);
    associations.push_back(static_cast<std::uint8_t>(indices.size()));
    associations.insert(associations.end(), indices.begin(), indices.end());
  }
  appendNumber(associations, grid, 2);
  // Two properties for the grid itself: the colour and the canvas size.
  associations.insert(associations.end(), {2, 1, 3});
  Bytes iprp = box("ipco", ipco);
  const Bytes ipma = fullBox("ipma", 0, associations);
  iprp.insert(iprp.end(), ipma.begin(), ipma.end());

  Bytes iinf;
  appendNumber(iinf, tiles.size() + 1, 2);
  for (std::size_t i = 0; i <= tiles.size(); ++i) {
    Bytes infe;
    appendNumber(infe, i + 1, 2);
    appendNumber(infe, 0, 2);
    const char* type = i < tiles.size() ? codedType : "grid";
    infe.insert(infe.end(), type, type + 4);
    infe.push_back(0);
    Bytes entry = fullBox("infe", 2, infe);
    // The low byte of the entry's flags, behind the eight header bytes and the version.
    if (i < tiles.size()) entry[11] = 1;  // hidden
    iinf.insert(iinf.end(), entry.begin(), entry.end());
  }
  Bytes dimg;
  appendNumber(dimg, grid, 2);
  appendNumber(dimg, tiles.size(), 2);
  // The order of the ids is the order in which the tiles fill the grid, row by row.
  for (std::size_t i = 0; i < tiles.size(); ++i) appendNumber(dimg, i + 1, 2);
  Bytes gridLayout = {0, 0, 1, 1};  // version, flags, rows - 1, columns - 1
  appendNumber(gridLayout, spec.canvasWidth, 2);
  appendNumber(gridLayout, spec.canvasHeight, 2);
  Bytes pitm;
  appendNumber(pitm, grid, 2);
  const Bytes handler = fullBox("hdlr", 0, {0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const Bytes ftyp = av1 ? box("ftyp", {'a', 'v', 'i', 'f', 0, 0, 0, 0, 'a', 'v', 'i', 'f', 'm', 'i', 'f', '1'})
                         : box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
  // The media data follows the meta box, whose size does not depend on where.
  const auto metaBox = [&](std::size_t dataAt) {
    // Four-byte offsets and lengths, with neither a base offset nor an extent index. Fixed widths
    // keep the size of this box the same for any offset.
    Bytes iloc = {0x44, 0x00};
    appendNumber(iloc, tiles.size() + 1, 2);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      appendNumber(iloc, i + 1, 2);
      appendNumber(iloc, 0, 2);  // construction method: file offsets
      appendNumber(iloc, 0, 2);
      appendNumber(iloc, 1, 2);
      appendNumber(iloc, dataAt, 4);
      appendNumber(iloc, tiles[i].data.size(), 4);
      // `dataAt` is the lambda's own copy and moves on by each tile's length, in the same order in
      // which the media data are joined below.
      dataAt += tiles[i].data.size();
    }
    appendNumber(iloc, grid, 2);
    appendNumber(iloc, 1, 2);  // within the item-data box
    appendNumber(iloc, 0, 2);
    appendNumber(iloc, 1, 2);
    appendNumber(iloc, 0, 4);
    appendNumber(iloc, gridLayout.size(), 4);
    Bytes meta;
    for (const Bytes& part : {handler, fullBox("pitm", 0, pitm), fullBox("iloc", 1, iloc), fullBox("iinf", 0, iinf),
                              fullBox("iref", 0, box("dimg", dimg)), box("iprp", iprp), box("idat", gridLayout)}) {
      meta.insert(meta.end(), part.begin(), part.end());
    }
    return fullBox("meta", 0, meta);
  };
  // A first pass with offset 0, made only to learn the size of the meta box. The second pass can
  // then name where the tiles' data begin: after ftyp, after meta, and after the 8 bytes of the
  // mdat header.
  const std::size_t metaSize = metaBox(0).size();
  Bytes media;
  for (const GridTile& tile : tiles) media.insert(media.end(), tile.data.begin(), tile.data.end());
  Bytes file = ftyp;
  const Bytes meta = metaBox(ftyp.size() + metaSize + 8);
  file.insert(file.end(), meta.begin(), meta.end());
  const Bytes mdat = box("mdat", media);
  file.insert(file.end(), mdat.begin(), mdat.end());
  return file;
}

// Four flat tiles of their own shades.
constexpr std::array<std::array<std::uint8_t, 4>, 4> kTileShades = {
    {{200, 100, 50, 255}, {20, 180, 240, 255}, {90, 90, 90, 255}, {250, 240, 10, 255}}};

// A grid whose tiles do not fill its canvas as declared is refused: libheif
// places each tile by the sizes the properties declare and leaves what no
// tile covers as its allocation held it, so the picture changed from run to
// run. An intact grid shows each tile as the tile decodes alone.
TEST_F(SystemImageDecode, GridTilesMustFillTheirCanvasAsDeclared) {
  for (const heif_compression_format format : {heif_compression_AV1, heif_compression_HEVC}) {
    const bool av1 = format == heif_compression_AV1;
    SCOPED_TRACE(av1 ? "AV1" : "HEVC");
    const std::string name = av1 ? "AVIF" : "HEIC/HEIF";
    std::vector<GridTile> tiles;
    std::vector<DecodedImage> alone;
    for (std::size_t t = 0; t < 5; ++t) {
      EncodeRequest request;
      request.format = format;
      // The fifth is coded at another size than the grid's tiles: smaller
      // in AV1, larger in HEVC, which codes a picture smaller than 64 x 64
      // at that size.
      request.width = request.height = t < 4 ? 64 : av1 ? 48 : 80;
      // The fifth tile has the first one's shade, so in its case the coded size is what sets it
      // apart.
      request.pixel = [shade = kTileShades[t % 4]](int, int) { return shade; };
      const std::optional<Bytes> single = encode(request);
      // Without an encoder this happens on the first tile, and the empty list makes the loop go on
      // to the next format.
      if (!single) break;
      tiles.push_back(tileOf(*single));
      ASSERT_FALSE(tiles.back().config.empty());
      const auto decoded = decodeViaImageIo(write(*single, "tile.heif"), error, nullptr, true, "X", "X");
      ASSERT_TRUE(decoded) << error;
      // Each tile decoded by itself is the reference for its place in the intact grid.
      alone.push_back(*decoded);
    }
    if (tiles.empty()) continue;  // no encoder for the format here
    const std::vector<GridTile> four(tiles.begin(), tiles.begin() + 4);
    // The odd-sized tile takes the third place, the left one of the second row.
    const std::vector<GridTile> oneOtherSize = {tiles[0], tiles[1], tiles[4], tiles[3]};

    const struct {
      const char* name;
      std::vector<GridTile> tiles;
      GridSpec spec;
      bool decodes;
    } cases[] = {
        {"intact", four, {}, true},
        {"the last row and column cropped", four, {.canvasWidth = 120, .canvasHeight = 100}, true},
        {"tiles declared larger than coded", four, {.tileWidth = 256, .tileHeight = 192}, false},
        {"tiles declared smaller than coded", four, {.tileWidth = 8, .tileHeight = 8}, false},
        {"tiles declared smaller than coded, yet covering",
         four,
         {.tileWidth = 32, .tileHeight = 32, .canvasWidth = 64, .canvasHeight = 64},
         false},
        {"a canvas larger than its tiles", four, {.canvasWidth = 140, .canvasHeight = 128}, false},
        {"a tile coded at another size", oneOtherSize, {}, false},
        {"a tile without its size", four, {.unsizedTile = 1}, false},
        {"the first tile without its size", four, {.unsizedTile = 0}, false},
        {"a tile cropped", four, {.croppedTile = 2}, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = write(gridFile(format, c.tiles, c.spec), "grid.heif");
      std::vector<DecodedImage> decodes;
      // Three decodes of the same file, since leftover memory may look right once. A refused file
      // must be refused each time with the same message.
      for (int run = 0; run < 3; ++run) {
        auto image = decodeViaImageIo(path, error, nullptr, true, name.c_str(), name.c_str());
        EXPECT_EQ(image.has_value(), c.decodes) << error;
        // A wrong outcome has been reported by then; going on would compare images that are not
        // there.
        if (image.has_value() != c.decodes) break;
        if (!image) {
          EXPECT_EQ(error, name + " image could not be decoded: " + path);
          continue;
        }
        ASSERT_EQ(image->width, static_cast<int>(c.spec.canvasWidth));
        ASSERT_EQ(image->height, static_cast<int>(c.spec.canvasHeight));
        decodes.push_back(std::move(*image));
      }
      // Refused files have no pixels to compare.
      if (decodes.empty()) continue;
      const DecodedImage& image = decodes[0];
      for (std::size_t run = 1; run < decodes.size(); ++run) EXPECT_EQ(decodes[run].pixels, image.pixels) << run;
      for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
          // Finds the tile under a canvas pixel and the place inside it. The pixel (70, 10) lies
          // in tile 1 at (6, 10). On a cropped canvas the loops end earlier, so the tiles' outer
          // parts are not compared.
          const DecodedImage& tile = alone[static_cast<std::size_t>((y / 64) * 2 + x / 64)];
          const float* inTile = tile.pixels.data() + (static_cast<std::size_t>(y % 64) * 64 + x % 64) * 4;
          // Compared bit for bit: composing the grid must not change a tile's samples.
          ASSERT_EQ(std::memcmp(pixel(image, x, y), inTile, 4 * sizeof(float)), 0) << x << ", " << y;
        }
      }
    }
  }
}

// What the process writes to its standard error (the descriptor, so that
// libraries' own writes count too) while `run` runs.
std::string standardErrorDuring(const std::function<void()>& run) {
  // Sends out what is still buffered from before, so that it is not counted as written by `run`.
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  if (capture == nullptr || saved < 0 || ::dup2(::fileno(capture), STDERR_FILENO) < 0) {
    ADD_FAILURE() << "standard error could not be captured";
    // The callback runs even without a capture, because callers use what it stores in their
    // variables.
    run();
    return {};
  }
  run();
  // Has to come before the descriptor is put back, or text still in the buffer would go to the
  // real standard error and be missed.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string written;
  // The writes moved the position that both descriptors share to the end, so reading has to start
  // over from the beginning.
  std::rewind(capture);
  for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) written.push_back(static_cast<char>(c));
  std::fclose(capture);
  return written;
}

// AV1 data the decoder refuses fails the decode with the one line of the
// refusal; the decoder's own lines ("Unknown OBU type 0 …", "Input validation
// check … failed in dav1d_send_data!") never reach the host's standard error.
TEST_F(SystemImageDecode, RefusedAv1DataLeavesStandardErrorAlone) {
  EncodeRequest request;
  request.format = heif_compression_AV1;
  request.pixel = halves;
  const std::optional<Bytes> whole = encode(request);
  if (!whole) GTEST_SKIP() << "libheif has no AV1 encoder";
  // libheif writes one item located by a base offset and one extent.
  const std::vector<BoxAt> top = boxesIn(*whole, 0, whole->size());
  const BoxAt* meta = findBox(top, "meta");
  const BoxAt* mdat = findBox(top, "mdat");
  ASSERT_TRUE(meta != nullptr && mdat != nullptr);
  const std::vector<BoxAt> inMeta = boxesIn(*whole, meta->body + 4, meta->end);
  const BoxAt* iloc = findBox(inMeta, "iloc");
  ASSERT_NE(iloc, nullptr);
  const Bytes layout = {0, 0, 0, 0, 0x44, 0x40, 0, 1, 0, 1, 0, 0};  // version 0, 4-byte fields, item 1
  // The patches below use fixed distances into this box, so the test stops here if libheif lays it
  // out in another way.
  ASSERT_TRUE(std::equal(layout.begin(), layout.end(), whole->begin() + static_cast<std::ptrdiff_t>(iloc->body)));
  // The base offset follows directly on the bytes just compared. After its 4 bytes come a 2-byte
  // extent count and a 4-byte extent offset, and then the extent's length.
  const std::size_t baseOffsetAt = iloc->body + layout.size();
  const std::size_t lengthAt = baseOffsetAt + 4 + 2 + 4;
  // A copy of the good file with the bytes in [from, to) set to zero and its length unchanged.
  const auto zeroed = [&](std::size_t from, std::size_t to) {
    Bytes file = *whole;
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(to), 0);
    return file;
  };
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"the coded data zeroed", zeroed(mdat->body, mdat->end)},
      {"the data read from the file's start", zeroed(baseOffsetAt, baseOffsetAt + 4)},
      {"an extent of no length", zeroed(lengthAt, lengthAt + 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.file, "damaged.avif");
    std::optional<DecodedImage> image;
    const std::string written =
        standardErrorDuring([&] { image = decodeViaImageIo(path, error, nullptr, true, "AVIF", "AVIF"); });
    EXPECT_FALSE(image);
    EXPECT_EQ(error, "AVIF image could not be decoded: " + path);
    // Checked along with the failure: the refusal must reach the caller through `error` alone.
    EXPECT_EQ(written, "");
  }
  // An intact file decodes as before through the same decoder.
  const std::string intact = write(*whole, "intact.avif");
  std::optional<DecodedImage> image;
  // The intact file also has to decode silently, which shows that the quiet does not depend on the
  // refusal.
  EXPECT_EQ(standardErrorDuring([&] { image = decodeViaImageIo(intact, error, nullptr, true, "AVIF", "AVIF"); }), "");
  ASSERT_TRUE(image) << error;
  EXPECT_NEAR(pixel(*image, 2, 4)[0], decode8(200), 0.03f);
}

TEST_F(SystemImageDecode, TheDispatchTakesHeifByItsBrands) {
  EncodeRequest request;
  request.pixel = halves;
  // The name has no HEIF extension, so the file can be recognised by its content alone.
  const std::string path = encoded(request, "photo.bin");
  if (path.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
  const auto image = decodeImageFileToLinear(path, error, nullptr, DecodeOptions{});
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->width, 16);
  // Brands that promise HEIF with nothing behind them. The HEIF wording of the message shows that
  // the general entry point chose this decoder and passed its error on.
  const std::string garbage = write(head("heic", {"mif1"}, 64), "garbage.heic");
  EXPECT_FALSE(decodeImageFileToLinear(garbage, error, nullptr, DecodeOptions{}));
  EXPECT_EQ(error, "File is not a valid HEIC/HEIF image: " + garbage);
}

}  // namespace
}  // namespace velto::nodes::detail
