#include "capi/context.h"

#include "capi/error_record.h"
#include "engine/lut_bake.h"
#include "engine/memory_attach.h"
#include "runtime/registration_lists.h"

velto_context::velto_context(std::uint32_t threads)
    : pool(velto::core::BufferPool::kDefaultCapBytes),
      cache(velto::engine::ResultCache::defaultCapacity()),
      jobs(threads) {
  // A throw from here on takes the members already built apart in reverse
  // order before it leaves the constructor.
  builtins = velto::core::registerBuiltinTypes(types);
  // A refused node type is simply missing; the context still works.
  (void)velto::nodes::registerBuiltinNodes(nodes, builtins);
  (void)velto::nodes::registerIoNodes(nodes, builtins);
  (void)velto::engine::attachCachesToMemoryBudget(pool, cache);
  // LUT-bake nodes evaluate through the baking code, which sits above the
  // evaluator; installing the same function again is harmless.
  velto::engine::installLutBakeNodeEvaluator();
  // Images of many fresh tiles have them zeroed on the workers.
  pool.setParallelLoop([this](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    velto::engine::runParallelFor(&jobs, nullptr, count, body);
  });
}

// The workers stop before the pool goes: it must not call on them any more.
velto_context::~velto_context() { pool.setParallelLoop(nullptr); }

extern "C" {

VELTO_API velto_context* velto_context_create(const velto_context_options* options) {
  return new velto_context(options != nullptr ? options->threads : 0);
}

VELTO_API void velto_context_destroy(velto_context* ctx) { delete ctx; }

}  // extern "C"
