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
// is taken, and nothing is freed while it is held.
//
// Representation: a flat vector of (address, holder) pairs in insertion order.
// The live entries are few (the record being delivered, the plug-in being
// called, whatever plug-ins retain), so a linear scan beats a tree, and once
// the vector has grown no operation allocates. Address order is needed only by
// the leak report, which sorts then (stably, keeping insertion order among
// entries of one address).
#ifndef DVRCORE_EVENT_BUS_BUFFER_HOLDERS_H
#define DVRCORE_EVENT_BUS_BUFFER_HOLDERS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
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

 private:
  struct Entry {
    const void* address;
    uint64_t holder;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_; insertion order
};

#endif  // DVRCORE_EVENT_BUS_BUFFER_HOLDERS_H
