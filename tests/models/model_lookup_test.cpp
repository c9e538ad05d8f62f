#include "models/model_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/models/test_support.h"

namespace {

namespace fs = std::filesystem;
using velto::models::test::EnvScope;
using velto::models::test::TempFolder;
using velto::models::test::writeText;
using velto::vision::findModelPackage;

class ModelLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELTO_MODEL_DIR", (root_.path() / "dir").string());
    env_.set("VELTO_MODEL_STORE", (root_.path() / "store").string());
    env_.set("VELTO_MODEL_DIR_ONLY", std::nullopt);
    env_.set("HOME", (root_.path() / "home").string());
    env_.set("XDG_DATA_HOME", std::nullopt);
  }

  fs::path dir() const { return root_.path() / "dir"; }
  fs::path store() const { return root_.path() / "store"; }
  fs::path appSupport() const { return root_.path() / "home/.local/share/Orbisal Velto/models"; }

  TempFolder root_{"lookup"};
  EnvScope env_;
};

TEST_F(ModelLookupTest, SearchOrderAndTags) {
  fs::create_directories(dir() / "X.mlpackage");
  fs::create_directories(store() / "X.mlmodelc");
  fs::create_directories(store() / "Y.mlmodelc");
  fs::create_directories(appSupport() / "Z.mlpackage");

  auto result = findModelPackage("X.mlpackage");
  EXPECT_EQ(result.path, (dir() / "X.mlpackage").string());
  EXPECT_EQ(result.source, "VELTO_MODEL_DIR");

  result = findModelPackage("Y.mlpackage");  // the other form is found too
  EXPECT_EQ(result.path, (store() / "Y.mlmodelc").string());
  EXPECT_EQ(result.source, "store");

  result = findModelPackage("Z.mlmodelc");
  EXPECT_EQ(result.path, (appSupport() / "Z.mlpackage").string());
  EXPECT_EQ(result.source, "application-support");

  result = findModelPackage("W");
  EXPECT_TRUE(result.path.empty());
  EXPECT_TRUE(result.source.empty());
}

TEST_F(ModelLookupTest, CompiledFormWinsAndFilesAreNoPackages) {
  fs::create_directories(store() / "A.mlpackage");
  fs::create_directories(store() / "A.mlmodelc");
  EXPECT_EQ(findModelPackage("A.mlpackage").path, (store() / "A.mlmodelc").string());

  writeText(dir() / "B.mlmodelc", "not a package");
  fs::create_directories(store() / "B.mlpackage");
  EXPECT_EQ(findModelPackage("B.mlmodelc").path, (store() / "B.mlpackage").string());

  // A name that is only the suffix keeps it as the stem.
  fs::create_directories(store() / ".mlpackage.mlmodelc");
  EXPECT_EQ(findModelPackage(".mlpackage").source, "store");
}

TEST_F(ModelLookupTest, DirOnlyStopsAfterTheStore) {
  fs::create_directories(appSupport() / "C.mlmodelc");
  env_.set("VELTO_MODEL_DIR_ONLY", "1");
  EXPECT_TRUE(findModelPackage("C.mlmodelc").path.empty());
  fs::create_directories(store() / "C.mlmodelc");
  EXPECT_EQ(findModelPackage("C.mlmodelc").source, "store");

  fs::remove_all(store() / "C.mlmodelc");
  for (char const* value : {"true", "1 ", "0"}) {
    env_.set("VELTO_MODEL_DIR_ONLY", value);
    EXPECT_EQ(findModelPackage("C.mlmodelc").source, "application-support") << value;
  }
}

TEST_F(ModelLookupTest, UserModelDirectory) {
  EXPECT_EQ(velto::core::userModelDirectory(), store().string());
  env_.set("VELTO_MODEL_STORE", "");
  EXPECT_EQ(velto::core::userModelDirectory(), (root_.path() / "home").string() + "/.local/share/VELTO/models");
  env_.set("XDG_DATA_HOME", (root_.path() / "data").string());
  EXPECT_EQ(velto::core::userModelDirectory(), (root_.path() / "data").string() + "/VELTO/models");

  // The data folder moves with XDG_DATA_HOME, for the store and the lookup alike.
  env_.set("VELTO_MODEL_DIR", std::nullopt);
  fs::create_directories(root_.path() / "data/Orbisal Velto/models/D.mlmodelc");
  EXPECT_EQ(findModelPackage("D.mlmodelc").source, "application-support");
}

}  // namespace
