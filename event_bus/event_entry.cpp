// The event entry: the one door into the event bus, called from any thread
// (also from inside plug-in entry points that the core is calling). It sorts
// each event by kind and settles it on the spot or queues a copy of it for the
// broadcast loop. No lock is held while a plug-in entry point runs, and every
// lock is held only for the one operation that needs it.
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/dvrcore.h"
#include "core/video_admission.h"
#include "event_bus/event_match.h"
#include "event_bus/request_start.h"

namespace {

// Deleter for a buffer that its raiser allocated with malloc.
struct FreeBuffer {
  void operator()(void* buffer) const { free(buffer); }
};

}  // namespace

int32_t dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  const uint64_t eventClass = in->eventClass;

  // A holder gives back a buffer it retained. The core's own ID names the
  // broadcast loop's reference, which only the loop gives back: a release in
  // that name removes nothing (otherwise the payload could be freed under the
  // plug-ins still to receive it, or never freed at all).
  if (eventClass == EVENT_RELEASE) {
    if (in->source != CORE_SOURCE_ID && bufferHolders.RemoveHolder(in->data, in->source)) {
      requests.FreePayload(in->data);
    }
    out->result = EVENT_RESULT_OK;
    return 0;
  }

  // A message for the supervisor: its buffer is ours from here on.
  if (eventClass == EVENT_TO_SUPERVISOR) {
    // A negative length describes no message: refused like a missing link.
    // So is a message that the send queue's bound has no room for.
    const auto length = static_cast<std::size_t>(static_cast<int64_t>(in->length));
    if (!ipcOpen.load() || in->length < 0 || !ChargeIpc(length)) {
      free(in->data);
      out->result = EVENT_RESULT_REFUSED;
      return 0;
    }
    // The posted handler owns the buffer until it runs and hands it to the
    // send queue. A handler that never runs (posted after the I/O service has
    // stopped, or still waiting when it stopped) is destroyed with the I/O
    // service, and the buffer is freed then.
    std::unique_ptr<void, FreeBuffer> message(in->data);
    boost::asio::post(ioService,
                      [this, message = std::move(message), length]() mutable { QueueIpc(message.release(), length); });
    out->result = EVENT_RESULT_OK;
    return 0;
  }

  if (in->source == 0) {
    if (eventClass == EVENT_CANCEL) {
      requests.Cancel(in->request);
      out->result = EVENT_RESULT_OK;
      return 0;
    }
    // A request. A negative length describes no payload: the request is refused
    // whole, its handle is left as it was and no thread is started.
    if (in->length < 0) {
      out->result = EVENT_RESULT_REFUSED;
      return 0;
    }
    requests.Reopen(in->request);
    dvr::StartRequestThreads(requests, *loadedPlugins.Get(), *in);
    out->result = EVENT_RESULT_OK;
    return 0;
  }

  AcceptEvent(*in, out);
  return 0;
}

void dvrcore::AcceptEvent(const _EventParmsIn& in, _EventParmsOut* out) {
  _EventParmsIn record = in;

  // The gate may print the text, drop the record or answer a level query;
  // in all those cases result stays as the gate left it.
  if ((record.eventClass & EVENT_CLASS_LOG) != 0 && !LogGate(record, out)) return;
  if (stopRequested.load()) {
    out->result = EVENT_RESULT_REFUSED;
    return;
  }
  // A negative length describes no payload: refused before admission counts it
  // and before anything is copied or queued.
  if (record.length < 0) {
    out->result = EVENT_RESULT_REFUSED;
    return;
  }

  const bool video = dvr::IsVideoRecord(record.eventClass, record.eventType);
  if (video) {
    const int32_t admission = streamAdmissions.Admit(record.source, EventStreamStart(&record) == 1, throttled);
    if (admission != EVENT_RESULT_OK) {
      out->result = admission;
      return;
    }
  }

  // The one copy of the payload that every receiver shares.
  void* copy = nullptr;
  if (record.data != nullptr && record.length != 0) {
    copy = malloc(static_cast<size_t>(record.length));
    if (copy == nullptr) {
      if (video) streamAdmissions.Withdraw(record.source);
      out->result = EVENT_RESULT_NO_MEMORY;
      return;
    }
    memcpy(copy, record.data, static_cast<size_t>(record.length));
    record.data = copy;
  } else {
    record.data = nullptr;
    record.length = 0;
  }

  // Events of a request: only from its own request thread while the handle is
  // open, and at most one payload of that thread in flight.
  dvr::RequestThreadState* state = nullptr;
  if (record.request != 0) {
    state = requests.EnterRequestEvent(record.request, copy);
    if (state == nullptr) {
      free(copy);
      out->result = EVENT_RESULT_REFUSED;
      return;
    }
  }

  // stopRequested is looked at again under queueMutex, under which it is set:
  // a record that passed the check above while the broadcast loop was seeing
  // the stop and an empty queue would otherwise be queued after the loop has
  // returned, never delivered and never freed.
  bool queued = false;
  {
    dvr::MutexLock lock(queueMutex);
    if (!stopRequested.load()) {
      eventQueue.push_back(record);
      queued = true;
    }
  }
  if (!queued) {
    if (state != nullptr && copy != nullptr) dvr::RequestBookkeeping::WithdrawPending(*state, copy);
    free(copy);
    out->result = EVENT_RESULT_REFUSED;
    return;
  }
  queueCondition.NotifyOne();
  out->result = EVENT_RESULT_OK;
}
