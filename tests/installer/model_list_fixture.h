#pragma once

#include "tests/installer/installer_test_support.h"
#include "tests/models/store_test_support.h"

namespace velto::installer::test {

using velto::models::test::TestHttpServer;
using velto::models::test::TestRequest;
using velto::models::test::TestResponse;

inline std::string installerData(std::string const& relative) {
  return std::string(VELTO_INSTALLER_TEST_DATA) + "/" + relative;
}

// The model store's test server publishing the installer's list instead (alpha,
// beta, gamma, future, delta; signed by tests/models/data/sign_fixtures.sh with
// this folder as its second argument). The files of alpha, beta and gamma are the
// store's 3000-byte blob. "delta" lies in the configured model folder, so the store
// sees it as present elsewhere.
class ModelListFixture : public velto::models::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    env_.set("VELTO_MODEL_DIR", (root_.path() / "bundled").string());
    fs::create_directories(root_.path() / "bundled" / "delta.mlmodelc");
    listText_ = readTextFile(installerData("lists/models.json"));
    signatureText_ = readTextFile(installerData("lists/models.json.sig"));
    blob_ = fixtureBytes("blob.bin");
    overrideRoute("/models/beta.bin", [this](TestRequest const& request) { return serveBlob(request); });
  }

  velto::models::ModelStore::Options options() const {
    velto::models::ModelStore::Options o = StoreTest::options();
    o.publicKey = velto::models::test::keyFromHex(readTextFile(installerData("test_public_key.hex")));
    return o;
  }

  TestResponse serveBlob(TestRequest const& request) const { return velto::models::test::serveBytes(request, blob_); }

  static TestResponse notFound() {
    TestResponse response;
    response.status = 404;
    response.reason = "Not Found";
    response.body = "no such file";
    return response;
  }

  std::string blob_;
};

}  // namespace velto::installer::test
