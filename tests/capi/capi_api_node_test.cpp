// The HTTP service node through the C API: a patch calls a local service on
// "Run", polls its job, downloads the result file, stores the answer and shows
// it again after the patch was loaded anew, without calling the service.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capi/context.h"
#include "capi/patch.h"
#include "capi/velto.h"
#include "nodes/api/api_request.h"
#include "tests/capi/capi_test_nodes.h"
#include "tests/nodes/api/api_test_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/node_test_support.h"

namespace velto::capi {
namespace {

using models::test::TestHttpServer;
using models::test::TestRequest;
using models::test::TestResponse;
using testing::hostImage;
using testing::link;
using testing::node;
using testing::patchDocument;

struct ContextDeleter {
  void operator()(velto_context* c) const { velto_context_destroy(c); }
};

std::string resultPng() {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  core::ImageBuffer const image = velto::testing::makeImage(env.pool, 4, 3, 3, [](int, int, int) { return 0.25f; });
  std::vector<std::uint8_t> const png = nodes::detail::encodeApiPng(ctx, image, 0, false);
  return std::string(png.begin(), png.end());
}

TEST(CapiApiNodeTest, RunPollDownloadStoreAndShowAgain) {
  velto::testing::ApiTestScope scope;
  std::string const png = resultPng();
  TestHttpServer server([&png](TestRequest const& request) {
    TestResponse r;
    if (request.target == "/submit") {
      r.body = R"({"id":"j9"})";
    } else if (request.target == "/status/j9") {
      r.body = R"({"status":"succeeded","result":{"img":"out 1.png"}})";
    } else if (request.target == "/files?name=out%201.png") {
      r.body = png;
      r.headers = {{"Content-Type", "image/png"}};
    } else {
      r.status = 404;
    }
    return r;
  });
  auto text = [](std::string const& key, std::string const& value) {
    return "\"" + key + "\":{\"t\":\"string\",\"v\":\"" + value + "\"}";
  };
  std::string const apiParams = text("url", server.url("/submit")) + R"(,"mode":{"t":"int","v":1},)" +
                                text("pollUrl", server.url("/status/{{job}}")) +
                                R"(,"pollInterval":{"t":"float","v":0.05},)" +
                                text("downloadUrl", server.url("/files?name={{value}}")) + "," +
                                text("resultRoot", "result") + "," + text("inputs", "") + "," +
                                text("outputs", "img:image") + "," + text("body", "{}");
  std::string const document = patchDocument(node(1, "velto.io.fileinput") + "," + node(2, "velto.io.api", apiParams) +
                                                 "," + node(3, "velto.filter.invert"),
                                             link(2, 3, 3, 0));
  velto_context_options options{2};
  std::unique_ptr<velto_context, ContextDeleter> ctx(velto_context_create(&options));
  std::vector<std::uint8_t> pixels(3, 0);
  auto processOnce = [&](velto_patch* patch) {
    velto_image in = hostImage(pixels, 1, 1, 3, 8);
    in.target_node_id = patch->fileNodeIds.at(3);
    velto_image out{};
    velto_error* err = nullptr;
    int const code = velto_patch_process(patch, &in, &out, &err);
    EXPECT_EQ(code, 0) << (err != nullptr ? err->message : "");
    velto_error_free(err);
    std::pair<int, int> const size{out.width, out.height};
    std::free(out.data);
    return size;
  };

  velto_error* loadError = nullptr;
  std::unique_ptr<velto_patch> patch(velto_patch_load(ctx.get(), document.data(), document.size(), nullptr, &loadError));
  ASSERT_NE(patch, nullptr) << loadError->message;
  EXPECT_EQ(processOnce(patch.get()), (std::pair<int, int>{1, 1}));  // not run yet
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(velto_patch_set_param(patch.get(), patch.get()->fileNodeIds.at(2), "run", "1", nullptr), 0);
  EXPECT_EQ(processOnce(patch.get()), (std::pair<int, int>{4, 3}));
  std::vector<TestRequest> const seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].target, "/status/j9");
  EXPECT_EQ(seen[2].target, "/files?name=out%201.png");

  // Loaded again (as after a restart): the stored answer, no call.
  patch.reset(velto_patch_load(ctx.get(), document.data(), document.size(), nullptr, nullptr));
  ASSERT_NE(patch, nullptr);
  ASSERT_EQ(velto_patch_set_param(patch.get(), patch.get()->fileNodeIds.at(2), "run", "1", nullptr), 0);
  EXPECT_EQ(processOnce(patch.get()), (std::pair<int, int>{4, 3}));
  EXPECT_EQ(server.requests().size(), 3u);
  patch.reset();
}

}  // namespace
}  // namespace velto::capi
