#include "engine/node_eval_context.h"

#include <gtest/gtest.h>

#include "core/image_buffer.h"
#include "tests/engine/toy_nodes.h"

namespace velto::engine {
namespace {

TEST(NodeEvalContextTest, OutOfRangeAndUnknownAnswers) {
  testing::NodeTestEnv env;
  runtime::ParamSpec count;
  count.key = "count";
  count.kind = runtime::ParamKind::Int;
  count.defaultValue = 3LL;
  const runtime::NodeDescriptor d = testing::toyDescriptor(env, "test.ctx", {"a", "b"}, {"out"}, {count});
  std::vector<core::Value> inputs(2);
  const std::vector<runtime::ParamValue> params{runtime::ParamValue(4LL)};
  std::vector<core::Value> outputs(1);
  std::vector<bool> written(1, false);
  const std::vector<std::uint64_t> sources{7, 0};

  NodeEvalContext ctx;
  ctx.inputs = &inputs;
  ctx.descriptor = &d;
  ctx.params = &params;
  ctx.outputs = &outputs;
  ctx.written = &written;
  ctx.inputSources = &sources;

  EXPECT_EQ(std::get<long long>(ctx.param("count")), 4);
  const runtime::ParamValue unknown = ctx.param("missing");
  ASSERT_TRUE(std::holds_alternative<double>(unknown));
  EXPECT_EQ(std::get<double>(unknown), 0.0);

  core::Value v = core::makeValue(env.builtin.scalar, 1.0);
  ctx.setOutput(-1, std::move(v));
  ctx.setOutput(1, std::move(v));
  EXPECT_FALSE(written[0]);
  EXPECT_TRUE(v.holder);  // left untouched
  ctx.setOutput(0, std::move(v));
  EXPECT_TRUE(written[0]);

  EXPECT_EQ(ctx.inputSourceNodeId(0), 7u);
  EXPECT_EQ(ctx.inputSourceNodeId(1), 0u);
  EXPECT_EQ(ctx.inputSourceNodeId(-1), 0u);
  EXPECT_EQ(ctx.inputSourceNodeId(2), 0u);

  // Nothing to take out of range, from an empty input or from a scalar.
  inputs[1] = core::makeValue(env.builtin.scalar, 2.0);
  core::ImageBuffer taken;
  for (const int index : {-1, 0, 1, 2}) EXPECT_FALSE(ctx.takeInputImage(index, taken)) << index;
  EXPECT_TRUE(inputs[1].holder);

  ctx.setError("first");
  std::string second = "second";
  ctx.setError(std::move(second));
  EXPECT_EQ(ctx.error, "first");
  EXPECT_FALSE(ctx.isCancelled());
  EXPECT_EQ(ctx.gpuBackend(), nullptr);
}

}  // namespace
}  // namespace velto::engine
