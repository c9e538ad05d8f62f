#include "models/model_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "models/builtin_list.h"
#include "tests/models/store_test_support.h"

namespace {

namespace fs = std::filesystem;
using velto::core::MessageLocale;
using velto::models::ListResult;
using velto::models::ModelState;
using velto::models::ModelStore;
using velto::models::test::readTextFile;
using velto::models::test::StoreTest;
using velto::models::test::TestRequest;
using velto::models::test::TestResponse;
using velto::models::test::writeText;
using velto::testing::MessageLocaleGuard;

using ModelStoreTest = StoreTest;

TEST_F(ModelStoreTest, EmptyOptionsTakeTheDefaults) {
  env_.set("VELTO_MODEL_LIST_URL", "https://mirror.example.org/models.json");
  ModelStore const store{ModelStore::Options{}};
  EXPECT_EQ(store.options().modelDir, elsewhere().string());  // VELTO_MODEL_STORE
  EXPECT_EQ(store.options().listUrl, "https://mirror.example.org/models.json");
  EXPECT_TRUE(store.options().keySet);
  EXPECT_EQ(store.options().publicKey, velto::models::builtInListKey());  // never taken from the environment
  EXPECT_NE(store.options().transport, nullptr);
  EXPECT_EQ(store.options().appVersion, "1.0.0");
  EXPECT_FALSE(store.hasList());
  EXPECT_EQ(store.packageNameFor("any"), "any.mlmodelc");

  env_.set("VELTO_MODEL_LIST_URL", "");
  EXPECT_EQ(ModelStore{ModelStore::Options{}}.options().listUrl, velto::models::builtInListUrl());
  EXPECT_TRUE(velto::models::builtInListUrl().rfind("https://", 0) == 0);
  EXPECT_NE(velto::models::builtInListUrl().find("/wp-content/uploads/VELTO/models/models.json"), std::string::npos);
}

TEST_F(ModelStoreTest, RefreshWritesAndCachesTheList) {
  auto store = listedStore();
  EXPECT_TRUE(store->hasList());
  EXPECT_EQ(store->list().issued, "2025-06-01");
  EXPECT_EQ(readTextFile((storeDir() / "models.json").string()), listText_);
  EXPECT_EQ(readTextFile((storeDir() / "models.json.sig").string()), signatureText_);
  EXPECT_FALSE(fs::exists(storeDir() / "models.json.tmp"));
  EXPECT_EQ(store->packageNameFor("pkg"), "pkg.mlmodelc");
  EXPECT_EQ(store->packageNameFor("blob"), "blob.bin");
  EXPECT_EQ(store->packageNameFor("unlisted"), "unlisted.mlmodelc");
  EXPECT_EQ(store->list().models.front().url, server_.url("/models/blob.bin"));
  auto const requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/models/models.json.sig");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Orbisal Velto/velto-core 1.0.0 (models)");

  ModelStore reopened(options());
  ListResult const cached = reopened.loadCachedList();
  EXPECT_TRUE(cached.ok) << cached.message;
  EXPECT_EQ(reopened.list().models.size(), store->list().models.size());
}

TEST_F(ModelStoreTest, RefreshFailures) {
  MessageLocaleGuard english(MessageLocale::English);
  auto const notFound = [](TestRequest const&) {
    TestResponse response;
    response.status = 404;
    response.reason = "Not Found";
    response.body = "missing";
    return response;
  };
  ModelStore store(options());
  overrideRoute("/models/models.json", notFound);
  EXPECT_EQ(store.refreshList({}).message, "Model list not reachable (HTTP 404).");

  overrideRoute("/models/models.json", [this](TestRequest const&) {
    TestResponse response;
    response.body = listText_;
    return response;
  });
  overrideRoute("/models/models.json.sig", notFound);
  EXPECT_EQ(store.refreshList({}).message, "Model list not reachable (HTTP 404).");
  EXPECT_FALSE(fs::exists(storeDir() / "models.json"));  // nothing written without both files

  overrideRoute("/models/models.json", [](TestRequest const&) {
    TestResponse response;
    response.body = std::string(4194305, ' ');
    return response;
  });
  EXPECT_EQ(store.refreshList({}).message, "Model list not reachable ().");
  EXPECT_EQ(store.refreshList([] { return true; }).message, "Model list not reachable (cancelled).");

  // Exactly 4 MiB is downloaded; it is then refused for its signature.
  overrideRoute("/models/models.json.sig", [this](TestRequest const&) {
    TestResponse response;
    response.body = signatureText_;
    return response;
  });
  overrideRoute("/models/models.json", [](TestRequest const&) {
    TestResponse response;
    response.body = std::string(4194304, ' ');
    return response;
  });
  EXPECT_EQ(store.refreshList({}).message, "Model list: invalid signature \xE2\x80\x93 the list is not used.");
  EXPECT_FALSE(store.hasList());

  ModelStore::Options unreachable = options();
  {
    velto::models::test::TestHttpServer closed([](TestRequest const&) { return TestResponse{}; });
    unreachable.listUrl = closed.url("/models.json");
  }
  std::string const message = ModelStore(unreachable).refreshList({}).message;
  EXPECT_EQ(message.rfind("Model list not reachable (", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("Model list not reachable ().").size()) << message;
}

TEST_F(ModelStoreTest, BadSignatureKeepsThePreviousList) {
  auto store = listedStore();
  overrideRoute("/models/models.json", [this](TestRequest const&) {
    TestResponse response;
    response.body = listText_ + "\n";
    return response;
  });
  ListResult const result = store->refreshList({});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "Modell-Liste: Signatur ung\xC3\xBCltig \xE2\x80\x93 die Liste wird nicht verwendet.");
  EXPECT_TRUE(store->hasList());
  EXPECT_EQ(readTextFile((storeDir() / "models.json").string()), listText_);
}

TEST_F(ModelStoreTest, FailedListWriteIsReported) {
  writeText(storeDir(), "a file where the folder should be");
  ModelStore store(options());
  MessageLocaleGuard english(MessageLocale::English);
  ListResult const result = store.refreshList({});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "Cannot save the model list: " + (storeDir() / "models.json").string());
  EXPECT_FALSE(store.hasList());
}

TEST_F(ModelStoreTest, CachedLoadWithoutFiles) {
  ModelStore store(options());
  EXPECT_EQ(store.loadCachedList().message, "Noch keine Modell-Liste geladen.");
  MessageLocaleGuard english(MessageLocale::English);
  EXPECT_EQ(store.loadCachedList().message, "No model list loaded yet.");
  EXPECT_FALSE(store.hasList());
  EXPECT_TRUE(store.list().models.empty());
  EXPECT_EQ(store.list().format, 0);
}

TEST_F(ModelStoreTest, StateSizeAndUpdateQueries) {
  auto store = listedStore();
  EXPECT_EQ(store->state("pkg"), ModelState::Missing);

  fs::create_directories(elsewhere() / "pkg.mlpackage");
  EXPECT_EQ(store->state("pkg"), ModelState::Elsewhere);

  writeText(storeDir() / "pkg.mlmodelc" / "a.bin", std::string(100, 'a'));
  writeText(storeDir() / "pkg.mlmodelc" / "sub" / "b.bin", std::string(23, 'b'));
  // Without the model's marker the package in the store is no installation
  // of it.
  EXPECT_EQ(store->state("pkg"), ModelState::Missing);
  EXPECT_EQ(store->installedBytes("pkg"), 123u);
  EXPECT_FALSE(store->updateAvailable("pkg"));  // no marker

  std::string const listed = store->list().models[5].sha256;  // the pkg entry
  ASSERT_EQ(store->list().models[5].id, "pkg");
  auto const marker = storeDir() / ".installed" / "pkg.json";
  writeText(marker, "{\"sha256\":\"" + listed + "\",\"version\":\"2\"}");
  EXPECT_EQ(store->state("pkg"), ModelState::Installed);
  EXPECT_FALSE(store->updateAvailable("pkg"));
  writeText(marker, "{\"sha256\":\"0000\",\"version\":\"2\"}");
  EXPECT_TRUE(store->updateAvailable("pkg"));
  writeText(marker, "{\"version\":\"2\"}");  // no sha256: differs from the list
  EXPECT_TRUE(store->updateAvailable("pkg"));
  for (char const* text : {"{\"sha256\":5}", "[1]", "not json"}) {
    writeText(marker, text);
    EXPECT_FALSE(store->updateAvailable("pkg")) << text;
  }
  // A marker that is no JSON object is none.
  EXPECT_EQ(store->state("pkg"), ModelState::Missing);

  // A file package counts only as a regular file under its listed name, with
  // the model's marker.
  EXPECT_EQ(store->state("blob"), ModelState::Missing);
  writeText(storeDir() / "blob.bin", "12345");
  EXPECT_EQ(store->state("blob"), ModelState::Missing);
  writeText(storeDir() / ".installed" / "blob.json", "{\"sha256\":\"0\",\"version\":\"1\"}");
  EXPECT_EQ(store->state("blob"), ModelState::Installed);
  EXPECT_EQ(store->installedBytes("blob"), 5u);

  EXPECT_EQ(store->partialBytes("blob"), 0u);
  writeText(downloads() / "blob.part", std::string(42, 'p'));
  EXPECT_EQ(store->partialBytes("blob"), 42u);
  EXPECT_EQ(store->partialBytes("blob2"), 0u);  // same download file, its own partial
  writeText(downloads() / "unlisted.part", "x");
  EXPECT_EQ(store->partialBytes("unlisted"), 0u);
}

TEST_F(ModelStoreTest, UnsafeIdsAreNeverPaths) {
  auto store = listedStore();
  fs::create_directories(root_.path() / "victim.mlmodelc");
  writeText(root_.path() / "victim.mlmodelc" / "data", "keep");
  for (char const* id : {"../victim", "", ".hidden", "a/b", "..", "x\\y"}) {
    EXPECT_EQ(store->state(id), ModelState::Missing) << id;
    EXPECT_EQ(store->installedBytes(id), 0u) << id;
    EXPECT_FALSE(store->updateAvailable(id)) << id;
    EXPECT_EQ(store->partialBytes(id), 0u) << id;
  }
}

}  // namespace
