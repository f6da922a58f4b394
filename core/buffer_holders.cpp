#include "core/buffer_holders.h"

#include <algorithm>
#include <utility>

namespace dvr {

void BufferHolders::AddHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return;
  MutexLock lock(mutex_);
  AddLocked(address, holder);
}

void BufferHolders::AddLocked(const void* address, uint64_t holder) {
  const Holding holding{holder, additions_++};
  if (spare_.empty()) {
    entries_.emplace(address, holding);
    return;
  }
  Table::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = address;
  node.mapped() = holding;
  entries_.insert(std::move(node));
}

bool BufferHolders::RemoveHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return false;
  MutexLock lock(mutex_);
  // The hold of the plug-in being called. Ending it never frees: the loop's
  // own reference is there for as long as any call of its delivery.
  const uint64_t state = callState_.load(std::memory_order_acquire);
  if ((state & kPhaseMask) == kInCall && delivering_.load(std::memory_order_acquire) == address &&
      caller_.load(std::memory_order_acquire) == holder) {
    uint64_t expected = state;
    callState_.compare_exchange_strong(expected, (state & ~kPhaseMask) | kGivenBack, std::memory_order_acq_rel);
  }
  // One pass over the address's entries: take out the matching ones and note
  // whether any other holder remains.
  bool removed = false;
  bool remaining = false;
  auto [it, end] = entries_.equal_range(address);
  while (it != end) {
    ++examined_;
    if (it->second.holder != holder) {
      remaining = true;
      ++it;
      continue;
    }
    removed = true;
    Table::node_type node = entries_.extract(it++);
    if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
  }
  // The table holds entries of the address being delivered only once an
  // EndCall has put one there, under this mutex, and EndDelivery then clears
  // delivering_ under it too: here the test is exact.
  return removed && !remaining && delivering_.load(std::memory_order_acquire) != address;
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
  MutexLock lock(mutex_);
  delivering_.store(nullptr, std::memory_order_release);
  const bool held = entries_.find(address) != entries_.end();
  examined_ += held ? 1 : 0;
  return !held;
}

void BufferHolders::KeepCalledHold() {
  const uint64_t idle = (callGeneration_ << 2) | kNoCall;
  MutexLock lock(mutex_);
  if ((callState_.exchange(idle, std::memory_order_acq_rel) & kPhaseMask) == kGivenBack) return;
  AddLocked(delivering_.load(std::memory_order_relaxed), caller_.load(std::memory_order_relaxed));
  retainedInDelivery_ = true;
}

void BufferHolders::DrainInOrder(const std::function<void(const void*, uint64_t)>& visit) {
  Table remaining;
  {
    MutexLock lock(mutex_);
    remaining.swap(entries_);
    spare_.clear();
  }
  struct Entry {
    const void* address;
    Holding holding;
  };
  std::vector<Entry> sorted;
  sorted.reserve(remaining.size());
  for (const auto& [address, holding] : remaining) sorted.push_back({address, holding});
  std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    if (a.address != b.address) return std::less<const void*>()(a.address, b.address);
    return a.holding.added < b.holding.added;
  });
  for (const Entry& entry : sorted) visit(entry.address, entry.holding.holder);
}

std::size_t BufferHolders::Size() {
  MutexLock lock(mutex_);
  const bool delivering = delivering_.load(std::memory_order_acquire) != nullptr;
  const bool inCall = (callState_.load(std::memory_order_acquire) & kPhaseMask) == kInCall;
  return entries_.size() + (delivering ? 1 : 0) + (delivering && inCall ? 1 : 0);
}

uint64_t BufferHolders::EntriesExamined() {
  MutexLock lock(mutex_);
  return examined_;
}

}  // namespace dvr
