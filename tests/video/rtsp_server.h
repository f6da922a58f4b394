// RtspServer: the test RTSP server (rtsp_server.py beside this file, run by
// the system python, which has GStreamer's bindings) as a child process on
// 127.0.0.1, through the supervisor tests' ToolProcess. The constructor
// starts it and waits, with a limit, for the line that names its port.
// Kill() stops it at once, as a camera that loses its power; otherwise it is
// stopped when the object goes, and the server also ends by itself when its
// standard input closes, so it never outlives the test process.
//
// Failures to start it throw std::runtime_error. One test thread per object.
#ifndef DVRCORE_TESTS_VIDEO_RTSP_SERVER_H
#define DVRCORE_TESTS_VIDEO_RTSP_SERVER_H

#include <chrono>
#include <optional>
#include <string>

#include "tests/supervisor_link/tool_process.h"

namespace dvrtest {

struct RtspStream {
  std::string codec = "h264";  // or "h265"
  int frames = -1;             // -1: until the server is stopped
  int port = 0;                // 0: the server picks one
};

class RtspServer {
 public:
  explicit RtspServer(const RtspStream& stream);

  int Port() const { return port_; }
  std::string Url() const;  // rtsp://127.0.0.1:<port>/cam
  // Waits for the END line: the number of frames the stream sent.
  std::optional<int> WaitForEnd(std::chrono::milliseconds timeout) const;
  // SIGKILL; the server is gone when this returns.
  void Kill();
  // SIGSTOP and SIGCONT: a camera that freezes with its connections open, and thaws.
  void Freeze();
  void Thaw();
  std::string Transcript() const { return process_.Transcript(); }

 private:
  dvrtest::supervisor_link::ToolProcess process_;
  int port_ = 0;
};

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_VIDEO_RTSP_SERVER_H
