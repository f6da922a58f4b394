#include "tests/video/rtsp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "tests/harness/wait.h"

namespace dvrtest {

namespace {

constexpr const char* kPython = "/usr/bin/python3";  // the one with GStreamer's bindings

}  // namespace

RtspServer::RtspServer(const RtspStream& stream) {
  const std::vector<std::string> argv = {kPython,
                                         DVRCORE_RTSP_SERVER_SCRIPT,
                                         "--codec",
                                         stream.codec,
                                         "--frames",
                                         std::to_string(stream.frames),
                                         "--port",
                                         std::to_string(stream.port),
                                         "--fps",
                                         std::to_string(stream.framesPerSecond),
                                         "--key-every",
                                         std::to_string(stream.keyEvery)};
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {  // only async-signal-safe calls until exec
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdinWrite_ = in[1];
  reader_ = std::thread(&RtspServer::ReadOutput, this, out[0], err[0]);

  const std::optional<std::string> port = WaitForLine("PORT ", kWaitLimit);
  if (!port) {
    Kill();
    throw std::runtime_error("the RTSP server did not start: " + Transcript());
  }
  port_ = std::stoi(*port);
}

RtspServer::~RtspServer() {
  Kill();
  if (reader_.joinable()) reader_.join();
  if (stdinWrite_ >= 0) close(stdinWrite_);
}

std::string RtspServer::Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

std::optional<std::string> RtspServer::WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout) const {
  const std::optional<std::string> line = output_.WaitForLine(
      Stream::kStdout, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
  if (!line) return std::nullopt;
  return line->substr(prefix.size());
}

std::optional<int> RtspServer::WaitForEnd(std::chrono::milliseconds timeout) const {
  const std::optional<std::string> frames = WaitForLine("END ", timeout);
  if (!frames) return std::nullopt;
  return std::stoi(*frames);
}

void RtspServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void RtspServer::ReadOutput(int out, int err) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  const Stream streams[2] = {Stream::kStdout, Stream::kStderr};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        output_.Append(streams[i], std::string_view(chunk, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        output_.Close(streams[i]);
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
}

}  // namespace dvrtest
