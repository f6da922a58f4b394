#include "plugin_manager/stop_waits.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "core/dvrcore.h"
#include "event_bus/log.h"
#include "plugin_manager/plugin_identity.h"

namespace {

constexpr auto kReportPeriod = std::chrono::seconds(5);

}  // namespace

void StopWaits::Begin(const PLUGININFO& plugin, const char* what) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_ = "plugin " + PluginIdentity(plugin) + " to " + what;
    ++waitNumber_;
    stopping_ = false;
  }
  changed_.notify_one();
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
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_.clear();
  }
  changed_.notify_one();
}

void StopWaits::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_.clear();
    stopping_ = true;
  }
  changed_.notify_one();
  if (watcher_.joinable()) watcher_.join();
}

void StopWaits::Watch() {
  pthread_setname_np(pthread_self(), "dvrcore-stop");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (awaited_.empty()) {
      changed_.wait(lock, [this] { return stopping_ || !awaited_.empty(); });
      continue;
    }
    // One wait: a line at every full period it lasts. The line is logged
    // without the mutex, so the main thread never waits for the log.
    const uint64_t number = waitNumber_;
    const auto started = std::chrono::steady_clock::now();
    for (int periods = 1;; ++periods) {
      if (changed_.wait_until(lock, started + periods * kReportPeriod,
                              [this, number] { return stopping_ || waitNumber_ != number || awaited_.empty(); })) {
        break;
      }
      const std::string awaited = awaited_;
      const long seconds = static_cast<long>(periods * kReportPeriod.count());
      lock.unlock();
      LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "stop still waiting after %ld seconds for %s", seconds,
                 awaited.c_str());
      lock.lock();
    }
  }
}
