/*
 * Keeps a mutex-guarded multimap of which holders refer to which address. Removal moves nodes into
 * a spare list that later additions draw from, and tells when an address lost its last holder.
 * Draining takes the table out under the lock, then sorts and visits it unlocked.
 */
#include "event_bus/buffer_holders.h"

#include <algorithm>
#include <utility>

void BufferHolders::AddHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const Holding holding{holder, additions_++};
  if (spare_.empty()) {
    entries_.emplace(address, holding);
    return;
  }
  Table::node_type node = std::move(spare_.back());
  spare_.pop_back();
  // An extracted node's key is writable, so the node can serve another address.
  node.key() = address;
  node.mapped() = holding;
  entries_.insert(std::move(node));
}

bool BufferHolders::RemoveHolder(const void* address, uint64_t holder) {
  if (address == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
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
    // The post-increment steps past the node before extract invalidates iterators to it.
    Table::node_type node = entries_.extract(it++);
    if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
  }
  // With holders 1 and 2, removing 1 gives false, then removing 2 gives true; repeating either
  // gives false.
  return removed && !remaining;
}

void BufferHolders::DrainInOrder(const std::function<void(const void*, uint64_t)>& visit) {
  Table remaining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    // std::less orders even pointers into unrelated allocations, which plain < does not guarantee.
    if (a.address != b.address) return std::less<const void*>()(a.address, b.address);
    return a.holding.added < b.holding.added;
  });
  for (const Entry& entry : sorted) visit(entry.address, entry.holding.holder);
}

std::size_t BufferHolders::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

uint64_t BufferHolders::EntriesExamined() {
  std::lock_guard<std::mutex> lock(mutex_);
  return examined_;
}
