// BufferHolders: who still holds which delivered payload (the core's `bufferHolders`).
//
// Every payload the broadcast loop delivers is one buffer shared by all its
// receivers. The loop holds a reference (CORE_SOURCE_ID) for the whole delivery
// and one per plug-in call; a plug-in that retains the buffer keeps its entry
// until it releases it. Whoever removes the last entry of an address frees the
// buffer, exactly once (RemoveHolder answers true to that caller only).
//
// Threads: the broadcast loop (main thread) adds and removes; releases come
// from any thread; the leak report drains it from the destructor. Every
// operation holds the table's own mutex for its whole duration, including the
// test for remaining entries; it is a leaf lock, never held while another lock
// is taken, and no payload is freed while it is held.
//
// Representation: a hash multimap keyed by address, so that adding and
// removing a holder cost the same however many buffers plug-ins retain (one
// that retains every buffer would otherwise make each delivery scan them
// all). An address has few entries (the loop's, the plug-in being called, the
// plug-ins that retained it). Removed entries keep their nodes for the next
// additions, so a steady delivery allocates nothing once the table has grown.
// Address order is needed only by the leak report, which sorts then; each
// entry carries its number of addition, which keeps the entries of one address
// in the order in which they were added.
#ifndef DVRCORE_EVENT_BUS_BUFFER_HOLDERS_H
#define DVRCORE_EVENT_BUS_BUFFER_HOLDERS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

class BufferHolders {
 public:
  // Enters (address, holder); does nothing for a null address.
  void AddHolder(const void* address, uint64_t holder);
  // Removes every (address, holder) entry. True when this call removed at least
  // one entry and none is left for the address: the caller must free it.
  bool RemoveHolder(const void* address, uint64_t holder);
  // Calls visit for each entry in ascending address order (equal addresses in
  // insertion order), then empties the table. Used once, by the leak report;
  // visit runs without the table's lock.
  void DrainInOrder(const std::function<void(const void*, uint64_t)>& visit);
  // Number of entries (tests and diagnostics).
  std::size_t Size();
  // Entries that removals have looked at so far: only those of the address
  // removed (tests and diagnostics).
  uint64_t EntriesExamined();

 private:
  struct Holding {
    uint64_t holder;
    uint64_t added;  // number of the addition that made the entry
  };
  using Table = std::unordered_multimap<const void*, Holding>;
  // Spare nodes kept at most: enough for the entries of a burst of deliveries.
  static constexpr std::size_t kSpareNodes = 1024;

  std::mutex mutex_;
  Table entries_;                        // guarded by mutex_
  std::vector<Table::node_type> spare_;  // guarded by mutex_: nodes of removed entries
  uint64_t additions_ = 0;               // guarded by mutex_
  uint64_t examined_ = 0;                // guarded by mutex_
};

#endif  // DVRCORE_EVENT_BUS_BUFFER_HOLDERS_H
