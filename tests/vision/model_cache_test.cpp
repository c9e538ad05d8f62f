// Model packages and loaded models: the fingerprint, the compiled-model cache
// on disk (reuse, touch, pruning, the safe store), the generic and family
// loaders against the fake backend and the default one, the family
// prediction steps and the AI-node messages.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "core/messages.h"
#include "platform/model_backend.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/temp_folder.h"
#include "vision/ai_node_messages.h"
#include "vision/family_model.h"
#include "vision/model_cache.h"
#include "vision/multi_array.h"
#include "vision/vision_request.h"

namespace velto::vision {
namespace {

namespace fs = std::filesystem;
using platform::ElementType;
using platform::ModelComputeUnits;
using testing::EnvGuard;
using testing::FakeModelBackend;
using testing::ScopedModelBackend;
using testing::TempFolder;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

fs::file_time_type stamp(int secondsAfter2021) {
  const auto base = std::chrono::sys_days{std::chrono::year{2021} / 1 / 1};
  return fs::file_time_type::clock::from_sys(base + std::chrono::seconds(secondsAfter2021));
}

// A source package: Manifest.json and the weight file at its place.
fs::path makeSourcePackage(const fs::path& folder, const std::string& name) {
  const fs::path package = folder / name;
  writeFile(package / "Manifest.json", "{\"name\": \"" + name + "\"}");
  writeFile(package / "Data" / "com.apple.CoreML" / "weights" / "weight.bin", "0123456789");
  return package;
}

// ---- fingerprint -------------------------------------------------------------

TEST(ModelFingerprint, NoFingerprintForEmptyOrMissingPaths) {
  TempFolder folder("fingerprint");
  EXPECT_EQ(modelFingerprint(""), 0u);
  EXPECT_EQ(modelFingerprint((folder.path() / "missing.mlpackage").string()), 0u);
}

TEST(ModelFingerprint, SingleFileIsItsPathAndTime) {
  TempFolder folder("fingerprint");
  const fs::path file = folder.path() / "single.bin";
  writeFile(file, "abc");
  fs::last_write_time(file, stamp(0) + std::chrono::nanoseconds(123456789));
  // Expected: the sized path, then the time as 16 little-endian bytes of
  // signed nanoseconds since 1970 (2021-01-01 is 1609459200 s).
  core::Fnv1a64 expected;
  const std::string path = file.string();
  expected.updateSized(path.data(), path.size());
  const std::int64_t ns = 1609459200LL * 1000000000LL + 123456789LL;
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ns >> (8 * i));
  expected.update(bytes.data(), bytes.size());
  EXPECT_EQ(modelFingerprint(path), expected.value());
}

TEST(ModelFingerprint, FollowsEveryChangeOfASourcePackage) {
  TempFolder folder("fingerprint");
  const fs::path package = makeSourcePackage(folder.path(), "A.mlpackage");
  const fs::path weights = package / "Data" / "com.apple.CoreML" / "weights" / "weight.bin";
  fs::last_write_time(weights, stamp(100));
  const std::uint64_t original = modelFingerprint(package.string());
  ASSERT_NE(original, 0u);
  EXPECT_EQ(modelFingerprint(package.string()), original);
  // Another path to the same package differs: the path bytes come first.
  EXPECT_NE(modelFingerprint(package.string() + "/"), original);
  EXPECT_NE(modelFingerprint((folder.path() / "." / "A.mlpackage").string()), original);

  fs::last_write_time(weights, stamp(200));
  const std::uint64_t touched = modelFingerprint(package.string());
  EXPECT_NE(touched, original);
  writeFile(package / "Manifest.json", "{\"name\": \"edited\"}");
  EXPECT_NE(modelFingerprint(package.string()), touched);
}

TEST(ModelFingerprint, CompiledFolderTakesItsLargestFileWithoutWeightsBin) {
  TempFolder folder("fingerprint");
  const fs::path compiled = folder.path() / "B.mlmodelc";
  writeFile(compiled / "model.mil", "program");
  writeFile(compiled / "deep" / "inner" / "big.bin", std::string(4096, 'w'));
  writeFile(compiled / "small.bin", "s");
  fs::last_write_time(compiled / "deep" / "inner" / "big.bin", stamp(1));
  fs::last_write_time(compiled / "small.bin", stamp(1));
  const std::uint64_t original = modelFingerprint(compiled.string());
  fs::last_write_time(compiled / "small.bin", stamp(2));
  EXPECT_EQ(modelFingerprint(compiled.string()), original) << "only the largest file's time counts";
  fs::last_write_time(compiled / "deep" / "inner" / "big.bin", stamp(2));
  EXPECT_NE(modelFingerprint(compiled.string()), original);
}

TEST(ModelFingerprint, Hex16) {
  struct Case {
    std::uint64_t value;
    const char* text;
  };
  for (const Case& c : {Case{0, "0000000000000000"}, Case{0x0123456789abcdefULL, "0123456789abcdef"},
                        Case{0xfedcba9876543210ULL, "fedcba9876543210"},
                        Case{std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffff"}, Case{0xa, "000000000000000a"}}) {
    EXPECT_EQ(toHex16(c.value), c.text);
  }
}

TEST(ModelCacheFolders, NamesTheCacheWrites) {
  struct Case {
    const char* name;
    bool ours;
  };
  for (const Case& c : {Case{"0123456789abcdef", true}, Case{"inpaint-0123456789abcdef", true},
                        Case{"faceparsing-ffffffffffffffff", true}, Case{"photos", false},
                        Case{"0123456789ABCDEF", false}, Case{"-0123456789abcdef", false},
                        Case{"Inpaint-0123456789abcdef", false}, Case{"x0123456789abcdef", false},
                        Case{"0123456789abcde", false}, Case{"in paint-0123456789abcdef", false}}) {
    EXPECT_EQ(isModelCacheFolderName(c.name), c.ours) << c.name;
  }
}

// ---- the generic loader --------------------------------------------------------

struct LoaderFixture : ::testing::Test {
  TempFolder folder{"model_loader"};
  fs::path root = folder.path() / "cache";
  EnvGuard cacheDir{"VELTO_MODEL_CACHE_DIR", root.c_str()};
  std::shared_ptr<FakeModelBackend> fake = std::make_shared<FakeModelBackend>(folder.path());
  ScopedModelBackend scoped{fake};

  // A package no other test has loaded: the loaded-model caches live for the
  // whole process.
  fs::path freshPackage(const std::string& tag = "pkg") {
    static int serial = 0;
    return makeSourcePackage(folder.path(), tag + std::to_string(++serial) + ".mlpackage");
  }
  fs::path modelFolder(const fs::path& package, const std::string& prefix = "") {
    return root / (prefix + toHex16(modelFingerprint(package.string())));
  }
};

TEST(DefaultModelBackend, LoadersGiveTheirFailureTexts) {
  TempFolder folder("model_default");
  const fs::path package = makeSourcePackage(folder.path(), "Default.mlpackage");
  std::string error;
  double seconds = 0.0;
  EXPECT_EQ(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr);
  EXPECT_EQ(error, "CoreML: could not compile model (CoreML is not available on this system).");
  EXPECT_EQ(loadModelInstance((folder.path() / "X.mlmodelc").string(), ComputeUnits::All, &error, &seconds), nullptr);
  EXPECT_EQ(error, "CoreML: could not load model (CoreML is not available on this system).");
  EXPECT_EQ(seconds, 0.0);
}

TEST_F(LoaderFixture, CacheHitAssignsNothing) {
  const fs::path package = freshPackage();
  std::string error;
  double seconds = 0.0;
  const auto first = loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds);
  ASSERT_NE(first, nullptr) << error;
  error = "untouched";
  seconds = -1.0;
  EXPECT_EQ(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), first);
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(seconds, -1.0);
  EXPECT_EQ(fake->loads, 1);
}

TEST_F(LoaderFixture, ComputeUnitsMakeTheirOwnInstancesSharingOneFolder) {
  const fs::path package = freshPackage();
  std::string error;
  double seconds = 0.0;
  const auto all = loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds);
  const auto cpu = loadModelInstance(package.string(), ComputeUnits::CpuOnly, &error, &seconds);
  const auto seven = loadModelInstance(package.string(), static_cast<ComputeUnits>(7), &error, &seconds);
  ASSERT_TRUE(all && cpu && seven) << error;
  EXPECT_NE(all, cpu);
  EXPECT_NE(all, seven);
  EXPECT_EQ(fake->compiles, 1) << "the second and third load reuse the stored compilation";
  EXPECT_TRUE(fs::exists(modelFolder(package) / "model.mlmodelc"));
  ASSERT_EQ(fake->loadedUnits.size(), 3u);
  EXPECT_EQ(fake->loadedUnits[0], ModelComputeUnits::All);
  EXPECT_EQ(fake->loadedUnits[1], ModelComputeUnits::CpuOnly);
  EXPECT_EQ(fake->loadedUnits[2], ModelComputeUnits::All);
  EXPECT_EQ(fake->loadedPaths[1], (modelFolder(package) / "model.mlmodelc").string());
  // The temporary compilation went once it was stored.
  EXPECT_FALSE(fs::exists(folder.path() / "compiled-1.mlmodelc"));
}

TEST_F(LoaderFixture, CompiledFolderInAnyCaseLoadsDirectly) {
  const fs::path compiled = folder.path() / "Direct.MLMODELC";
  fs::create_directories(compiled);
  std::string error;
  double seconds = 0.0;
  ASSERT_NE(loadModelInstance(compiled.string(), ComputeUnits::All, &error, &seconds), nullptr) << error;
  EXPECT_EQ(fake->compiles, 0);
  EXPECT_EQ(fake->loadedPaths.at(0), compiled.string());
  EXPECT_FALSE(fs::exists(root));
}

// Cache folders named like the cache's own, each holding a compiled model and
// last used i seconds after the first.
void makeCacheFolders(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path f = root / ("style-" + toHex16(static_cast<std::uint64_t>(i + 1)));
    fs::create_directories(f / "model.mlmodelc");
    fs::last_write_time(f, stamp(1000 + i));
  }
}

TEST_F(LoaderFixture, ReusedCompilationIsTouchedAndNothingPruned) {
  const fs::path package = freshPackage();
  makeCacheFolders(root, 30);
  const fs::path own = modelFolder(package);
  fs::create_directories(own / "model.mlmodelc");
  fs::last_write_time(own, stamp(0));
  std::string error;
  double seconds = 0.0;
  ASSERT_NE(loadModelInstance(package.string(), ComputeUnits::CpuAndGpu, &error, &seconds), nullptr) << error;
  EXPECT_EQ(fake->compiles, 0);
  EXPECT_GT(fs::last_write_time(own), stamp(100000)) << "touched to now";
  int folders = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++folders;
  EXPECT_EQ(folders, 31);
}

TEST_F(LoaderFixture, StoringPrunesOnlyTheCachesOwnFolders) {
  const fs::path package = freshPackage();
  makeCacheFolders(root, 30);
  fs::create_directories(root / "photos" / "model.mlmodelc");
  fs::last_write_time(root / "photos", stamp(0));
  // A link named like a cache folder is never followed nor deleted.
  fs::create_directories(folder.path() / "elsewhere" / "model.mlmodelc");
  fs::create_directory_symlink(folder.path() / "elsewhere", root / "0000000000000abc");
  std::string error;
  double seconds = 0.0;
  ASSERT_NE(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr) << error;
  EXPECT_TRUE(fs::exists(modelFolder(package) / "model.mlmodelc"));
  for (int i = 0; i < 30; ++i) {
    const bool kept = i >= 7;  // the 23 newest of 30
    EXPECT_EQ(fs::exists(root / ("style-" + toHex16(static_cast<std::uint64_t>(i + 1)))), kept) << i;
  }
  EXPECT_TRUE(fs::exists(root / "photos"));
  EXPECT_TRUE(fs::exists(root / "0000000000000abc" / "model.mlmodelc"));
}

TEST_F(LoaderFixture, TwentyThreeOthersStay) {
  const fs::path package = freshPackage();
  makeCacheFolders(root, 23);
  std::string error;
  double seconds = 0.0;
  ASSERT_NE(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr) << error;
  int folders = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++folders;
  EXPECT_EQ(folders, 24);
}

TEST_F(LoaderFixture, FailedStoreLoadsTheTemporaryCompilation) {
  // The cache root is a file, so nothing can be stored below it.
  writeFile(root, "not a folder");
  const fs::path package = freshPackage();
  std::string error;
  double seconds = 0.0;
  ASSERT_NE(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr) << error;
  EXPECT_EQ(fake->loadedPaths.at(0), (folder.path() / "compiled-1.mlmodelc").string());
  EXPECT_TRUE(fs::exists(folder.path() / "compiled-1.mlmodelc"));
}

TEST_F(LoaderFixture, PreparationTimeIsReportedAboveTwoSeconds) {
  struct Case {
    double compile;
    double load;
    double reported;
  };
  for (const Case& c : {Case{1.0, 0.5, 0.0}, Case{1.0, 1.0, 0.0}, Case{2.0, 0.5, 2.5}}) {
    fake->compileSeconds = c.compile;
    fake->loadSeconds = c.load;
    const fs::path package = freshPackage();
    std::string error;
    double seconds = 0.0;
    ASSERT_NE(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr) << error;
    EXPECT_NEAR(seconds, c.reported, 1e-9) << c.compile << " + " << c.load;
  }
}

TEST_F(LoaderFixture, FailuresCarryTheServiceDescription) {
  const fs::path package = freshPackage();
  std::string error;
  double seconds = 0.0;
  fake->compileFails = true;
  EXPECT_EQ(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr);
  EXPECT_EQ(error, "CoreML: could not compile model ().");
  fake->compileFails = false;
  fake->loadFails = true;
  EXPECT_EQ(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr);
  EXPECT_EQ(error, "CoreML: could not load model (unknown error).");
  fake->failureDescription = "broken";
  EXPECT_EQ(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr);
  EXPECT_EQ(error, "CoreML: could not load model (broken).");
  fake->loadFails = false;
  EXPECT_NE(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr)
      << "a failure is not cached";
}

TEST_F(LoaderFixture, TwoThreadsMissingOneKeyShareOneInstance) {
  const fs::path package = freshPackage();
  std::latch bothLoading(2);
  fake->onLoad = [&] { bothLoading.arrive_and_wait(); };
  std::shared_ptr<ModelInstance> a;
  std::shared_ptr<ModelInstance> b;
  std::thread first([&] {
    std::string error;
    double seconds = 0.0;
    a = loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds);
  });
  std::thread second([&] {
    std::string error;
    double seconds = 0.0;
    b = loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds);
  });
  first.join();
  second.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fake->loads, 2);
}

TEST_F(LoaderFixture, EmptyCacheVariableUsesThePerUserCacheFolder) {
  TempFolder xdg("xdg_cache");
  EnvGuard empty("VELTO_MODEL_CACHE_DIR", "");
  EnvGuard cacheHome("XDG_CACHE_HOME", xdg.path().c_str());
  EXPECT_EQ(compiledModelCacheRoot(), (xdg.path() / "Orbisal Velto" / "models").string());
  const fs::path package = freshPackage();
  std::string error;
  double seconds = 0.0;
  ASSERT_NE(loadModelInstance(package.string(), ComputeUnits::All, &error, &seconds), nullptr) << error;
  EXPECT_TRUE(fs::exists(xdg.path() / "Orbisal Velto" / "models" / toHex16(modelFingerprint(package.string())) /
                         "model.mlmodelc"));
}

// ---- the family loader ---------------------------------------------------------

struct TestFamilyInstance {
  std::shared_ptr<platform::LoadedModel> model;
  std::mutex mutex;
};

FamilyModelCache<TestFamilyInstance>& testFamilyCache() {
  static FamilyModelCache<TestFamilyInstance> cache;
  return cache;
}

struct FamilyFixture : LoaderFixture {
  TempFolder xdg{"family_cache"};
  EnvGuard cacheHome{"XDG_CACHE_HOME", xdg.path().c_str()};
  fs::path familyRoot = xdg.path() / "Orbisal Velto" / "models";

  FamilyLoad<TestFamilyInstance> load(const fs::path& package, ComputeUnits units = ComputeUnits::All) {
    return loadFamilyModel(testFamilyCache(), "inpaint-", package.string(), units, FamilyUnitsRow::CpuAndGpuAtMost);
  }
};

TEST(FamilyComputeUnits, TwoRows) {
  struct Case {
    FamilyUnitsRow row;
    int units;
    ModelComputeUnits mapped;
  };
  for (const Case& c : {Case{FamilyUnitsRow::CpuAndGpuAtMost, 0, ModelComputeUnits::CpuAndGpu},
                        Case{FamilyUnitsRow::CpuAndGpuAtMost, 1, ModelComputeUnits::CpuAndGpu},
                        Case{FamilyUnitsRow::CpuAndGpuAtMost, 2, ModelComputeUnits::CpuOnly},
                        Case{FamilyUnitsRow::CpuAndGpuAtMost, 9, ModelComputeUnits::CpuAndGpu},
                        Case{FamilyUnitsRow::AllUnits, 0, ModelComputeUnits::All},
                        Case{FamilyUnitsRow::AllUnits, 1, ModelComputeUnits::CpuAndGpu},
                        Case{FamilyUnitsRow::AllUnits, 2, ModelComputeUnits::CpuOnly},
                        Case{FamilyUnitsRow::AllUnits, -1, ModelComputeUnits::All}}) {
    EXPECT_EQ(familyComputeUnits(c.row, static_cast<ComputeUnits>(c.units)), c.mapped) << c.units;
  }
}

TEST_F(FamilyFixture, StoresUnderItsPrefixInThePerUserFolderOnly) {
  const fs::path package = freshPackage();
  const auto loaded = load(package);
  ASSERT_NE(loaded.instance, nullptr) << loaded.error;
  EXPECT_TRUE(loaded.error.empty());
  EXPECT_TRUE(fs::exists(familyRoot / ("inpaint-" + toHex16(modelFingerprint(package.string()))) / "model.mlmodelc"));
  EXPECT_FALSE(fs::exists(root)) << "VELTO_MODEL_CACHE_DIR is the generic loader's";
  const auto again = load(package);
  EXPECT_EQ(again.instance, loaded.instance);
  EXPECT_EQ(again.prepareSeconds, 0.0);
  const auto other = load(package, static_cast<ComputeUnits>(1));
  EXPECT_NE(other.instance, loaded.instance);
  EXPECT_EQ(fake->compiles, 1);
}

TEST_F(FamilyFixture, PrepareSecondsOnlyAboveTwo) {
  fake->loadSeconds = 2.0;
  EXPECT_EQ(load(freshPackage()).prepareSeconds, 0.0);
  fake->loadSeconds = 2.25;
  EXPECT_NEAR(load(freshPackage()).prepareSeconds, 2.25, 1e-9);
}

TEST_F(FamilyFixture, FailureTextsInBothLanguages) {
  struct Case {
    bool compileFails;
    std::optional<std::string> description;
    core::MessageLocale locale;
    const char* text;
  };
  const Case cases[] = {
      {true, "no", core::MessageLocale::English, "CoreML: could not compile the model (no)."},
      {true, std::nullopt, core::MessageLocale::German, "CoreML: konnte Modell nicht kompilieren ()."},
      {false, "bad", core::MessageLocale::German, "CoreML: konnte Modell nicht laden (bad)."},
      {false, std::nullopt, core::MessageLocale::German, "CoreML: konnte Modell nicht laden (unbekannter Fehler)."},
      {false, std::nullopt, core::MessageLocale::English, "CoreML: could not load the model (unknown error)."},
  };
  const fs::path package = freshPackage();
  for (const Case& c : cases) {
    testing::MessageLocaleGuard locale(c.locale);
    fake->compileFails = c.compileFails;
    fake->loadFails = !c.compileFails;
    fake->failureDescription = c.description;
    const auto loaded = load(package);
    EXPECT_EQ(loaded.instance, nullptr);
    EXPECT_EQ(loaded.error, c.text);
    EXPECT_EQ(loaded.prepareSeconds, 0.0);
  }
}

TEST(DefaultModelBackend, FamilyLoaderCompileText) {
  TempFolder folder("family_default");
  const fs::path package = makeSourcePackage(folder.path(), "Family.mlpackage");
  testing::MessageLocaleGuard locale(core::MessageLocale::English);
  const auto loaded = loadFamilyModel(testFamilyCache(), "style-", package.string(), ComputeUnits::All,
                                      FamilyUnitsRow::CpuAndGpuAtMost);
  EXPECT_EQ(loaded.error, "CoreML: could not compile the model (CoreML is not available on this system).");
}

// ---- family prediction steps ------------------------------------------------------

platform::MultiArray withStrides(platform::MultiArray array, std::vector<std::int64_t> strides) {
  array.strides = std::move(strides);
  return array;
}

TEST(FamilyPrediction, ReadsTheCheckedOutputThroughItsStrides) {
  const std::vector<std::int64_t> dims{2, 2, 3};
  // Values 0..11 stored channel-last: element (0, c, y, x) at y*6 + x*2 + c.
  std::vector<double> channelLast(12);
  for (int c = 0; c < 2; ++c) {
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) channelLast[static_cast<std::size_t>(y * 6 + x * 2 + c)] = c * 6 + y * 3 + x;
    }
  }
  std::vector<double> rowMajor(12);
  for (int i = 0; i < 12; ++i) rowMajor[static_cast<std::size_t>(i)] = i;
  std::vector<double> twoBatches(24);
  for (int i = 0; i < 24; ++i) twoBatches[static_cast<std::size_t>(i)] = i < 12 ? i : -1;
  struct Case {
    const char* what;
    platform::MultiArray array;
  };
  const Case cases[] = {
      {"row-major f32", testing::makeArray(ElementType::Float32, {1, 2, 2, 3}, rowMajor)},
      {"channel-last strides", withStrides(testing::makeArray(ElementType::Float32, {1, 2, 2, 3}, channelLast),
                                           {12, 1, 6, 2})},
      {"batch 2 read at 0", testing::makeArray(ElementType::Float32, {2, 2, 2, 3}, twoBatches)},
      {"f64", testing::makeArray(ElementType::Float64, {1, 2, 2, 3}, rowMajor)},
      {"i32", testing::makeArray(ElementType::Int32, {1, 2, 2, 3}, rowMajor)},
  };
  for (const Case& c : cases) {
    testing::FakeModel model;
    model.onPredict = [&](const platform::NamedFeatures&) { return testing::answerWith({{"out", testing::arrayValue(c.array)}}); };
    std::vector<float> out;
    std::string error;
    ASSERT_TRUE(predictFamilyOutput(model, {}, "out", dims, out, error)) << c.what << ": " << error;
    ASSERT_EQ(out.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(i)) << c.what;
  }
}

TEST(FamilyPrediction, HalfElementsWidenExactly) {
  // 0x0001: the smallest subnormal, 2^-24; 0x3c00: 1; 0xfc00: -infinity.
  testing::FakeModel model;
  model.onPredict = [](const platform::NamedFeatures&) {
    return testing::answerWith(
        {{"out", testing::arrayValue(testing::makeArray(ElementType::Float16, {1, 3}, {0x0001, 0x3c00, 0xfc00}))}});
  };
  const std::vector<std::int64_t> dims{3};
  std::vector<float> out;
  std::string error;
  ASSERT_TRUE(predictFamilyOutput(model, {}, "out", dims, out, error)) << error;
  EXPECT_EQ(out[0], 5.9604644775390625e-8f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], -std::numeric_limits<float>::infinity());
}

TEST(FamilyPrediction, FailuresLeaveTheOutputAlone) {
  const std::vector<std::int64_t> dims{2, 3};
  const std::vector<double> six{0, 1, 2, 3, 4, 5};
  platform::MultiArray int8 = testing::makeArray(ElementType::Float32, {1, 2, 3}, six);
  int8.type = static_cast<ElementType>(131080);  // 8-bit integers
  platform::FeatureValue image;
  image.kind = platform::FeatureKind::Image;
  struct Case {
    const char* what;
    std::function<platform::ModelAnswer<platform::FeatureMap>(const platform::NamedFeatures&)> predict;
    core::MessageLocale locale;
    const char* error;
  };
  const Case cases[] = {
      {"failure without description", nullptr, core::MessageLocale::English, "CoreML: Prediction failed."},
      {"failure without description (de)", nullptr, core::MessageLocale::German, "CoreML: Vorhersage fehlgeschlagen."},
      {"failure with description",
       [](const platform::NamedFeatures&) { return platform::ModelAnswer<platform::FeatureMap>::failure("oom"); },
       core::MessageLocale::German, "CoreML: oom"},
      {"exception with reason", [](const platform::NamedFeatures&) -> platform::ModelAnswer<platform::FeatureMap> {
         throw platform::ModelException("bad shape");
       },
       core::MessageLocale::English, "CoreML: bad shape"},
      {"exception without reason", [](const platform::NamedFeatures&) -> platform::ModelAnswer<platform::FeatureMap> {
         throw platform::ModelException();
       },
       core::MessageLocale::English, "CoreML: unbekannte Ausnahme"},
      {"missing output", [](const platform::NamedFeatures&) { return testing::answerWith({}); },
       core::MessageLocale::English, "CoreML: the model returned no matching output."},
      {"image output", [&](const platform::NamedFeatures&) { return testing::answerWith({{"out", image}}); },
       core::MessageLocale::German, "CoreML: Modell lieferte keine passende Ausgabe."},
      {"wrong rank",
       [&](const platform::NamedFeatures&) {
         return testing::answerWith({{"out", testing::arrayValue(testing::makeArray(ElementType::Float32, {2, 3}, six))}});
       },
       core::MessageLocale::English, "CoreML: unexpected output shape."},
      {"wrong dimension",
       [&](const platform::NamedFeatures&) {
         return testing::answerWith(
             {{"out", testing::arrayValue(testing::makeArray(ElementType::Float32, {1, 3, 2}, six))}});
       },
       core::MessageLocale::German, "CoreML: unerwartete Ausgabeform."},
      {"strides past the data",
       [&](const platform::NamedFeatures&) {
         return testing::answerWith(
             {{"out", testing::arrayValue(withStrides(testing::makeArray(ElementType::Float32, {1, 2, 3}, six),
                                                      {6, 4, 1}))}});
       },
       core::MessageLocale::English, "CoreML: unexpected output shape."},
      {"negative stride",
       [&](const platform::NamedFeatures&) {
         return testing::answerWith(
             {{"out", testing::arrayValue(withStrides(testing::makeArray(ElementType::Float32, {1, 2, 3}, six),
                                                      {6, -3, 1}))}});
       },
       core::MessageLocale::English, "CoreML: unexpected output shape."},
      {"unread element type",
       [&](const platform::NamedFeatures&) { return testing::answerWith({{"out", testing::arrayValue(int8)}}); },
       core::MessageLocale::English, "CoreML: unexpected output shape."},
  };
  for (const Case& c : cases) {
    testing::MessageLocaleGuard locale(c.locale);
    testing::FakeModel model;
    model.onPredict = c.predict;
    std::vector<float> out{42.0f};
    std::string error;
    EXPECT_FALSE(predictFamilyOutput(model, {}, "out", dims, out, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(out, std::vector<float>{42.0f}) << c.what;
  }
}

TEST(FamilyPrediction, InputArraysAreContiguousRowMajor) {
  platform::MultiArray input = makeInputArray({1, 3, 4, 5});
  EXPECT_EQ(input.strides, (std::vector<std::int64_t>{60, 20, 5, 1}));
  EXPECT_EQ(input.elementCount, 60);
  EXPECT_EQ(input.bytes.size(), 240u);
  floatElements(input)[2 * 20 + 3 * 5 + 4] = 7.0f;
  EXPECT_EQ(readOutputElement(input, 59), 7.0f);
  platform::MultiArray tokens = makeInputArray({1, 77}, ElementType::Int32);
  int32Elements(tokens)[76] = 49407;
  EXPECT_EQ(readOutputElement(tokens, 76), 49407.0f);
}

TEST(StridedSpan, FitsOnlyInsideTheElements) {
  struct Case {
    std::vector<std::int64_t> dims;
    std::vector<std::int64_t> strides;
    std::int64_t count;
    bool fits;
  };
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  for (const Case& c : {Case{{2, 3}, {3, 1}, 6, true}, Case{{2, 3}, {3, 1}, 5, false}, Case{{2, 3}, {1, 2}, 6, true},
                        Case{{2, 3}, {-3, 1}, 100, false}, Case{{2, 2}, {huge, huge}, huge, false},
                        Case{{3}, {0}, 1, true}, Case{{0, 5}, {1, 1}, 0, true}}) {
    EXPECT_EQ(stridedSpanFits(c.dims, c.strides, c.count), c.fits);
  }
}

// ---- AI-node messages ---------------------------------------------------------------

TEST(ModelMissingMessage, FixedSentencesAndDetails) {
  const std::string en = ": AI model missing \u2013 download it in Velto under Options \u203a AI Models.";
  const std::string de = ": KI-Modell fehlt \u2013 in Velto unter Optionen \u203a KI-Modelle laden.";
  EXPECT_EQ(en.size(), 72u);
  EXPECT_EQ(de.size(), 67u);
  struct Case {
    core::MessageLocale locale;
    const char* deTitle;
    const char* enTitle;
    const char* deDetail;
    const char* enDetail;
    std::string text;
  };
  const Case cases[] = {
      {core::MessageLocale::English, "Klassenmaske", "Class Mask", "Gebe eine schwarze Maske aus.",
       "Outputs a black mask.", "Class Mask" + en + " Outputs a black mask."},
      {core::MessageLocale::German, "Klassenmaske", "Class Mask", "Gebe eine schwarze Maske aus.",
       "Outputs a black mask.", "Klassenmaske" + de + " Gebe eine schwarze Maske aus."},
      {core::MessageLocale::English, "Haarmaske", "Hair Mask", "", "", "Hair Mask" + en},
      {core::MessageLocale::German, "Haarmaske", "", "Kante ohne Matting", "", "Haarmaske" + de + " Kante ohne Matting"},
      {core::MessageLocale::English, "X", "", "", "Edge without matting.", en + " Edge without matting."},
  };
  for (const Case& c : cases) {
    testing::MessageLocaleGuard locale(c.locale);
    EXPECT_EQ(core::modelMissingMessage(c.deTitle, c.enTitle, c.deDetail, c.enDetail), c.text);
  }
}

TEST(ModelMissingMessage, OneDecimalSecondsUnderAGermanLocale) {
  testing::GermanProcessLocale german;
  struct Case {
    double seconds;
    const char* text;
  };
  for (const Case& c : {Case{2.04, "2.0"}, Case{2.96, "3.0"}, Case{1234.5678, "1234.6"}, Case{7.96, "8.0"},
                        Case{125.0, "125.0"}, Case{1e20, "100000000000000000000.0"}}) {
    EXPECT_EQ(nodes::detail::formatOneDecimal(c.seconds), c.text);
  }
}

}  // namespace
}  // namespace velto::vision
