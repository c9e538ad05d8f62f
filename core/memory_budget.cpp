#include "core/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/environment.h"
#include "core/text_format.h"
#include "platform/system_memory.h"

namespace velto::core {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;

constexpr int kRanks[MemoryBudget::kCategoryCount] = {2, 0, 1, 3, 0};

bool inCategoryRange(int category) noexcept {
  return category >= 0 && category < MemoryBudget::kCategoryCount;
}

// Categories whose holders give memory back only under pressure.
bool askedOnlyUnderPressure(int category) noexcept {
  return category == 1 || category == 2 || category == 4;
}

}  // namespace

int MemoryBudget::rankOf(int category) noexcept {
  return inCategoryRange(category) ? kRanks[category] : 3;
}

// ---- Client -----------------------------------------------------------------

MemoryBudget::Client::Client(MemoryBudget* budget, std::shared_ptr<ClientState> state) noexcept
    : budget_(budget), state_(std::move(state)) {}

MemoryBudget::Client::~Client() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->enabled = false;
    state_->reclaim = nullptr;
  }
  const std::uint64_t old = state_->usage.exchange(0, std::memory_order_relaxed);
  if (budget_) budget_->addUsage(state_->category, 0 - old);
}

void MemoryBudget::Client::updateUsage(std::uint64_t bytes) noexcept {
  const std::uint64_t old = state_->usage.exchange(bytes, std::memory_order_relaxed);
  if (budget_) budget_->addUsage(state_->category, bytes - old);
}

std::uint64_t MemoryBudget::Client::usage() const noexcept {
  return state_->usage.load(std::memory_order_relaxed);
}

int MemoryBudget::Client::category() const noexcept { return state_->category; }

// ---- MemoryBudget -----------------------------------------------------------

MemoryBudget::MemoryBudget(std::uint64_t limitBytes) : limitBytes_(limitBytes) {}

MemoryBudget::~MemoryBudget() {
  // The source's thread calls into this budget: stop it before anything goes.
  pressureSource_.reset();
}

std::unique_ptr<MemoryBudget> MemoryBudget::createFromEnvironment() {
  const auto limit = memoryLimitFromEnvironment();
  if (!limit) return nullptr;
  auto budget = std::make_unique<MemoryBudget>(*limit);
  budget->startPressureSource();
  return budget;
}

void MemoryBudget::startPressureSource(platform::MemoryPressureOptions options) {
  pressureSource_.reset();
  pressureSource_ = std::make_unique<platform::MemoryPressureSource>(
      [this](unsigned levelBits) { handleMemoryPressure(levelBits); }, std::move(options));
}

std::uint64_t MemoryBudget::categoryBytes(int category) const noexcept {
  if (!inCategoryRange(category)) return 0;
  return categoryBytes_[static_cast<std::size_t>(category)].load(std::memory_order_relaxed);
}

std::uint64_t MemoryBudget::totalBytes() const noexcept {
  std::uint64_t total = 0;
  for (auto const& bytes : categoryBytes_) total += bytes.load(std::memory_order_relaxed);
  return total;
}

void MemoryBudget::addUsage(int category, std::uint64_t delta) noexcept {
  // Only the five categories have counters; a holder registered under any
  // other number is asked to reclaim but not counted.
  if (inCategoryRange(category)) {
    categoryBytes_[static_cast<std::size_t>(category)].fetch_add(delta,
                                                                 std::memory_order_relaxed);
  }
  const std::uint64_t total = totalBytes();
  std::uint64_t peak = peakBytes_.load(std::memory_order_relaxed);
  while (peak < total &&
         !peakBytes_.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
  }
}

std::unique_ptr<MemoryBudget::Client> MemoryBudget::registerClient(
    int category, std::function<std::size_t(std::size_t)> reclaim) {
  auto state = std::make_shared<ClientState>();
  state->category = category;
  state->reclaim = std::move(reclaim);
  {
    std::lock_guard lock(clientsMutex_);
    std::erase_if(clients_, [](std::weak_ptr<ClientState> const& c) { return c.expired(); });
    clients_.push_back(state);
  }
  return std::make_unique<Client>(this, std::move(state));
}

std::uint64_t MemoryBudget::reclaim(std::uint64_t bytes, int rankLimit, bool pressure) {
  if (bytes == 0) return 0;
  std::vector<std::shared_ptr<ClientState>> live;
  {
    std::lock_guard lock(clientsMutex_);
    live.reserve(clients_.size());
    for (auto const& weak : clients_) {
      if (auto state = weak.lock()) live.push_back(std::move(state));
    }
  }
  std::stable_sort(live.begin(), live.end(), [](auto const& a, auto const& b) {
    return rankOf(a->category) < rankOf(b->category);
  });

  std::uint64_t freed = 0;
  for (auto const& state : live) {
    if (rankOf(state->category) >= rankLimit) break;
    if (askedOnlyUnderPressure(state->category) && !pressure) continue;
    {
      std::lock_guard lock(state->mutex);
      if (state->enabled && state->reclaim) {
        const std::uint64_t want = bytes - freed;
        const std::size_t ask = static_cast<std::size_t>(
            std::min<std::uint64_t>(want, static_cast<std::uint64_t>(SIZE_MAX)));
        freed += state->reclaim(ask);
      }
    }
    if (freed >= bytes) break;
  }
  return freed;
}

void MemoryBudget::handleMemoryPressure(unsigned levelBits) {
  pressureEvents_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(reclaimMutex_);
  // The pool (and categories 1 and 2) give back everything they hold, then the
  // rank-0 holders are asked once more for what arrived meanwhile.
  reclaim(totalBytes(), 2, true);
  reclaim(totalBytes(), 1, true);
  const std::uint64_t target = (levelBits & platform::kMemoryPressureCritical) != 0
                                   ? limitBytes_ / 4
                                   : limitBytes_ / 2;
  const std::uint64_t total = totalBytes();
  if (total > target) reclaim(total - target, kAllRanks, true);
}

// ---- Limits from the environment ---------------------------------------------

std::uint64_t memoryLimitForPhysicalMemory(std::uint64_t physicalBytes) noexcept {
  if (physicalBytes == 0) return 4 * kGiB;
  return std::clamp<std::uint64_t>(physicalBytes / 4, kGiB, 32 * kGiB);
}

std::optional<std::uint64_t> memoryLimitFromMegabytesText(char const* text) noexcept {
  const std::optional<long long> megabytes = nodes::detail::parseLeadingInteger(text);
  if (!megabytes || *megabytes < 1) return std::nullopt;
  const auto magnitude = static_cast<unsigned long long>(*megabytes);
  // A count of MiB whose bytes do not fit in 64 bits saturates instead of
  // wrapping round to a tiny limit.
  if (magnitude > UINT64_MAX / kMiB) return (UINT64_MAX / kMiB) * kMiB;
  return static_cast<std::uint64_t>(magnitude) * kMiB;
}

std::optional<std::uint64_t> memoryLimitFromEnvironment() {
  if (!environmentSwitchOn("VELTO_MEMORY_BUDGET")) return std::nullopt;
  if (const auto fromMegabytes = memoryLimitFromMegabytesText(std::getenv("VELTO_MEMORY_MB"))) {
    return fromMegabytes;
  }
  return memoryLimitForPhysicalMemory(platform::physicalMemoryBytes());
}

std::uint64_t cacheCapacityFor(char const* megabytesText, std::uint64_t physicalBytes) noexcept {
  if (megabytesText != nullptr && *megabytesText != '\0') {
    const char* end = megabytesText + std::strlen(megabytesText);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(megabytesText, end, value, 10);
    if (ec == std::errc() && ptr == end && value > 0) {
      const std::uint64_t bytes = value * kMiB;  // wraps like the unsigned product it is
      return bytes == 0 ? kMiB : bytes;
    }
  }
  if (physicalBytes == 0) return 512 * kMiB;
  return std::clamp<std::uint64_t>(physicalBytes / 4, 256 * kMiB, 8192 * kMiB);
}

}  // namespace velto::core
