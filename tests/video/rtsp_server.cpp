#include "tests/video/rtsp_server.h"

#include <signal.h>

#include <stdexcept>

#include "tests/harness/wait.h"

namespace dvrtest {

namespace {

// The rest of the first stdout line that begins with word, e.g. "PORT ".
std::optional<std::string> After(const dvrtest::supervisor_link::ToolProcess& process, const std::string& word,
                                 std::chrono::milliseconds timeout) {
  const std::optional<std::string> line = process.WaitForLine(word, timeout);
  if (!line || line->rfind(word, 0) != 0) return std::nullopt;
  return line->substr(word.size());
}

}  // namespace

RtspServer::RtspServer(const RtspStream& stream)
    : process_({"/usr/bin/python3", DVRCORE_RTSP_SERVER_SCRIPT, "--codec", stream.codec, "--frames",
                std::to_string(stream.frames), "--port", std::to_string(stream.port)}) {
  const std::optional<std::string> port = After(process_, "PORT ", kWaitLimit);
  if (!port) throw std::runtime_error("the RTSP server did not start: " + Transcript());
  port_ = std::stoi(*port);
}

std::string RtspServer::Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

std::optional<int> RtspServer::WaitForEnd(std::chrono::milliseconds timeout) const {
  const std::optional<std::string> frames = After(process_, "END ", timeout);
  if (!frames) return std::nullopt;
  return std::stoi(*frames);
}

void RtspServer::Kill() {
  kill(process_.Pid(), SIGCONT);  // a frozen server too
  kill(process_.Pid(), SIGKILL);
  process_.WaitForExit(kWaitLimit);
}

void RtspServer::Freeze() { kill(process_.Pid(), SIGSTOP); }

void RtspServer::Thaw() { kill(process_.Pid(), SIGCONT); }

}  // namespace dvrtest
