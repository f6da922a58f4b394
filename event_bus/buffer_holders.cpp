#include "event_bus/buffer_holders.h"

#include <algorithm>

void BufferHolders::AddHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({address, holder});
}

bool BufferHolders::RemoveHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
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
  return removed && !remaining;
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
  return entries_.size();
}
