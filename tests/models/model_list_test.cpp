/*
 * Checks how verifyModelList turns a list text, its signature, a key and the list's address into
 * entries or into one message. The signature is judged first, over the exact bytes, then the JSON,
 * then the format and the models. A fault in the list as a whole gives a failed, empty result,
 * while a bad entry is only left out. The first tests read prepared lists from disk; the later
 * ones build and sign theirs on the spot through verifyMade.
 */
#include "models/model_list.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "models/builtin_list.h"
#include "tests/models/list_signing.h"
#include "tests/models/test_support.h"

namespace {

using velto::core::MessageLocale;
using velto::models::ListResult;
using velto::models::ModelEntry;
using velto::models::ModelKind;
using velto::models::verifyModelList;
using velto::models::test::dataPath;
using velto::models::test::ListedModel;
using velto::models::test::ListSigningKey;
using velto::models::test::modelListText;
using velto::models::test::readTextFile;
using velto::models::test::testListKey;
using velto::testing::MessageLocaleGuard;

// Relative file names are resolved against the folder of this address, that is everything up to
// its last slash.
constexpr char kListUrl[] = "https://example.org/VELTO/models/models.json";
// The German texts are what comes out without a guard; the English ones need a MessageLocaleGuard
// in scope.
constexpr char kBadSignatureDe[] = "Modell-Liste: Signatur ung\xC3\xBCltig \xE2\x80\x93 die Liste wird nicht verwendet.";
constexpr char kBadSignatureEn[] = "Model list: invalid signature \xE2\x80\x93 the list is not used.";
constexpr char kNotJsonEn[] = "Model list: not valid JSON.";
constexpr char kMissingEn[] = "Model list: field \"models\" is missing.";
constexpr char kNewerEn[] = "The model list requires a newer version of Orbisal Velto.";

// Both members hold file contents as read, the signature as hex text and not as bytes.
struct Fixture {
  std::string list;
  std::string signature;
};

Fixture fixture(std::string const& name) {
  return {readTextFile(dataPath("lists/" + name + ".json")), readTextFile(dataPath("lists/" + name + ".json.sig"))};
}

ListResult verifyFixture(std::string const& name) {
  Fixture const f = fixture(name);
  return verifyModelList(f.list, f.signature, testListKey(), kListUrl);
}

// A failed result must carry nothing of the list, not even its date or format, so that a caller
// who overlooks ok finds no entries to use. The checks name no case themselves; in a loop the
// caller adds a SCOPED_TRACE.
void expectFailed(ListResult const& result, std::string const& message) {
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, message);
  EXPECT_EQ(result.list.format, 0);
  EXPECT_TRUE(result.list.models.empty());
  EXPECT_TRUE(result.list.issued.empty());
}

TEST(ModelList, SignedListsByContent) {
  MessageLocaleGuard english(MessageLocale::English);
  struct Case {
    char const* fixture;
    char const* message;  // empty: a valid, empty list
  };
  // Each of these lists carries a valid signature, otherwise every case would end with the
  // signature message and never reach the check it is meant for.
  Case const cases[] = {
      {"empty", ""},
      {"formattrue", ""},      // a boolean format reads as 0 or 1
      {"formatfraction", ""},  // 1.7 truncates to 1
      {"format2", kNewerEn},
      {"noformat", kNewerEn},  // a missing format counts as 0
      {"formathuge", kNewerEn},
      {"nomodels", kMissingEn},
      {"modelsobject", kMissingEn},
      {"rootarray", kMissingEn},
      {"notjson", kNotJsonEn},  // the signature is checked first, then the JSON
      {"trailing", kNotJsonEn},
      {"comment", kNotJsonEn},
      // A format of the wrong JSON type is reported like malformed JSON.
      {"formatstring", kNotJsonEn},
      {"formatnull", kNotJsonEn},
  };
  for (Case const& c : cases) {
    ListResult const result = verifyFixture(c.fixture);
    // Looks at the first character because message is a plain pointer; comparing it with a literal
    // would compare addresses.
    if (*c.message == '\0') {
      EXPECT_TRUE(result.ok) << c.fixture << ": " << result.message;
      // The value as read, not as written: true and 1.7 both have to come out as 1.
      EXPECT_EQ(result.list.format, 1) << c.fixture;
      EXPECT_TRUE(result.list.models.empty()) << c.fixture;
      EXPECT_TRUE(result.message.empty()) << c.fixture;
    } else {
      SCOPED_TRACE(c.fixture);
      expectFailed(result, c.message);
    }
  }
}

TEST(ModelList, ChangedByteGivesSignatureMessageInBothLanguages) {
  Fixture f = fixture("entries");
  // Flips one bit in the middle byte, as in 'a' 0x61 becoming 'A' 0x41. The length stays the same
  // and the byte is certain to differ.
  f.list[f.list.size() / 2] ^= 0x20;
  {
    // The guard ends with this block, so the same call below answers in German again.
    MessageLocaleGuard english(MessageLocale::English);
    expectFailed(verifyModelList(f.list, f.signature, testListKey(), kListUrl), kBadSignatureEn);
  }
  expectFailed(verifyModelList(f.list, f.signature, testListKey(), kListUrl), kBadSignatureDe);
}

TEST(ModelList, SignatureTextTrimming) {
  Fixture const f = fixture("empty");
  auto const key = testListKey();
  // Spaces, carriage returns and line feeds at the end are dropped, in any mixture, as editors and
  // tools like to add them. A tab at the end or a space in front is not, as the last two signature
  // checks show.
  EXPECT_TRUE(verifyModelList(f.list, f.signature + "\n", key, kListUrl).ok);
  EXPECT_TRUE(verifyModelList(f.list, f.signature + "\r\n", key, kListUrl).ok);
  EXPECT_TRUE(verifyModelList(f.list, f.signature + "  \r\n \n", key, kListUrl).ok);
  std::string upper = f.signature;
  // toupper is only defined for unsigned char values and EOF, so a char that may be negative goes
  // through the cast first. Upper-case hex digits stand for the same bytes and have to be
  // accepted.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verifyModelList(f.list, upper, key, kListUrl).ok);
  EXPECT_FALSE(verifyModelList(f.list, " " + f.signature, key, kListUrl).ok);
  EXPECT_FALSE(verifyModelList(f.list, f.signature + "\t", key, kListUrl).ok);
  // The list itself is signed byte for byte: a trailing newline breaks it.
  EXPECT_EQ(verifyModelList(f.list + "\n", f.signature, key, kListUrl).message, kBadSignatureDe);
}

TEST(ModelList, OtherKeyIsRefused) {
  Fixture const f = fixture("empty");
  EXPECT_EQ(verifyModelList(f.list, f.signature, velto::models::builtInListKey(), kListUrl).message, kBadSignatureDe);
  // The two keys have to differ, or a list signed for the tests would pass with the built-in key
  // as well.
  EXPECT_NE(velto::models::builtInListKey(), testListKey());
}

TEST(ModelList, EntriesAreFilteredAndResolved) {
  ListResult const result = verifyFixture("entries");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.list.issued, "2025-03-01");
  std::map<std::string, ModelEntry> byId;
  // The map sorts by id and keeps one entry for each, so the list's own order, and any id that
  // came through twice, can only be seen here.
  std::vector<std::string> order;
  for (ModelEntry const& e : result.list.models) {
    order.push_back(e.id);
    byId[e.id] = e;
  }
  std::vector<std::string> const expected = {"depth", "lut", "loopname", "loopaddr", "loopbare", "plain"};
  EXPECT_EQ(order, expected);

  // operator[] adds an empty entry for an id that is missing, which then fails the checks below
  // instead of crashing. References into a std::map stay valid when later lookups insert.
  ModelEntry const& depth = byId["depth"];  // the first of two entries with this id
  EXPECT_EQ(depth.version, "2");
  EXPECT_EQ(depth.titleDe, "Tiefe");
  EXPECT_EQ(depth.titleEn, "Depth");
  EXPECT_EQ(depth.kind, ModelKind::CoreML);
  EXPECT_EQ(depth.package, "depth.mlmodelc");
  EXPECT_EQ(depth.file, "depth.zip");
  EXPECT_EQ(depth.url, "https://example.org/VELTO/models/depth.zip");
  EXPECT_EQ(depth.size, 1000u);
  EXPECT_EQ(depth.sha256, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  EXPECT_EQ(depth.installedSize, 5000u);
  EXPECT_EQ(depth.license, "MIT");
  EXPECT_EQ(depth.licenseUrl, "https://example.org/mit");
  EXPECT_EQ(depth.source, "Example");
  EXPECT_EQ(depth.minVelto, "1.2");
  EXPECT_EQ(depth.nodes, (std::vector<std::string>{"velto.ai.depth", "velto.ai.other"}));

  ModelEntry const& lut = byId["lut"];
  EXPECT_EQ(lut.kind, ModelKind::File);
  // The host is not the list's, so this address was taken as it stands and not resolved against
  // the list's folder.
  EXPECT_EQ(lut.url, "https://cdn.example.org/lut.cube");
  EXPECT_EQ(lut.installedSize, 0u);
  EXPECT_TRUE(lut.nodes.empty());  // "nodes" was not an array

  // Plain http is kept for these three, whose hosts are all the machine itself.
  EXPECT_EQ(byId["loopname"].url, "http://localhost:8080/x.bin");
  EXPECT_EQ(byId["loopaddr"].url, "http://127.0.0.1/x.bin");
  EXPECT_EQ(byId["loopbare"].url, "http://127.0.0.1");
  EXPECT_EQ(byId["plain"].url, "https://example.org/VELTO/models/x.zip");
  // The largest 64-bit unsigned value, 2^64 - 1. Reading it as a signed number or by way of a
  // double would not give this result: a double rounds it to 2^64.
  EXPECT_EQ(byId["plain"].size, 18446744073709551615ULL);
}

TEST(ModelList, RelativeNamesWithoutListFolderStayBare) {
  Fixture const f = fixture("entries");
  // An address without a slash has no folder to put in front, so the name is passed on unchanged.
  ListResult const result = verifyModelList(f.list, f.signature, testListKey(), "models.json");
  ASSERT_TRUE(result.ok);
  ASSERT_FALSE(result.list.models.empty());
  EXPECT_EQ(result.list.models.front().url, "depth.zip");
}

// Lists made here, signed with a key of the test's own.
ListResult verifyMade(std::vector<ListedModel> const& models) {
  ListSigningKey const key(0x21, 3);
  // The text is built once and used for both signing and checking, since the two have to agree
  // byte for byte.
  std::string const text = modelListText(models);
  return verifyModelList(text, key.sign(text), key.publicKey(), kListUrl);
}

std::vector<std::string> idsOf(ListResult const& result) {
  std::vector<std::string> ids;
  // The package goes along with the id because a list can name an id several times, and only the
  // package tells which of the entries was kept.
  for (ModelEntry const& e : result.list.models) ids.push_back(e.id + ":" + e.package);
  return ids;
}

// A package on one of the store's own files would be renamed onto it: the
// list, its signature or the temporary twin of either. Such an entry is left
// out with a line naming it; the rest of the list stays usable, and a later
// entry of the same id with a package of its own is kept.
TEST(ModelList, PackagesNamedLikeTheStoresOwnFilesAreLeftOut) {
  // The second to fifth entries are refused and the other three kept. The ids "models" and
  // "models.json" come back at the end to show that a refused entry does not use up its id.
  std::vector<ListedModel> const models = {
      {"plain", "plain.bin", "x"},
      {"models", "models.json", "x"},
      {"models.json", "models.json.sig", "x"},
      {"models", "models.json.tmp", "x"},
      {"models.json", "models.json.sig.tmp", "x"},
      {"models", "models.bin", "x"},
      {"models.json", "models.json.bin", "x"},
  };
  {
    MessageLocaleGuard english(MessageLocale::English);
    ListResult const result = verifyMade(models);
    // Skipped entries do not make the list fail: ok stays true, message stays empty, and the notes
    // stand in skipped in the order of the list.
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(idsOf(result),
              (std::vector<std::string>{"plain:plain.bin", "models:models.bin", "models.json:models.json.bin"}));
    EXPECT_EQ(result.skipped,
              (std::vector<std::string>{
                  "Model \"models\" skipped: the package name \"models.json\" belongs to the model folder itself.",
                  "Model \"models.json\" skipped: the package name \"models.json.sig\" belongs to the model folder "
                  "itself.",
                  "Model \"models\" skipped: the package name \"models.json.tmp\" belongs to the model folder itself.",
                  "Model \"models.json\" skipped: the package name \"models.json.sig.tmp\" belongs to the model "
                  "folder itself."}));
  }
  // models[1] is the entry with the package models.json. It is the only one here, so the list is
  // valid and empty.
  ListResult const german = verifyMade({models[1]});
  ASSERT_TRUE(german.ok);
  EXPECT_TRUE(german.list.models.empty());
  EXPECT_EQ(german.skipped, std::vector<std::string>{"Modell \xE2\x80\x9Emodels\xE2\x80\x9C ausgelassen: der "
                                                     "Paketname \xE2\x80\x9Emodels.json\xE2\x80\x9C geh\xC3\xB6rt dem "
                                                     "Modell-Ordner selbst."});
  // Names that only resemble them are packages like any other.
  EXPECT_EQ(idsOf(verifyMade({{"models", "models.jsonx", "x"}, {"models.json", "models.json.sig2", "x"}})),
            (std::vector<std::string>{"models:models.jsonx", "models.json:models.json.sig2"}));
  // A refused list says nothing of its entries.
  ListSigningKey const key(0x21, 3);
  std::string const text = modelListText({models[1]});
  // The signature is a proper one, but for a text one space longer, so the list is refused before
  // its entries are looked at. In an accepted list this same entry would leave a note.
  EXPECT_TRUE(verifyModelList(text, key.sign(text + " "), key.publicKey(), kListUrl).skipped.empty());
}

// Each model's package path is its own: of two entries naming one package the
// later is left out, as a later entry of a kept id is.
TEST(ModelList, TwoEntriesNeverShareAPackage) {
  struct Case {
    char const* name;
    std::vector<ListedModel> models;
    std::vector<std::string> kept;
  };
  // The first entry that is kept takes the package, whatever the ids or kinds are, and a later one
  // may still come in under another package. In the last case the file name "../a.bin" rules out
  // "a" before it can take a.b.onnx, so "a.b" gets it.
  Case const cases[] = {
      {"one id the prefix of the other", {{"a", "a.b.onnx", "A"}, {"a.b", "a.b.onnx", "B"}}, {"a:a.b.onnx"}},
      {"the other order", {{"a.b", "a.b.onnx", "B"}, {"a", "a.b.onnx", "A"}}, {"a.b:a.b.onnx"}},
      {"a later entry of its own still kept",
       {{"a", "a.b.onnx", "A"}, {"a.b", "a.b.onnx", "B"}, {"a.b", "a.b.bin", "B"}},
       {"a:a.b.onnx", "a.b:a.b.bin"}},
      {"a package model and a file model",
       {{"a.b", "a.b.mlmodelc", "B", "b.zip", "coreml"}, {"a", "a.b.mlmodelc", "A"}},
       {"a.b:a.b.mlmodelc"}},
      {"an entry left out for another reason takes no package",
       {{"a", "a.b.onnx", "A", "../a.bin"}, {"a.b", "a.b.onnx", "B"}},
       {"a.b:a.b.onnx"}},
  };
  for (Case const& c : cases) {
    ListResult const result = verifyMade(c.models);
    ASSERT_TRUE(result.ok) << c.name;
    EXPECT_EQ(idsOf(result), c.kept) << c.name;
    // An entry dropped for a package already taken leaves no note, unlike one that names a file of
    // the store itself.
    EXPECT_TRUE(result.skipped.empty()) << c.name;
  }
}

}  // namespace
