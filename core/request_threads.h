// Request bookkeeping: cancelled request handles, the running request threads
// and their pacing (the core's `requests`).
//
// A request (an event with source 0) starts one detached thread per matching
// plug-in that reads; the events such a thread raises carry the request handle,
// are accepted only from that thread while the handle is open, and are paced so
// that each thread has at most one payload in flight (`pending`): its next
// payload-carrying event waits until the previous payload has been freed.
//
// Any thread may call every operation here except where noted.
//
// Locks: requestMutex guards everything here except the insides of a
// RequestThreadState, which its own mutex guards; requestMutex is always taken
// before a state's mutex, and released before anyone waits on a state. No other
// lock of the core is held together with these.
//
// PLUG-IN MANAGER: in the unload pass call WaitForRequestThreads(plugin) for
// each plug-in before its Unload is called and its library is closed. It
// returns once none of the plug-in's request threads is inside its Read any
// more, and from then on no request thread is started for that plug-in, so no
// Read call can run into a closed library.
#ifndef DVRCORE_CORE_REQUEST_THREADS_H
#define DVRCORE_CORE_REQUEST_THREADS_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "base/mutex.h"

struct PLUGININFO;

namespace dvr {

// Per running request thread. Created and destroyed only by its own thread, so
// that thread may use it after releasing requestMutex.
struct RequestThreadState {
  Mutex mutex;
  CondVar condition;                                // paired with mutex; signalled when pending clears
  const void* pending GUARDED_BY(mutex) = nullptr;  // cleared by others under requestMutex too
};

struct RequestBookkeeping {
  Mutex requestMutex;  // taken before any RequestThreadState's mutex
  std::set<uint64_t> cancelledRequests GUARDED_BY(requestMutex);
  std::map<pthread_t, RequestThreadState*> requestThreads GUARDED_BY(requestMutex);

  // EVENT_CANCEL: the handle stays cancelled until a request with it arrives.
  void Cancel(uint64_t request) EXCLUDES(requestMutex);
  // A new request reopens its handle.
  void Reopen(uint64_t request) EXCLUDES(requestMutex);

  // Before a request thread for plugin is started. False: the plug-in is being
  // unloaded and gets no new request threads.
  bool BeginRequestThread(const PLUGININFO* plugin) EXCLUDES(requestMutex);
  // The thread announced by BeginRequestThread could not be started, or its
  // Read call has returned (the request thread itself, through Unregister).
  void EndRequestThread(const PLUGININFO* plugin) EXCLUDES(requestMutex);
  // Request thread only, right before its Read call: enters its own state.
  void Register(RequestThreadState* state) EXCLUDES(requestMutex);
  // Request thread only, right after its Read call: removes its state and
  // counts the thread as no longer inside the plug-in.
  void Unregister(const PLUGININFO* plugin) EXCLUDES(requestMutex);
  // Main thread, unload pass (see above). Blocks until the plug-in's running
  // request threads have returned from Read; a Read that never returns keeps
  // the plug-in loaded, as a reader thread that never returns does.
  // The first call also ends every pacing wait, now and later: the broadcast
  // loop is over by then, so a pending payload is freed only if its holders
  // happen to release it, and the event that waits for it would be refused
  // anyway because the core is stopping. Without this a request thread whose
  // earlier payload a plug-in never releases would keep its Read, and so the
  // unload pass, waiting for ever.
  void WaitForRequestThreads(const PLUGININFO* plugin) EXCLUDES(requestMutex);

  // For an event that carries request handle `request`, raised by the calling
  // thread with payload copy `copy` (or null). Null: refused (the handle is
  // cancelled, the caller is not a request thread, or the plug-ins are being
  // unloaded while it waits). Otherwise the caller's state; when copy is not
  // null this has waited until the thread's previous payload was freed and has
  // made copy its pending payload.
  RequestThreadState* EnterRequestEvent(uint64_t request, const void* copy) EXCLUDES(requestMutex);
  // Undoes EnterRequestEvent's pending mark for a copy that was not queued.
  static void WithdrawPending(RequestThreadState& state, const void* copy) EXCLUDES(state.mutex);

  // Frees a delivered payload whose last holder has let go, after clearing
  // every request thread's pending mark on it and waking that thread. The marks
  // are cleared while the buffer is still allocated: once it is freed its
  // address may come back from malloc as another thread's next payload, and
  // that thread's fresh mark must not be taken for the old one.
  void FreePayload(void* payload) EXCLUDES(requestMutex);

 private:
  struct PluginRequests {
    unsigned running = 0;  // request threads started and not yet back from Read
    bool closed = false;   // WaitForRequestThreads was called: start no more
  };
  std::map<const PLUGININFO*, PluginRequests> perPlugin_ GUARDED_BY(requestMutex);
  CondVar requestThreadEnded;  // paired with requestMutex
  // Set once by WaitForRequestThreads (under requestMutex); read by pacing
  // waits under their state's mutex, hence atomic.
  std::atomic<bool> unloading_{false};
};

}  // namespace dvr

#endif  // DVRCORE_CORE_REQUEST_THREADS_H
