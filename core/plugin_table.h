// PluginTable: the loaded plug-ins in plug-in order (the core's `loadedPlugins`).
//
// Threading model. The main thread is the only writer: it adds records while
// loading, reorders them for closing and clears the table after unloading.
// Other threads read the table at the same time: plug-in worker threads raise
// requests while later plug-ins are still loading, and the I/O service thread
// routes supervisor packets while the close pass reorders. So:
//   - every PLUGININFO is heap-allocated once and never moves; the table owns it
//     until Clear();
//   - the order is a vector of pointers that is never changed in place: each
//     change builds a new vector and publishes it whole (Snapshot), so a reader
//     holding Get() sees one consistent order and valid records;
//   - Clear() runs only at the end of the unload pass: after the I/O service
//     thread has been joined, every plug-in thread has been joined and, per
//     plug-in, no request thread is left inside its Read (and none may start).
// The main thread reads its own copy through Order() without any atomic traffic,
// and the broadcast loop reads Deliveries(): what delivery needs of each record
// (its entry points, ID and masks, read-only once the record is published),
// in the same order, packed in one array, so that a delivery to many plug-ins
// walks consecutive memory instead of one scattered record each.
// Those members are the main thread's role (dvr::kMainThread): each operation
// of the writer side asserts it, the readers' Get() touches none of them.
#ifndef DVRCORE_CORE_PLUGIN_TABLE_H
#define DVRCORE_CORE_PLUGIN_TABLE_H

#include <memory>
#include <vector>

#include "base/snapshot.h"
#include "base/thread_role.h"
#include "core/plugin_info.h"

namespace dvr {

class PluginTable {
 public:
  using Order_t = std::vector<PLUGININFO*>;

  // Main thread only. Takes ownership; places the record first or last.
  void Add(std::unique_ptr<PLUGININFO> plugin, bool atFront);
  // Main thread only. `order` must hold exactly the records of the table.
  void Reorder(Order_t order);
  // Main thread only. Destroys every record; their threads must have been joined.
  void Clear();
  // Main thread only: the current order, without taking a snapshot.
  const Order_t& Order() const {
    kMainThread.AssertOnRole();
    return ownerOrder_;
  }
  // What the broadcast loop reads of each record, in Order().
  struct Delivery {
    PluginWriteFn write;  // null when the plug-in takes no Write (no entry, or wantsWrite 0)
    PluginIoctlFn ioctl;
    uint64_t id;
    uint64_t subscriptions[EVENT_CLASS_BIT_COUNT];
    const PLUGININFO* plugin;
  };
  // Main thread only.
  const std::vector<Delivery>& Deliveries() const {
    kMainThread.AssertOnRole();
    return deliveries_;
  }
  bool Empty() const {
    kMainThread.AssertOnRole();
    return ownerOrder_.empty();
  }

  // Any thread: a consistent order whose records stay valid while loaded.
  std::shared_ptr<const Order_t> Get() const { return published_.Get(); }

 private:
  std::vector<std::unique_ptr<PLUGININFO>> owned_ GUARDED_BY(kMainThread);
  Order_t ownerOrder_ GUARDED_BY(kMainThread);
  std::vector<Delivery> deliveries_ GUARDED_BY(kMainThread);  // follows ownerOrder_
  Snapshot<Order_t> published_;                               // written by the main thread, read anywhere
};

}  // namespace dvr

#endif  // DVRCORE_CORE_PLUGIN_TABLE_H
