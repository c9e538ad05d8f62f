#pragma once

// The library context behind the C API's opaque velto_context: the engine's
// long-lived services, built once and shared by every patch loaded with it.

#include <cstdint>

#include "capi/velto.h"
#include "core/buffer_pool.h"
#include "core/type_registry.h"
#include "engine/job_system.h"
#include "engine/result_cache.h"
#include "runtime/node_registry.h"

struct velto_context {
  // Members are built in declaration order and torn down in reverse: the
  // workers stop first, then the caches leave the memory budget, then the
  // registries go.
  velto::core::TypeRegistry types;
  velto::core::BuiltinTypes builtins;
  velto::runtime::NodeRegistry nodes;
  velto::core::BufferPool pool;
  velto::engine::ResultCache cache;
  velto::engine::JobSystem jobs;

  // Fills the registries and attaches the pool and cache to the process-wide
  // memory budget. `threads` 0 picks the automatic worker count.
  explicit velto_context(std::uint32_t threads);
  ~velto_context();
  velto_context(velto_context const&) = delete;
  velto_context& operator=(velto_context const&) = delete;
};
