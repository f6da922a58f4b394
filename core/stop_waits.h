// StopWaits: while the stop sequence waits on a plug-in (its Close or Unload
// call, the join of its worker or reader thread, its request threads), a line
// at level 50 every 5 seconds names the plug-in and what is awaited, so that a
// stop that hangs points at its culprit. The waits themselves are unchanged.
//
// The main thread announces each wait (Begin) and its end (End). A watch
// thread of its own, started by the first Begin (named "dvrcore-stop"),
// sleeps in a timed wait on the condition and logs only while a wait lasts.
// Stop() ends and joins it; the core calls it before it goes away, because
// the watch thread logs through the core. Main thread only (the watch thread
// apart).
#ifndef DVRCORE_CORE_STOP_WAITS_H
#define DVRCORE_CORE_STOP_WAITS_H

#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_role.h"
#include "core/plugin_info.h"

namespace dvr {

class StopWaits {
 public:
  StopWaits() = default;
  StopWaits(const StopWaits&) = delete;
  StopWaits& operator=(const StopWaits&) = delete;
  ~StopWaits() { Stop(); }

  // The stop now waits for `plugin` to do `what` ("return from Close", "end
  // its worker thread", ...); ends the wait announced before, if any.
  void Begin(const PLUGININFO& plugin, const char* what) EXCLUDES(mutex_);
  // The wait announced last is over.
  void End() EXCLUDES(mutex_);
  // Ends the watch thread; Begin starts it again.
  void Stop() EXCLUDES(mutex_);

 private:
  void Watch() EXCLUDES(mutex_);  // the watch thread's body
  // The wait numbered `number` is over (or the watch thread is to end).
  bool WaitOver(uint64_t number) const REQUIRES(mutex_) {
    return stopping_ || waitNumber_ != number || awaited_.empty();
  }

  Mutex mutex_;
  CondVar changed_;  // paired with mutex_; signalled by Begin, End and Stop
  // "plugin <identity> to <what>", empty while nothing is awaited.
  std::string awaited_ GUARDED_BY(mutex_);
  uint64_t waitNumber_ GUARDED_BY(mutex_) = 0;  // counts the Begin calls
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread watcher_ GUARDED_BY(kMainThread);
};

}  // namespace dvr

#endif  // DVRCORE_CORE_STOP_WAITS_H
