// What the C++ test plug-ins share, header only and on the public plug-in
// header and the standard library alone:
//
// CloseLatch: set once by the plug-in's Close (main thread) and waited on by
// its own threads (the worker in IOCTL, request threads), so that a thread
// that must run until Close ends promptly once Close has come.
//
// TraceFile: a file of trace lines in the working directory that a test
// reads back, opened by Load and closed by Unload (main thread). Any thread
// may add a line; each is written whole under the file's lock and flushed at
// once, so that a test sees it as soon as the plug-in has written it. Lines
// added while the file is not open are dropped.
#ifndef DVRCORE_TESTS_PLUGINS_PLUGIN_KIT_H
#define DVRCORE_TESTS_PLUGINS_PLUGIN_KIT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace dvrtest {

class CloseLatch {
 public:
  // Close: sets the latch and wakes every waiter.
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  // Waits until the latch is set, at most `limit`; true when it is set.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return closed_; });
  }

  // Waits until the latch is set: Close always comes.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;  // paired with mutex_; notified by Set
  bool closed_ = false;              // guarded by mutex_
};

class TraceFile {
 public:
  // Load: opens `name` in the working directory for appending.
  void Open(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::fopen(name, "a");
  }

  // Unload.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  // One line, printf-formatted; the newline is added.
  template <typename... Values>
  void Line(const char* format, Values... values) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    if constexpr (sizeof...(Values) == 0) {
      std::fputs(format, file_);
    } else {
      std::fprintf(file_, format, values...);
    }
    std::fputc('\n', file_);
    std::fflush(file_);
  }

  // One line: `prefix`, then the `length` bytes at `data` as they are.
  void Text(const char* prefix, const void* data, int32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    std::fputs(prefix, file_);
    if (data != nullptr && length > 0) std::fwrite(data, 1, static_cast<size_t>(length), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;  // guarded by mutex_
};

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_PLUGINS_PLUGIN_KIT_H
