#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "models/model_store.h"
#include "tests/support/http_test_server.h"
#include "tests/models/test_support.h"

namespace velto::models::test {

// A store folder in a temp folder and a local server that publishes the signed
// store list and the archives under /models/. Single routes can be overridden.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : server_([this](TestRequest const& request) { return route(request); }) {}

  void SetUp() override {
    env_.set("VELTO_MODEL_DIR", std::nullopt);
    env_.set("VELTO_MODEL_STORE", elsewhere().string());
    env_.set("VELTO_MODEL_DIR_ONLY", "1");
    env_.set("VELTO_MODEL_LIST_URL", std::nullopt);
    env_.set("HOME", (root_.path() / "home").string());
    listText_ = readTextFile(dataPath("lists/store.json"));
    signatureText_ = readTextFile(dataPath("lists/store.json.sig"));
  }

  std::filesystem::path storeDir() const { return root_.path() / "store"; }
  std::filesystem::path elsewhere() const { return root_.path() / "elsewhere"; }
  std::filesystem::path downloads() const { return storeDir() / ".downloads"; }

  ModelStore::Options options() const {
    ModelStore::Options o;
    o.modelDir = storeDir().string();
    o.listUrl = server_.url("/models/models.json");
    o.publicKey = testListKey();
    o.keySet = true;
    return o;
  }

  // A store whose list has been refreshed from the server.
  std::unique_ptr<ModelStore> listedStore() {
    auto store = std::make_unique<ModelStore>(options());
    ListResult const result = store->refreshList({});
    EXPECT_TRUE(result.ok) << result.message;
    return store;
  }

  void overrideRoute(std::string const& target, TestHttpServer::Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[target] = std::move(handler);
  }

  static std::string fixtureBytes(std::string const& name) { return readTextFile(dataPath("store/" + name)); }

  TestResponse route(TestRequest const& request) {
    TestHttpServer::Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto const it = overrides_.find(request.target);
      if (it != overrides_.end()) handler = it->second;
    }
    if (handler) return handler(request);
    TestResponse response;
    if (request.target == "/models/models.json") {
      response.body = listText_;
    } else if (request.target == "/models/models.json.sig") {
      response.body = signatureText_;
    } else if (request.target.rfind("/models/", 0) == 0 && request.target.find("..") == std::string::npos &&
               std::filesystem::is_regular_file(dataPath("store/" + request.target.substr(8)))) {
      return serveBytes(request, fixtureBytes(request.target.substr(8)));
    } else {
      response.status = 404;
      response.reason = "Not Found";
      response.body = "no such file";
    }
    return response;
  }

  TempFolder root_{"store"};
  EnvScope env_;
  std::string listText_;
  std::string signatureText_;
  std::mutex mutex_;
  std::map<std::string, TestHttpServer::Handler> overrides_;
  TestHttpServer server_;
};

}  // namespace velto::models::test
