// The broadcast loop: the core's main loop on the main thread. It takes the
// queued records one at a time and hands each to every plug-in that is to
// receive it, through Write when its masks match and through IOCTL when the
// record is a configuration document, from the single payload copy made by the
// event entry. queueMutex is held only to test the stop flag, to wait and to
// take the queued records; no lock is held while a plug-in is called, so
// plug-ins may raise events from inside Write and IOCTL (they queue behind).
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/entry_records.h"
#include "core/dvrcore.h"
#include "core/entry_failure.h"
#include "core/full_state.h"
#include "event_bus/event_match.h"

namespace {

// _WriteParmsIn carries bytes 8..223 of the record right after its 16-byte head.
constexpr std::size_t kEventBodyOffset = offsetof(_EventParmsIn, length);
constexpr std::size_t kEventBodySize = sizeof(_EventParmsIn) - kEventBodyOffset;
static_assert(kEventBodyOffset == 8 && kEventBodySize == 216);
static_assert(offsetof(_WriteParmsIn, length) + kEventBodySize == sizeof(_WriteParmsIn));

// One Write call. The records are built afresh for every call, so nothing a
// plug-in scribbles into them reaches the next plug-in.
void CallWrite(dvr::BufferHolders& holders, const dvr::PluginTable::Delivery& plugin, const _EventParmsIn& record)
    REQUIRES(dvr::kMainThread) {
  // Every byte is written once: the head here, the rest from the record.
  _WriteParmsIn in;
  in.size = sizeof(_WriteParmsIn);
  in.version = 1;
  in.reserved = 0;
  in.readFlag = 0;
  memset(in.padding0, 0, sizeof in.padding0);
  memcpy(&in.length, reinterpret_cast<const unsigned char*>(&record) + kEventBodyOffset, kEventBodySize);
  _WriteParmsOut out{};
  out.size = sizeof(_WriteParmsOut);
  out.version = 1;

  holders.BeginCall(plugin.id);
  const int32_t result = plugin.write(&in, &out);
  if (result != 0 || out.error != 0)
    dvr::LogEntryFailure(0, plugin.plugin->fileName.c_str(), "write", result, out.error);
  // Never frees: the loop's own reference is still there.
  holders.EndCall(out.retained != 0);
}

// One IOCTL_UPDATE_CONFIG call offering a configuration document.
void CallUpdateConfig(dvr::BufferHolders& holders, const dvr::PluginTable::Delivery& plugin,
                      const _EventParmsIn& record) REQUIRES(dvr::kMainThread) {
  auto call = dvr::NewIoctlCall(IOCTL_UPDATE_CONFIG, record.data, static_cast<uint32_t>(record.length));

  holders.BeginCall(plugin.id);
  const int32_t result = plugin.ioctl(&call.in, &call.out);
  if (result != 0 || call.out.error != 0) {
    dvr::LogEntryFailure(0, plugin.plugin->fileName.c_str(), "update config", result, call.out.error);
  }
  holders.EndCall(call.out.status != 0);
}

}  // namespace

void dvrcore::BroadcastEvents() {
  dvr::kMainThread.AssertOnRole();
  // The records are taken a batch at a time: one lock hands over everything
  // queued, so the loop and the raisers meet on queueMutex once per batch
  // rather than once per record. Delivery is still one record at a time, in
  // queue order, and records raised meanwhile (from inside Write too) queue
  // behind the batch.
  dvr::EventQueue batch;  // main thread only
  dvr::MutexLock lock(queueMutex);
  while (true) {
    if (eventQueue.empty()) {
      // Every writer of stopRequested sets it under queueMutex and signals
      // afterwards, so a stop cannot slip in between this test and the wait.
      // Once stopped, the entry point queues nothing more: the queue drains.
      if (stopRequested.load()) return;
      queueCondition.Wait(queueMutex);
      continue;
    }
    batch.swap(eventQueue);
    lock.Unlock();
    for (; !batch.empty(); batch.pop_front()) DeliverEvent(batch.front());
    lock.Lock();
  }
}

void dvrcore::DeliverEvent(const _EventParmsIn& record) {
  const uint64_t key = dvr::DeliveryKey(record.eventType);
  const uint64_t eventClass = record.eventClass;
  void* const payload = record.data;

  // The loop's own reference keeps the payload alive for the whole delivery,
  // whatever the plug-ins release meanwhile.
  bufferHolders.BeginDelivery(payload);

  const bool configuration = (eventClass & EVENT_CLASS_CONFIG) != 0;
  if (configuration && payload != nullptr && record.length != 0 &&
      !dvr::IsPublishedFullState(static_cast<const char*>(payload), static_cast<std::size_t>(record.length))) {
    // The core's own settings update runs later on the I/O service thread, on
    // a text copy; the loop does not wait for it. A full state like the core's
    // own published documents would change nothing there.
    boost::asio::post(
        ioService, [this, text = std::string(static_cast<const char*>(payload),
                                             static_cast<std::size_t>(record.length))] { ApplySettingsUpdate(text); });
  }

  const dvr::RecordMatcher matcher(eventClass, key);
  for (const dvr::PluginTable::Delivery& plugin : loadedPlugins.Deliveries()) {
    if (configuration && plugin.id != record.source) {
      // Offered to every other plug-in, whatever its masks and flags say.
      if (plugin.ioctl != nullptr) CallUpdateConfig(bufferHolders, plugin, record);
    } else if (plugin.write != nullptr && matcher.Matches(plugin.subscriptions)) {
      CallWrite(bufferHolders, plugin, record);
    }
  }

  if (bufferHolders.EndDelivery()) requests.FreePayload(payload);
}
