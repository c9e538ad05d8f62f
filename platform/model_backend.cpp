#include "platform/model_backend.h"

#include <mutex>

namespace velto::platform {

std::size_t elementSize(ElementType type) noexcept {
  switch (type) {
    case ElementType::Float16:
      return 2;
    case ElementType::Float32:
    case ElementType::Int32:
      return 4;
    case ElementType::Float64:
      return 8;
  }
  return 0;
}

LoadedModel::~LoadedModel() = default;
ModelBackend::~ModelBackend() = default;

ModelAnswer<std::string> ModelBackend::compile(const std::string&) {
  return ModelAnswer<std::string>::failure(std::string(kModelServiceUnavailable));
}

ModelAnswer<std::shared_ptr<LoadedModel>> ModelBackend::load(const std::string&, ModelComputeUnits) {
  return ModelAnswer<std::shared_ptr<LoadedModel>>::failure(std::string(kModelServiceUnavailable));
}

std::chrono::steady_clock::time_point ModelBackend::now() { return std::chrono::steady_clock::now(); }

namespace {

struct BackendSetting {
  std::mutex mutex;
  std::shared_ptr<ModelBackend> current;
};

BackendSetting& setting() {
  static BackendSetting instance;
  return instance;
}

std::shared_ptr<ModelBackend> defaultBackend() {
  static const std::shared_ptr<ModelBackend> backend = std::make_shared<ModelBackend>();
  return backend;
}

}  // namespace

std::shared_ptr<ModelBackend> modelBackend() {
  BackendSetting& s = setting();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.current ? s.current : defaultBackend();
}

void setModelBackend(std::shared_ptr<ModelBackend> backend) {
  BackendSetting& s = setting();
  std::shared_ptr<ModelBackend> previous;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    previous.swap(s.current);
    s.current = std::move(backend);
  }
}

}  // namespace velto::platform
