// RtspServer: the test RTSP server (rtsp_server.py beside this file, run by
// the system python, which has GStreamer's bindings) as a child process on
// 127.0.0.1. The constructor starts it and waits, with a limit, for the line
// that names its port; its stdout and stderr are collected by a reader
// thread. Kill() stops it at once, as a camera that loses power; the
// destructor does so too and reaps it, and the server also ends by itself
// when its standard input (a pipe held here) closes, so it never outlives the
// test process.
//
// Failures to start it throw std::runtime_error. Test threads only.
#ifndef DVRCORE_TESTS_VIDEO_RTSP_SERVER_H
#define DVRCORE_TESTS_VIDEO_RTSP_SERVER_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/harness/process_output.h"

namespace dvrtest {

struct RtspStream {
  std::string codec = "h264";  // or "h265"
  int frames = -1;             // -1: until the server is stopped
  int port = 0;                // 0: the server picks one
  int framesPerSecond = 25;
  int keyEvery = 25;
};

class RtspServer {
 public:
  explicit RtspServer(const RtspStream& stream);
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;
  ~RtspServer();

  int Port() const { return port_; }
  std::string Url() const;  // rtsp://127.0.0.1:<port>/cam
  // Waits for a stdout line that starts with prefix; returns the rest of it.
  std::optional<std::string> WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout) const;
  // Waits for the END line: the number of frames the stream sent.
  std::optional<int> WaitForEnd(std::chrono::milliseconds timeout) const;
  // SIGKILL, then reap: the server is gone when this returns.
  void Kill();
  std::string Transcript() const { return output_.Transcript(); }

 private:
  void ReadOutput(int out, int err);  // reader thread

  pid_t pid_ = -1;
  int stdinWrite_ = -1;
  int port_ = 0;
  ProcessOutput output_;
  std::thread reader_;
};

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_VIDEO_RTSP_SERVER_H
