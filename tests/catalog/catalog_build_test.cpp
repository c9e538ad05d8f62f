// When the label tables are built: never for German lookups, once for the
// first English one, once also when two threads ask first at the same time.
// A built table stays built for the rest of the process, so this program holds
// nothing else.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "catalog/label_catalog.h"
#include "catalog/label_rows.h"
#include "catalog/option_labels.h"

namespace velto::catalog {
namespace {

TEST(CatalogBuild, GermanNeverBuildsAndConcurrentFirstEnglishBuildsOnce) {
  EXPECT_EQ(paramLabel(Locale::German, "velto.blend.mix", "mix", "Deckkraft"), "Deckkraft");
  EXPECT_EQ(paramLabel(static_cast<Locale>(7), "velto.blend.mix", "mix", "Deckkraft"), "Deckkraft");
  EXPECT_EQ(optionLabels(Locale::German, "velto.lut.bake", "domain", {"sRGB-kodiert", "Linear"}),
            (std::vector<std::string>{"sRGB-kodiert", "Linear"}));
  EXPECT_TRUE(optionLabels(static_cast<Locale>(7), "velto.lut.bake", "domain", {}).empty());
  EXPECT_EQ(paramLabelTableBuildCount(), 0u);
  EXPECT_EQ(optionLabelTableBuildCount(), 0u);

  constexpr int kThreads = 2;
  std::latch start(kThreads);
  std::vector<std::string> params(kThreads);
  std::vector<std::vector<std::string>> options(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      params[i] = paramLabel(Locale::English, "velto.blend.mix", "mix", "Deckkraft");
      options[i] = optionLabels(Locale::English, "velto.lut.bake", "domain", {"sRGB-kodiert", "Linear"});
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(params[i], "Opacity");
    EXPECT_EQ(options[i], (std::vector<std::string>{"sRGB-Encoded", "Linear"}));
  }
  EXPECT_EQ(paramLabelTableBuildCount(), 1u);
  EXPECT_EQ(optionLabelTableBuildCount(), 1u);

  // Later lookups read the same tables.
  EXPECT_EQ(paramLabel(Locale::English, "velto.control.xypad", "mix", "Mischung"), "Mix");
  EXPECT_TRUE(optionLabels(Locale::English, "velto.blend.mix", "mode", {}).empty());
  EXPECT_EQ(paramLabelTableBuildCount(), 1u);
  EXPECT_EQ(optionLabelTableBuildCount(), 1u);
}

TEST(CatalogBuild, EmptyEnglishOptionLookupBuildsTheTable) {
  // Runs in a process of its own under ctest; run together with the test above
  // the table is already built, which the count shows as well.
  EXPECT_TRUE(optionLabels(Locale::English, "velto.blend.mix", "mode", {}).empty());
  EXPECT_EQ(optionLabelTableBuildCount(), 1u);
}

}  // namespace
}  // namespace velto::catalog
