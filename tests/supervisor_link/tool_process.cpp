/*
 * Runs a program as a child with its standard streams on pipes, and lets a test wait on what it
 * prints and how it ends. The reader thread appends each chunk to text_ under mutex_ and notifies
 * changed_, while the waits search that accumulated text from the test's thread. The exit status
 * takes a separate path: WaitForExit polls waitpid and keeps the result in exit_, since a child
 * can be reaped only once.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace dvrtest::supervisor_link {

ToolProcess::ToolProcess(std::vector<std::string> argv) {
  // A child that has gone must not kill the test through a write to its input.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // dup2 clears O_CLOEXEC on its copies, so the child keeps only descriptors 0 to 2. Otherwise it
  // would hold the write end of its own input and never see end of file there.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(126);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_[0] = out[0];
  output_[1] = err[0];
  reader_ = std::thread([this] { ReadOutput(); });
}

ToolProcess::~ToolProcess() {
  // Once exit_ is set the child has been reaped and its pid may belong to another process, so no
  // signal is sent.
  if (!exit_) {
    kill(pid_, SIGTERM);
    if (!WaitForExit(std::chrono::milliseconds(20000))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (input_ >= 0) close(input_);
  const char byte = 1;
  const ssize_t woken = write(wake_[1], &byte, 1);
  (void)woken;
  // The reader still polls and reads these descriptors, so they are closed only after the join.
  reader_.join();
  for (int fd : {output_[0], output_[1], wake_[0], wake_[1]}) close(fd);
}

bool ToolProcess::WriteInput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(input_, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void ToolProcess::ReadOutput() {
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    // poll skips a negative descriptor and reports no events for it, so a finished channel drops
    // out while the indexes stay fixed.
    pollfd fds[3] = {
        {open[0] ? output_[0] : -1, POLLIN, 0}, {open[1] ? output_[1] : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(output_[i], chunk, sizeof chunk);
      if (got <= 0) {
        if (got == 0 || errno != EINTR) open[i] = false;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        text_[i].append(chunk, static_cast<std::size_t>(got));
      }
      changed_.notify_all();
    }
  }
}

std::optional<std::string> ToolProcess::WaitFor(int channel, std::string_view text,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    // Each check rescans from the start, so a line that arrived before the call counts, and
    // repeating a call finds the same first match. With "a\nbc" collected, "b" is not found until
    // the second line gets its line feed.
    std::size_t start = 0;
    for (auto end = text_[channel].find('\n'); end != std::string::npos; end = text_[channel].find('\n', start)) {
      std::string line = text_[channel].substr(start, end - start);
      if (line.find(text) != std::string::npos) {
        found = std::move(line);
        return true;
      }
      start = end + 1;
    }
    return false;
  });
  return found;
}

std::optional<std::string> ToolProcess::WaitForLine(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitFor(0, text, timeout);
}

std::optional<std::string> ToolProcess::WaitForErrorLine(std::string_view text,
                                                         std::chrono::milliseconds timeout) const {
  return WaitFor(1, text, timeout);
}

std::optional<int> ToolProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_;
    }
    // Checked after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ToolProcess::Transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return "[stdout]\n" + text_[0] + "[stderr]\n" + text_[1];
}

}  // namespace dvrtest::supervisor_link
