/*
 * Runs a ModelStore against a test HTTP server and checks what a fetch returns, which requests the
 * server saw and which files are left on disk. A test first lays out the store and download
 * folders or overrides a route, then fetches, then compares. ModelFetchTest works with the
 * prepared list and its files, while MadeListTest signs lists of its own and has to publish one
 * before a store refreshes. Messages are compared as text and come out in German unless a
 * MessageLocaleGuard switches the language for its scope.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "models/model_lookup.h"
#include "models/model_store.h"
#include "models/sha256.h"
#include "tests/models/list_signing.h"
#include "tests/models/store_test_support.h"

namespace {

namespace fs = std::filesystem;
using velto::core::MessageLocale;
using velto::models::FetchError;
using velto::models::FetchResult;
using velto::models::ListResult;
using velto::models::ModelState;
using velto::models::ModelStore;
using velto::models::test::ListedModel;
using velto::models::test::ListSigningKey;
using velto::models::test::modelListText;
using velto::models::test::readTextFile;
using velto::models::test::serveBytes;
using velto::models::test::StoreTest;
using velto::models::test::TestRequest;
using velto::models::test::TestResponse;
using velto::models::test::writeText;
using velto::testing::MessageLocaleGuard;

// Both size failures carry FetchError::SizeMismatch, so only the text tells a wrong length from
// too many bytes. The bytes E2 80 93 are an en dash in UTF-8. These are the English texts, so a
// test that uses them needs the English guard first.
constexpr char kSizeMismatch[] = "The downloaded file does not have the announced size \xE2\x80\x93 discarded.";
constexpr char kTooLarge[] = "The downloaded file is larger than announced \xE2\x80\x93 discarded.";
constexpr char kUnpackFailed[] = "The model package could not be unpacked.";

class ModelFetchTest : public StoreTest {
 protected:
  // The base class goes first, since the store and the blob are made from what it has set up. Each
  // test gets a store that already has its list, so a fetch can start at once.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = listedStore();
    blob_ = fixtureBytes("blob.bin");
  }

  // Fetches through the shared store and checks on every progress call that the count has not run
  // past the total. The last pair is kept for the test to look at afterwards. Without a cancel
  // argument the store receives an empty std::function, which it has to take as a fetch nobody
  // cancels.
  FetchResult fetch(std::string const& id, std::function<bool()> const& cancel = {}) {
    return store_->fetch(
        id,
        [this](std::uint64_t done, std::uint64_t total) {
          EXPECT_LE(done, total);
          lastProgress_ = {done, total};
        },
        cancel);
  }

  // Leaves out the requests for the list, so that a test counts model downloads only. The search
  // is for a substring and so drops the signature's request, models.json.sig, as well; a model
  // file with models.json in its name would vanish from the count too.
  std::vector<TestRequest> downloadRequests() const {
    std::vector<TestRequest> out;
    for (TestRequest const& r : server_.requests()) {
      if (r.target.find("models.json") == std::string::npos) out.push_back(r);
    }
    return out;
  }

  // A partial is named after the model's id, not after its file or package, so a test can plant
  // one before the fetch.
  fs::path part(std::string const& id) const { return downloads() / (id + ".part"); }

  std::unique_ptr<ModelStore> store_;
  // The body the server has for "blob", 3000 bytes long. The byte counts in the tests follow from
  // that: a partial of 1000 leaves 2000 to load.
  std::string blob_;
  std::pair<std::uint64_t, std::uint64_t> lastProgress_{0, 0};
};

TEST_F(ModelFetchTest, ResumesAPartialDownloadAndInstallsTheFile) {
  // The planted bytes are the true start of the blob. Resuming appends to them, and the checksum
  // of the joined file only fits if they are right.
  writeText(part("blob"), blob_.substr(0, 1000));
  // The counter lives outside the fixture and other tests may have raised it, so only the
  // difference counts: one installation adds exactly one.
  std::uint64_t const generation = velto::vision::modelAvailabilityGeneration.load();
  FetchResult const result = fetch("blob");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.error, FetchError::None);
  EXPECT_TRUE(result.message.empty());
  EXPECT_TRUE(result.resumed);
  // The result counts what this call received, 3000 - 1000 = 2000, while progress counts the whole
  // file and so ends at 3000 of 3000.
  EXPECT_EQ(result.downloadedBytes, 2000u);
  EXPECT_EQ(lastProgress_, (std::pair<std::uint64_t, std::uint64_t>{3000, 3000}));
  EXPECT_EQ(velto::vision::modelAvailabilityGeneration.load(), generation + 1);

  auto const requests = downloadRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/models/blob.bin");
  // Range offsets start at zero: with 1000 bytes on disk, numbers 0 to 999, the next one needed is
  // number 1000.
  EXPECT_EQ(requests[0].headers.at("range"), "bytes=1000-");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Orbisal Velto/velto-core 1.0.0 (models)");

  EXPECT_EQ(readTextFile((storeDir() / "blob.bin").string()), blob_);
  EXPECT_FALSE(fs::exists(part("blob")));
  // The marker is compared byte for byte: checksum before version, no spaces. It ties the package
  // to the model's id and to the list entry it was installed from.
  EXPECT_EQ(readTextFile((storeDir() / ".installed" / "blob.json").string()),
            "{\"sha256\":\"" + store_->list().models[0].sha256 + "\",\"version\":\"1\"}");
  EXPECT_TRUE(fs::exists(downloads() / "blob.lock"));  // the lock file stays
  EXPECT_EQ(store_->state("blob"), ModelState::Installed);
  EXPECT_FALSE(store_->updateAvailable("blob"));
}

TEST_F(ModelFetchTest, ServerIgnoringTheRangeStartsOver) {
  writeText(part("blob"), "garbage that is not the start of the file");
  // This route never looks at the range header and sends the whole blob. The 41 bytes already on
  // disk have to be dropped then; appending would give 3041 bytes with a wrong start.
  overrideRoute("/models/blob.bin", [this](TestRequest const&) {
    TestResponse response;
    response.body = blob_;
    return response;
  });
  FetchResult const result = fetch("blob");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_FALSE(result.resumed);
  EXPECT_EQ(result.downloadedBytes, 3000u);
  EXPECT_EQ(readTextFile((storeDir() / "blob.bin").string()), blob_);
}

TEST_F(ModelFetchTest, CompletePartialIsNotDownloadedAgain) {
  // A partial of the full announced size leaves nothing to ask for, so the fetch goes on to
  // install it without a request.
  writeText(part("blob"), blob_);
  FetchResult const result = fetch("blob");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.downloadedBytes, 0u);
  EXPECT_TRUE(downloadRequests().empty());
}

TEST_F(ModelFetchTest, OversizedPartialStartsFromZero) {
  // 3500 bytes cannot be the start of a 3000-byte file, so the partial is given up and the request
  // carries no range at all.
  writeText(part("blob"), std::string(3500, 'x'));
  FetchResult const result = fetch("blob");
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_EQ(downloadRequests().size(), 1u);
  EXPECT_EQ(downloadRequests()[0].headers.count("range"), 0u);
}

TEST_F(ModelFetchTest, RangeNotSatisfiable) {
  MessageLocaleGuard english(MessageLocale::English);
  writeText(part("blob"), blob_.substr(0, 10));
  // Counts requests over both fetches below: the first fetch makes calls 1 and 2, the second
  // starts at call 3.
  int calls = 0;
  overrideRoute("/models/blob.bin", [&](TestRequest const& request) {
    TestResponse response;
    // The increment comes first and || runs left to right, so the second test sees the new count.
    // Call 1 gets 416, call 2 the blob, and from call 3 on it is 416 again.
    if (++calls == 1 || calls > 2) {
      response.status = 416;
      response.reason = "Range Not Satisfiable";
      response.body = "no";
      return response;
    }
    return serveBytes(request, blob_);
  });
  FetchResult result = fetch("blob");  // 416, then a fresh download
  ASSERT_TRUE(result.ok) << result.message;
  auto requests = downloadRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("range"), "bytes=10-");
  EXPECT_EQ(requests[1].headers.count("range"), 0u);

  // The first fetch used up its partial, so a new one is planted to make the store send a range
  // again. The retry without a range fails as well this time, and the fetch ends there instead of
  // trying on.
  writeText(part("blob"), blob_.substr(0, 10));
  result = fetch("blob");  // 416 twice
  EXPECT_EQ(result.error, FetchError::SizeMismatch);
  EXPECT_EQ(result.message, kSizeMismatch);
  EXPECT_FALSE(fs::exists(part("blob")));
}

TEST_F(ModelFetchTest, LargerThanAnnouncedIsDiscarded) {
  MessageLocaleGuard english(MessageLocale::English);
  // Stands for an earlier installation. A new file may take its place only after passing the
  // checks, so a failed fetch has to leave this text as it was.
  writeText(storeDir() / "blob.bin", "old package");
  overrideRoute("/models/blob.bin", [this](TestRequest const&) {
    TestResponse response;
    // One byte more than announced, 3001 against 3000, is enough to be refused.
    response.body = blob_ + "!";
    return response;
  });
  FetchResult const result = fetch("blob");
  EXPECT_EQ(result.error, FetchError::SizeMismatch);
  EXPECT_EQ(result.message, kTooLarge);
  EXPECT_FALSE(fs::exists(part("blob")));
  EXPECT_EQ(readTextFile((storeDir() / "blob.bin").string()), "old package");
}

TEST_F(ModelFetchTest, ChecksumMismatchIsDiscarded) {
  writeText(storeDir() / "wrongsha.bin", "old package");
  FetchResult result = fetch("wrongsha");
  EXPECT_EQ(result.error, FetchError::ChecksumMismatch);
  // The literal is split after \xA4 and \xBC because a hex escape takes in every hex digit that
  // follows: the d of "digt" and the f of "fsumme" would otherwise become part of it.
  EXPECT_EQ(result.message,
            "Die geladene Datei ist besch\xC3\xA4" "digt (Pr\xC3\xBC" "fsumme stimmt nicht) \xE2\x80\x93 verworfen.");
  EXPECT_FALSE(fs::exists(part("wrongsha")));
  EXPECT_EQ(readTextFile((storeDir() / "wrongsha.bin").string()), "old package");
  // A marker would make the store count the old package as this model, so a refused download must
  // not leave one.
  EXPECT_FALSE(fs::exists(storeDir() / ".installed" / "wrongsha.json"));
}

TEST_F(ModelFetchTest, InterruptedTransferKeepsThePartialForLater) {
  overrideRoute("/models/blob.bin", [this](TestRequest const&) {
    TestResponse response;
    response.body = blob_.substr(0, 1500);
    // With no length sent, the end of the connection looks like a normal end of the body. Only the
    // announced size shows that 1500 of 3000 bytes are missing.
    response.sendLength = false;  // ends early without an error
    return response;
  });
  FetchResult result = fetch("blob");
  EXPECT_EQ(result.error, FetchError::Network);
  EXPECT_EQ(result.message, "Download unterbrochen \xE2\x80\x93 \xE2\x80\x9ELaden\xE2\x80\x9C setzt ihn fort.");
  EXPECT_EQ(result.downloadedBytes, 1500u);
  // Unlike a wrong size or checksum, a broken transfer leaves good bytes behind. They stay on
  // disk, and the next fetch asks for the other 1500.
  EXPECT_EQ(store_->partialBytes("blob"), 1500u);

  // Takes the place of the route above; serveBytes gets the request because it has to answer the
  // range.
  overrideRoute("/models/blob.bin", [this](TestRequest const& request) { return serveBytes(request, blob_); });
  result = fetch("blob");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(result.resumed);
  EXPECT_EQ(result.downloadedBytes, 1500u);
}

TEST_F(ModelFetchTest, StatusAndConnectionFailures) {
  MessageLocaleGuard english(MessageLocale::English);
  overrideRoute("/models/blob.bin", [](TestRequest const&) {
    TestResponse response;
    response.status = 404;
    response.reason = "Not Found";
    response.body = "gone";
    return response;
  });
  FetchResult result = fetch("blob");
  EXPECT_EQ(result.error, FetchError::HttpStatus);
  EXPECT_EQ(result.message, "Model server answered HTTP 404.");

  // The route would still answer 404, but a cancel that says yes at the first question decides the
  // result.
  result = fetch("blob", [] { return true; });
  EXPECT_EQ(result.error, FetchError::Cancelled);
  EXPECT_EQ(result.message, "Cancelled.");

  ModelStore::Options unreachable = options();
  {
    // The server only lives to the end of this block. Its address stays well formed, but nothing
    // answers there any more when the fetch runs.
    velto::models::test::TestHttpServer closed([](TestRequest const&) { return TestResponse{}; });
    unreachable.listUrl = closed.url("/models/models.json");
  }
  // The cached list resolves download names against the unreachable address.
  ModelStore offline(unreachable);
  ASSERT_TRUE(offline.loadCachedList().ok);
  result = offline.fetch("blob", {}, {});
  EXPECT_EQ(result.error, FetchError::Network);
  // Only the start is compared, since the text in the brackets is the reason for the failed
  // connection and can differ between systems.
  EXPECT_EQ(result.message.rfind("No connection to the model server (", 0), 0u) << result.message;
}

TEST_F(ModelFetchTest, RefusalsBeforeAnyDownload) {
  MessageLocaleGuard english(MessageLocale::English);
  struct Case {
    char const* id;
    FetchError error;
    std::string message;
  };
  // An id of the wrong form gets the same code as an unknown one, and only the message differs.
  // "newer" fails on the app's version and "huge" on disk space, both before a request goes out.
  Case const cases[] = {
      {"missing", FetchError::NotInList, "Model \"missing\" is not in the model list."},
      {"../escape", FetchError::NotInList, "Invalid model id \"../escape\"."},
      {"", FetchError::NotInList, "Invalid model id \"\"."},
      {"newer", FetchError::AppTooOld, "This model needs Orbisal Velto 99.0 or newer."},
      {"huge", FetchError::FileSystem, "Not enough free disk space for Huge (1000000000 GB)."},
  };
  for (Case const& c : cases) {
    FetchResult const result = fetch(c.id);
    EXPECT_EQ(result.error, c.error) << c.id;
    EXPECT_EQ(result.message, c.message) << c.id;
    EXPECT_FALSE(result.ok);
  }
  EXPECT_TRUE(downloadRequests().empty());
  // Put into a path unchecked, the id "../escape" would place its partial one level above the
  // downloads folder.
  EXPECT_FALSE(fs::exists(root_.path() / "escape.part"));

  // A store reads no list by itself: although the cached one is on disk, this store has neither
  // loaded nor refreshed it.
  ModelStore unlisted(options());
  EXPECT_EQ(unlisted.fetch("blob", {}, {}).message, "No model list \xE2\x80\x93 please connect to the internet.");
  EXPECT_EQ(unlisted.fetch("blob", {}, {}).error, FetchError::NoList);

  ModelStore::Options newer = options();
  // 99.0.1 is at or above the 99.0 the entry asks for. That the same fetch now succeeds shows the
  // version was its only obstacle.
  newer.appVersion = "99.0.1";
  ModelStore updated(newer);
  ASSERT_TRUE(updated.loadCachedList().ok);
  EXPECT_TRUE(updated.fetch("newer", {}, {}).ok);
}

TEST_F(ModelFetchTest, SecondFetchOfTheSameModelIsBusy) {
  FetchResult inner;
  bool asked = false;
  // The cancel callback runs in the middle of the outer fetch, which allows an overlapping second
  // fetch without threads or timing. The flag limits it to one, and returning false lets the outer
  // fetch finish.
  FetchResult const outer = fetch("blob", [&] {
    if (!asked) {
      asked = true;
      inner = store_->fetch("blob", {}, {});  // while the first one holds the lock
    }
    return false;
  });
  // Had the callback never run, inner would still be a default FetchResult and the checks below
  // would say nothing about the lock.
  ASSERT_TRUE(asked);
  EXPECT_EQ(inner.error, FetchError::Busy);
  EXPECT_EQ(inner.message, "Dieses Modell wird gerade schon geladen.");
  EXPECT_TRUE(outer.ok) << outer.message;
}

TEST_F(ModelFetchTest, InstallsAndReplacesAPackageFolder) {
  // Left from an earlier build and absent from the new archive. It has to be gone afterwards,
  // because the folder is replaced as a whole and not merged.
  writeText(storeDir() / "pkg.mlmodelc" / "stale.txt", "previous build");
  FetchResult const result = fetch("pkg");
  ASSERT_TRUE(result.ok) << result.message;
  fs::path const package = storeDir() / "pkg.mlmodelc";
  EXPECT_EQ(readTextFile((package / "model.bin").string()).size(), 200u);
  EXPECT_EQ(readTextFile((package / "weights" / "w.bin").string()).size(), 100u);
  EXPECT_FALSE(fs::exists(package / "stale.txt"));
  // macOS archivers add this folder for metadata; it is no part of the package and must not land
  // in the store.
  EXPECT_FALSE(fs::exists(storeDir() / "__MACOSX"));
  EXPECT_FALSE(fs::exists(downloads() / "pkg.unpack"));
  EXPECT_FALSE(fs::exists(downloads() / "pkg.old"));
  EXPECT_FALSE(fs::exists(part("pkg")));
  EXPECT_EQ(store_->state("pkg"), ModelState::Installed);
  // The sum of the files inside the folder, 200 + 100 bytes, not the size of the archive.
  EXPECT_EQ(store_->installedBytes("pkg"), 300u);
  EXPECT_FALSE(store_->updateAvailable("pkg"));
}

// A store folder whose path passes through a symbolic link (a linked home or
// temporary folder) still takes package folders.
TEST_F(ModelFetchTest, InstallsIntoAStoreReachedThroughALink) {
  fs::create_directories(root_.path() / "real");
  fs::create_directory_symlink(root_.path() / "real", root_.path() / "linked");
  ModelStore::Options linked = options();
  // The store folder does not exist yet and is reached by way of the link. A check that held
  // resolved paths against the unresolved store path would take every unpacked file for one
  // outside the folder.
  linked.modelDir = (root_.path() / "linked" / "store").string();
  ModelStore store(linked);
  ASSERT_TRUE(store.refreshList({}).ok);
  FetchResult const result = store.fetch("pkg", {}, {});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(readTextFile((root_.path() / "real" / "store" / "pkg.mlmodelc" / "model.bin").string()).size(), 200u);
  EXPECT_EQ(store.state("pkg"), ModelState::Installed);
}

TEST_F(ModelFetchTest, UnsafeArchivesAreRefused) {
  MessageLocaleGuard english(MessageLocale::English);
  fs::path const absoluteEscape = "/tmp/velto-model-test-escape-abs.txt";
  // This path lies outside the test's folder, so a file left there by an earlier run would fail
  // the check further down.
  fs::remove(absoluteEscape);
  for (char const* id : {"extra", "dotdot", "abs", "link", "linkdir"}) {
    FetchResult const result = fetch(id);
    EXPECT_EQ(result.error, FetchError::UnpackFailed) << id;
    EXPECT_EQ(result.message, kUnpackFailed) << id;
    // A refusal cleans up after itself: neither the unpacking folder nor the downloaded archive
    // stays, and no package appears in the store.
    EXPECT_FALSE(fs::exists(downloads() / (std::string(id) + ".unpack"))) << id;
    EXPECT_FALSE(fs::exists(part(id))) << id;
    EXPECT_FALSE(fs::exists(storeDir() / (std::string(id) + ".mlmodelc"))) << id;
  }
  EXPECT_FALSE(fs::exists(absoluteEscape));
  // Goes through the whole test folder, since a stray file could land at any depth. Comparing
  // rfind at position 0 with npos means that the name does not begin with "escape".
  for (auto const& entry : fs::recursive_directory_iterator(root_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("escape", 0), std::string::npos) << entry.path();
    EXPECT_NE(entry.path().filename(), "readme.txt") << entry.path();
  }
}

TEST_F(ModelFetchTest, FailedMarkerWriteIsReported) {
  MessageLocaleGuard english(MessageLocale::English);
  // A plain file of this name keeps the marker folder from being made, which works whatever rights
  // the test runs with.
  writeText(storeDir() / ".installed", "a file where the marker folder should be");
  FetchResult const result = fetch("blob");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, FetchError::FileSystem);
  EXPECT_EQ(result.message,
            "Cannot write the installed marker: " + (storeDir() / ".installed" / "blob.json").string());
  EXPECT_EQ(readTextFile((storeDir() / "blob.bin").string()), blob_);  // the package itself is in place
}

// A store over the test's folder whose server publishes lists made here,
// signed with a key of the test's own, and each model's body under its file.
class MadeListTest : public StoreTest {
 protected:
  // Signs the very text it serves, as the signature covers each byte, and keeps it for comparison
  // with the cached copy. The models' routes are set after the list's, so a model file called
  // models.json would replace the list's answer. Publishing again changes what the server offers,
  // but a store only notices at its next refresh.
  void publish(std::vector<ListedModel> const& models) {
    std::string const text = modelListText(models);
    std::string const signature = key_.sign(text);
    published_ = text;
    overrideRoute("/models/models.json", [text](TestRequest const&) { return answer(text); });
    overrideRoute("/models/models.json.sig", [signature](TestRequest const&) { return answer(signature); });
    for (ListedModel const& model : models) {
      // The lambda owns a copy of the body, because the caller's vector is usually a temporary
      // that is gone by the time a request comes in.
      overrideRoute("/models/" + model.file,
                    [body = model.body](TestRequest const& request) { return serveBytes(request, body); });
    }
  }

  // Replaces the key of the prepared lists; without this the store would refuse anything signed by
  // key_.
  ModelStore::Options madeListOptions() const {
    ModelStore::Options o = options();
    o.publicKey = key_.publicKey();
    return o;
  }

  // Static, so that the route lambdas can call it without capturing the fixture.
  static TestResponse answer(std::string const& body) {
    TestResponse response;
    response.body = body;
    return response;
  }

  // The seed is fixed, its bytes running 0x42, 0x47, 0x4C and so on, so every store in a test
  // checks against the same key.
  ListSigningKey const key_{0x42, 5};
  std::string published_;
};

// A file model whose package is the store's own list would be renamed onto
// it: the model counted as installed while its file was the list's text, and
// the next run refused the cache. The entry never gets into the list.
TEST_F(MadeListTest, APackageNamedLikeTheStoresListIsNeverFetched) {
  MessageLocaleGuard english(MessageLocale::English);
  // The fields are id, package, body and file. The download is called models.bin so that its route
  // leaves the list's alone; only the package name collides.
  publish({{"models", "models.json", "the model's body", "models.bin"}, {"plain", "plain.bin", "plain body"}});
  ModelStore store(madeListOptions());
  ListResult const refreshed = store.refreshList({});
  ASSERT_TRUE(refreshed.ok) << refreshed.message;
  EXPECT_EQ(refreshed.skipped, std::vector<std::string>{"Model \"models\" skipped: the package name "
                                                        "\"models.json\" belongs to the model folder itself."});
  ASSERT_EQ(store.list().models.size(), 1u);
  FetchResult const refused = store.fetch("models", {}, {});
  EXPECT_EQ(refused.error, FetchError::NotInList);
  EXPECT_EQ(refused.message, "Model \"models\" is not in the model list.");
  EXPECT_EQ(store.state("models"), ModelState::Missing);
  EXPECT_TRUE(store.fetch("plain", {}, {}).ok);

  // The cached list is the list as published, and the next run reads it.
  EXPECT_EQ(readTextFile((storeDir() / "models.json").string()), published_);
  ModelStore next(madeListOptions());
  ListResult const cached = next.loadCachedList();
  ASSERT_TRUE(cached.ok) << cached.message;
  EXPECT_EQ(next.state("plain"), ModelState::Installed);
  EXPECT_FALSE(next.updateAvailable("plain"));
}

// Two models of one list sharing a package: after one was fetched the other
// counted as installed with its body, and removing it deleted the first's
// package. The later entry is left out of the list.
TEST_F(MadeListTest, TwoModelsNeverShareAPackage) {
  MessageLocaleGuard english(MessageLocale::English);
  publish({{"a", "a.b.onnx", "body of a", "a.bin"}, {"a.b", "a.b.onnx", "body of a.b", "ab.bin"}});
  ModelStore store(madeListOptions());
  ASSERT_TRUE(store.refreshList({}).ok);
  ASSERT_TRUE(store.fetch("a", {}, {}).ok);
  EXPECT_EQ(store.state("a"), ModelState::Installed);
  EXPECT_EQ(store.state("a.b"), ModelState::Missing);
  EXPECT_FALSE(store.updateAvailable("a.b"));
  EXPECT_EQ(store.fetch("a.b", {}, {}).error, FetchError::NotInList);
  std::string error;
  // The id is not in the list, so there is nothing to remove under it, and the file that "a"
  // installed under the shared name has to survive the attempt.
  EXPECT_FALSE(store.remove("a.b", error));
  EXPECT_EQ(error, "This model is not in the model folder.");
  EXPECT_EQ(readTextFile((storeDir() / "a.b.onnx").string()), "body of a");
  EXPECT_TRUE(fs::exists(storeDir() / ".installed" / "a.json"));
  EXPECT_EQ(store.state("a"), ModelState::Installed);
}

// A package in the store counts as a model's only with that model's marker:
// when a later list gives one model's package name to another, the other is
// not installed until it is fetched, and the first's body is never taken for
// it.
TEST_F(MadeListTest, AStorePackageCountsOnlyWithItsModelsMarker) {
  publish({{"a", "a.b.onnx", "body of a", "a.bin"}});
  ModelStore store(madeListOptions());
  ASSERT_TRUE(store.refreshList({}).ok);
  ASSERT_TRUE(store.fetch("a", {}, {}).ok);

  // The same package name now belongs to another id, while the file on disk still holds the body
  // of "a" and only a.json marks it.
  publish({{"a.b", "a.b.onnx", "body of a.b", "ab.bin"}});
  ASSERT_TRUE(store.refreshList({}).ok);
  EXPECT_EQ(store.state("a.b"), ModelState::Missing);
  EXPECT_FALSE(store.updateAvailable("a.b"));
  FetchResult const fetched = store.fetch("a.b", {}, {});
  ASSERT_TRUE(fetched.ok) << fetched.message;
  // All 11 bytes of "body of a.b" came from the server; the 9 bytes lying under that name were not
  // taken as a start.
  EXPECT_EQ(fetched.downloadedBytes, 11u);
  EXPECT_EQ(readTextFile((storeDir() / "a.b.onnx").string()), "body of a.b");
  EXPECT_EQ(store.state("a.b"), ModelState::Installed);
  EXPECT_FALSE(store.updateAvailable("a.b"));
}

}  // namespace
