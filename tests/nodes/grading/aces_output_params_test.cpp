// The ACES output node's parameter reader: the two matrices it folds, the
// choices it falls back on and the values it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "nodes/grading/aces_output_params.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using runtime::ParamKind;

// The five parameters the ACES output node declares, at its defaults.
runtime::NodeDescriptor acesDescriptor() {
  runtime::NodeDescriptor d;
  d.typeId = "test.acesoutput";
  d.params = {
      {.key = "inputSpace", .kind = ParamKind::Enum, .defaultValue = 0LL},
      {.key = "display", .kind = ParamKind::Enum, .defaultValue = 0LL},
      {.key = "encoding", .kind = ParamKind::Enum, .defaultValue = 0LL},
      {.key = "exposure", .kind = ParamKind::Float, .defaultValue = 0.0},
      {.key = "clampOutput", .kind = ParamKind::Bool, .defaultValue = true},
  };
  return d;
}

struct AcesReader : ::testing::Test {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, acesDescriptor()};

  AcesOutputParams read(long long inputSpace, long long display, double exposure = 0.0) {
    ctx.setParam("inputSpace", inputSpace);
    ctx.setParam("display", display);
    ctx.setParam("exposure", exposure);
    return readAcesOutputParams(ctx);
  }
};

void expectMatrixNear(Matrix3 const& got, Matrix3 const& want, double tolerance) {
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "entry " << i;
}

TEST_F(AcesReader, Rec709InputAndDisplayGiveTheFittedMatricesThemselves) {
  AcesOutputParams const p = read(1, 0);
  expectMatrixNear(p.inputMatrix, kAcesFitInput, 1e-12);
  expectMatrixNear(p.outputMatrix, kAcesFitOutput, 1e-12);
  EXPECT_EQ(p.encoding, 0u);
  EXPECT_TRUE(p.clampOutput);
}

// ACEScg to linear Rec.709 with the Bradford step from the ACES white (D60) to
// D65, as published with the ACES documentation (rounded to five places).
constexpr Matrix3 kAp1ToRec709Published = {1.70505, -0.62179, -0.08326, -0.13026, 1.14080,
                                           -0.01055, -0.02400, -0.12897, 1.15297};

Matrix3 product(Matrix3 const& a, Matrix3 const& b) {
  Matrix3 m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) m[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
    }
  }
  return m;
}

TEST_F(AcesReader, AcescgInputIncludesTheWhiteAdaptation) {
  AcesOutputParams const p = read(0, 0);
  expectMatrixNear(p.inputMatrix, product(kAcesFitInput, kAp1ToRec709Published), 2e-5);
  // With the adaptation ACEScg white becomes Rec.709 white, so each row of the
  // input matrix sums to the same as the fitted matrix's row.
  for (int r = 0; r < 3; ++r) {
    double const rowSum = p.inputMatrix[r * 3] + p.inputMatrix[r * 3 + 1] + p.inputMatrix[r * 3 + 2];
    double const fitRowSum = kAcesFitInput[r * 3] + kAcesFitInput[r * 3 + 1] + kAcesFitInput[r * 3 + 2];
    EXPECT_NEAR(rowSum, fitRowSum, 1e-9);
  }
}

TEST_F(AcesReader, UnknownChoicesFallBackToAcescgAndRec709) {
  AcesOutputParams const acescg = read(0, 0);
  for (long long inputSpace : {5LL, -1LL}) {
    SCOPED_TRACE(inputSpace);
    expectMatrixNear(read(inputSpace, 7).inputMatrix, acescg.inputMatrix, 0.0);
    expectMatrixNear(read(inputSpace, 7).outputMatrix, kAcesFitOutput, 1e-12);
  }
}

TEST_F(AcesReader, DisplaysConvertOutOfRec709) {
  // The output matrix of a wide display sends Rec.709 white to its white
  // (same D65) and pure Rec.709 red to less than full display red.
  for (long long display : {1LL, 2LL}) {
    SCOPED_TRACE(display);
    AcesOutputParams const p = read(1, display);
    Matrix3 const gout = product(p.outputMatrix, invert3x3(kAcesFitOutput));
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(gout[r * 3] + gout[r * 3 + 1] + gout[r * 3 + 2], 1.0, 1e-9);
    EXPECT_LT(gout[0], 1.0);
    EXPECT_GT(gout[0], 0.5);
  }
}

TEST_F(AcesReader, ExposureScalesTheInputMatrixUnclamped) {
  AcesOutputParams const base = read(0, 0, 0.0);
  for (double exposure : {1.0, -2.0, 20.0}) {
    SCOPED_TRACE(exposure);
    AcesOutputParams const p = read(0, 0, exposure);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(p.inputMatrix[i], base.inputMatrix[i] * std::exp2(exposure));
    expectMatrixNear(p.outputMatrix, base.outputMatrix, 0.0);
  }
}

TEST_F(AcesReader, EncodingAndClampAreKeptAsRead) {
  ctx.setParam("encoding", 3LL);
  ctx.setParam("clampOutput", false);
  AcesOutputParams const p = readAcesOutputParams(ctx);
  EXPECT_EQ(p.encoding, 3u);
  EXPECT_FALSE(p.clampOutput);
}

TEST(AcesReaderErrors, AValueOfAnotherKindThrows) {
  testing::NodeTestEnv env;
  runtime::NodeDescriptor d = acesDescriptor();
  d.params[0].kind = ParamKind::Float;
  d.params[0].defaultValue = 1.0;  // a number where an option index belongs
  testing::TestEvalContext numberSpace(env, d);
  EXPECT_THROW(readAcesOutputParams(numberSpace), std::bad_variant_access);

  runtime::NodeDescriptor missing = acesDescriptor();
  missing.params.pop_back();  // clampOutput unknown: reads as the number 0
  testing::TestEvalContext noClamp(env, missing);
  EXPECT_THROW(readAcesOutputParams(noClamp), std::bad_variant_access);
}

}  // namespace
}  // namespace velto::nodes::detail
