// BufferHolders: who still holds which delivered payload (the core's `bufferHolders`).
//
// Every payload the broadcast loop delivers is one buffer shared by all its
// receivers. The loop holds a reference (CORE_SOURCE_ID) for the whole delivery
// and one per plug-in call; a plug-in that retains the buffer keeps its entry
// until it releases it. Whoever removes the last entry of an address frees the
// buffer, exactly once (RemoveHolder answers true to that caller only).
//
// Threads: the broadcast loop (main thread) adds and removes; releases come
// from any thread; the leak report drains it from the destructor. The table
// of entries is guarded by the table's own mutex for the whole of each
// operation, including the test for remaining entries; it is a leaf lock,
// never held while another lock is taken, and no payload is freed while it is
// held.
//
// The loop's own reference and the hold of the plug-in being called are kept
// beside the table, in atomics that only the main thread writes (BeginDelivery
// .. EndDelivery, BeginCall .. EndCall), so that a delivery that no plug-in
// retains takes no lock at all. They count as entries for every other
// operation: a release (under the mutex) sees them and may end the call's hold
// (a compare-and-swap on callState_, which EndCall then sees); an EndCall that
// keeps a retained hold moves it into the table under the mutex, so a release
// finds it in one place or the other. callState_ is the call's generation times
// four plus its phase (0: no call, 1: in the call, 2: given back during it): a
// release that read the address and holder of an older call cannot swap the
// state of a newer one.
//
// Representation: a hash multimap keyed by address, so that adding and
// removing a holder cost the same however many buffers plug-ins retain (one
// that retains every buffer would otherwise make each delivery scan them
// all). An address has few entries (the plug-ins that retained it). Removed entries keep their nodes for the next
// additions, so a steady delivery allocates nothing once the table has grown.
// Address order is needed only by the leak report, which sorts then; each
// entry carries its number of addition, which keeps the entries of one address
// in the order in which they were added.
#ifndef DVRCORE_CORE_BUFFER_HOLDERS_H
#define DVRCORE_CORE_BUFFER_HOLDERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_role.h"

namespace dvr {

class BufferHolders {
 public:
  // Enters (address, holder); does nothing for a null address.
  void AddHolder(const void* address, uint64_t holder) EXCLUDES(mutex_);
  // Removes every (address, holder) entry. True when this call removed at least
  // one entry and none is left for the address: the caller must free it.
  bool RemoveHolder(const void* address, uint64_t holder) EXCLUDES(mutex_);
  // Calls visit for each entry in ascending address order (equal addresses in
  // insertion order), then empties the table. Used once, by the leak report;
  // visit runs without the table's lock.
  void DrainInOrder(const std::function<void(const void*, uint64_t)>& visit) EXCLUDES(mutex_);
  // Number of entries, the loop's reference and a call's hold included (tests
  // and diagnostics).
  std::size_t Size() EXCLUDES(mutex_);
  // Entries that removals have looked at so far: only those of the address
  // removed (tests and diagnostics).
  uint64_t EntriesExamined() EXCLUDES(mutex_);

  // The broadcast loop, main thread only, one delivery at a time. The loop's
  // own reference to `address` (null: no payload, nothing is held).
  void BeginDelivery(const void* address) REQUIRES(kMainThread);
  // Ends it. True when no entry is left for the address: the caller must free it.
  bool EndDelivery() REQUIRES(kMainThread) EXCLUDES(mutex_);
  // Within a delivery: `holder` holds the buffer while it is being called.
  void BeginCall(uint64_t holder) REQUIRES(kMainThread) {
    if (delivering_.load(std::memory_order_relaxed) == nullptr) return;
    caller_.store(holder, std::memory_order_release);
    callState_.store((++callGeneration_ << 2) | kInCall, std::memory_order_release);
  }
  // Ends the call's hold; `retained`: the holder keeps it as an entry, unless
  // it gave the buffer back during the call.
  void EndCall(bool retained) REQUIRES(kMainThread) EXCLUDES(mutex_) {
    if (delivering_.load(std::memory_order_relaxed) == nullptr) return;
    if (retained) {
      KeepCalledHold();
      return;
    }
    // A release that wins the race ends a hold that ends here anyway.
    callState_.store((callGeneration_ << 2) | kNoCall, std::memory_order_release);
  }

 private:
  struct Holding {
    uint64_t holder;
    uint64_t added;  // number of the addition that made the entry
  };
  using Table = std::unordered_multimap<const void*, Holding>;
  // Enters (address, holder).
  void AddLocked(const void* address, uint64_t holder) REQUIRES(mutex_);
  // EndCall of a retained buffer: its hold becomes an entry of the table.
  void KeepCalledHold() REQUIRES(kMainThread) EXCLUDES(mutex_);

  // The phase in the low bits of callState_.
  static constexpr uint64_t kPhaseMask = 3;
  static constexpr uint64_t kNoCall = 0;
  static constexpr uint64_t kInCall = 1;
  static constexpr uint64_t kGivenBack = 2;
  // Spare nodes kept at most: enough for the entries of a burst of deliveries.
  static constexpr std::size_t kSpareNodes = 1024;

  Mutex mutex_;
  Table entries_ GUARDED_BY(mutex_);
  std::vector<Table::node_type> spare_ GUARDED_BY(mutex_);  // nodes of removed entries
  uint64_t additions_ GUARDED_BY(mutex_) = 0;
  uint64_t examined_ GUARDED_BY(mutex_) = 0;

  // Written by the main thread only; read by releases under mutex_.
  std::atomic<const void*> delivering_{nullptr};  // the loop's reference, null: none
  std::atomic<uint64_t> caller_{0};               // the holder being called
  std::atomic<uint64_t> callState_{0};            // generation * 4 + phase, see above
  uint64_t callGeneration_ GUARDED_BY(kMainThread) = 0;
  // An EndCall of this delivery kept an entry.
  bool retainedInDelivery_ GUARDED_BY(kMainThread) = false;
};

}  // namespace dvr

#endif  // DVRCORE_CORE_BUFFER_HOLDERS_H
