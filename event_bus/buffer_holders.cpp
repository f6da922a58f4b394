#include "event_bus/buffer_holders.h"

#include <utility>

void BufferHolders::AddHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  holders_.emplace(address, holder);  // multimap keeps equal keys in insertion order
}

bool BufferHolders::RemoveHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto [first, last] = holders_.equal_range(address);
  bool removed = false;
  for (auto it = first; it != last;) {
    if (it->second == holder) {
      it = holders_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed && holders_.find(address) == holders_.end();
}

void BufferHolders::DrainInOrder(const std::function<void(const void*, uint64_t)>& visit) {
  std::multimap<const void*, uint64_t> remaining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remaining.swap(holders_);
  }
  for (const auto& [address, holder] : remaining) visit(address, holder);
}
