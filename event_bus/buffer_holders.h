// BufferHolders: who still holds which delivered payload (the core's `bufferHolders`).
//
// Every payload the broadcast loop delivers is one buffer shared by all its
// receivers. The loop holds a reference (CORE_SOURCE_ID) for the whole delivery
// and one per plug-in call; a plug-in that retains the buffer keeps its entry
// until it releases it. Whoever removes the last entry of an address frees the
// buffer, exactly once.
//
// Threads: the broadcast loop (main thread) adds and removes; releases come
// from any thread. Every operation holds the table's own mutex for its whole
// duration; it is a leaf lock, never held while another lock is taken.
#ifndef DVRCORE_EVENT_BUS_BUFFER_HOLDERS_H
#define DVRCORE_EVENT_BUS_BUFFER_HOLDERS_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class BufferHolders {
 public:
  // Enters (address, holder); does nothing for a null address.
  void AddHolder(const void* address, uint64_t holder);
  // Removes every (address, holder) entry. True when this call removed at least
  // one entry and none is left for the address: the caller must free it.
  bool RemoveHolder(const void* address, uint64_t holder);
  // Calls visit for each entry in ascending address order (equal addresses in
  // insertion order), then empties the table. Used once, by the leak report.
  void DrainInOrder(const std::function<void(const void*, uint64_t)>& visit);

 private:
  std::mutex mutex_;
  std::multimap<const void*, uint64_t> holders_;  // guarded by mutex_
};

#endif  // DVRCORE_EVENT_BUS_BUFFER_HOLDERS_H
