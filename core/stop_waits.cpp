#include "core/stop_waits.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "base/log.h"
#include "core/dvrcore.h"
#include "core/plugin_identity.h"

namespace dvr {

namespace {

constexpr auto kReportPeriod = std::chrono::seconds(5);

}  // namespace

void StopWaits::Begin(const PLUGININFO& plugin, const char* what) {
  kMainThread.AssertOnRole();
  {
    MutexLock lock(mutex_);
    awaited_ = "plugin " + PluginIdentity(plugin) + " to " + what;
    ++waitNumber_;
    stopping_ = false;
  }
  changed_.NotifyOne();
  if (watcher_.joinable()) return;
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error&) {
    // Without a thread to spare the stop goes on unwatched: the lines are a
    // diagnosis, not a part of the stop.
  }
}

void StopWaits::End() {
  {
    MutexLock lock(mutex_);
    awaited_.clear();
  }
  changed_.NotifyOne();
}

void StopWaits::Stop() {
  kMainThread.AssertOnRole();
  {
    MutexLock lock(mutex_);
    awaited_.clear();
    stopping_ = true;
  }
  changed_.NotifyOne();
  if (watcher_.joinable()) watcher_.join();
}

void StopWaits::Watch() {
  pthread_setname_np(pthread_self(), "dvrcore-stop");
  MutexLock lock(mutex_);
  while (!stopping_) {
    if (awaited_.empty()) {
      changed_.Wait(mutex_);
      continue;
    }
    // One wait: a line at every full period it lasts. The line is logged
    // without the mutex, so the main thread never waits for the log.
    const uint64_t number = waitNumber_;
    const auto started = std::chrono::steady_clock::now();
    for (int periods = 1;; ++periods) {
      const auto deadline = started + periods * kReportPeriod;
      while (!WaitOver(number) && changed_.WaitUntil(mutex_, deadline)) {
      }
      if (WaitOver(number)) break;
      const std::string awaited = awaited_;
      const long seconds = static_cast<long>(periods * kReportPeriod.count());
      lock.Unlock();
      LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "stop still waiting after %ld seconds for %s", seconds,
                 awaited.c_str());
      lock.Lock();
    }
  }
}

}  // namespace dvr
