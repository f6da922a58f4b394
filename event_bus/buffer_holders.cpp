#include "event_bus/buffer_holders.h"

#include <algorithm>

namespace {

// The phase in the low bits of callState_.
constexpr uint64_t kPhaseMask = 3;
constexpr uint64_t kNoCall = 0;
constexpr uint64_t kInCall = 1;
constexpr uint64_t kGivenBack = 2;

}  // namespace

void BufferHolders::AddHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({address, holder});
}

bool BufferHolders::RemoveHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The hold of the plug-in being called. Ending it never frees: the loop's
  // own reference is there for as long as any call of its delivery.
  const uint64_t state = callState_.load(std::memory_order_acquire);
  if ((state & kPhaseMask) == kInCall && delivering_.load(std::memory_order_acquire) == address &&
      caller_.load(std::memory_order_acquire) == holder) {
    uint64_t expected = state;
    callState_.compare_exchange_strong(expected, (state & ~kPhaseMask) | kGivenBack, std::memory_order_acq_rel);
  }
  // One pass: drop the matching pairs (keeping the order of the rest) and note
  // whether any other holder of the address remains.
  bool removed = false;
  bool remaining = false;
  auto kept = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->address == address) {
      if (it->holder == holder) {
        removed = true;
        continue;
      }
      remaining = true;
    }
    if (kept != it) *kept = *it;
    ++kept;
  }
  entries_.erase(kept, entries_.end());
  // The table holds entries of the address being delivered only once an
  // EndCall has put one there, under this mutex, and then EndDelivery clears
  // delivering_ under it too: here it is exact.
  return removed && !remaining && delivering_.load(std::memory_order_acquire) != address;
}

bool BufferHolders::HeldLocked(const void* address) const {
  return std::any_of(entries_.begin(), entries_.end(), [address](const Entry& e) { return e.address == address; });
}

void BufferHolders::BeginDelivery(const void* address) {
  delivering_.store(address, std::memory_order_release);
  retainedInDelivery_ = false;
}

bool BufferHolders::EndDelivery() {
  const void* address = delivering_.load(std::memory_order_relaxed);
  if (address == nullptr) return false;
  if (!retainedInDelivery_) {
    // Nobody kept an entry, so the table has none for the address.
    delivering_.store(nullptr, std::memory_order_release);
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  delivering_.store(nullptr, std::memory_order_release);
  return !HeldLocked(address);
}

void BufferHolders::BeginCall(uint64_t holder) {
  if (delivering_.load(std::memory_order_relaxed) == nullptr) return;
  caller_.store(holder, std::memory_order_release);
  callState_.store((++callGeneration_ << 2) | kInCall, std::memory_order_release);
}

void BufferHolders::EndCall(bool retained) {
  const void* address = delivering_.load(std::memory_order_relaxed);
  if (address == nullptr) return;
  const uint64_t idle = (callGeneration_ << 2) | kNoCall;
  if (!retained) {
    // A release that wins the race ends a hold that ends here anyway.
    callState_.store(idle, std::memory_order_release);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if ((callState_.exchange(idle, std::memory_order_acq_rel) & kPhaseMask) == kGivenBack) return;
  entries_.push_back({address, caller_.load(std::memory_order_relaxed)});
  retainedInDelivery_ = true;
}

void BufferHolders::DrainInOrder(const std::function<void(const void*, uint64_t)>& visit) {
  std::vector<Entry> remaining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remaining.swap(entries_);
  }
  std::stable_sort(remaining.begin(), remaining.end(),
                   [](const Entry& a, const Entry& b) { return std::less<const void*>()(a.address, b.address); });
  for (const Entry& entry : remaining) visit(entry.address, entry.holder);
}

std::size_t BufferHolders::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool delivering = delivering_.load(std::memory_order_acquire) != nullptr;
  const bool inCall = (callState_.load(std::memory_order_acquire) & kPhaseMask) == kInCall;
  return entries_.size() + (delivering ? 1 : 0) + (delivering && inCall ? 1 : 0);
}
