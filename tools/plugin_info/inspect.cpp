// Inspect(): the parent's side. Forks the child, reads its frames until the
// pipe closes or the time limit passes, and reaps it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "child.h"
#include "report.h"

namespace plugin_info {

namespace {

using Clock = std::chrono::steady_clock;

// Decodes the complete frames at the front of `buffer` into the report and
// removes them.
void TakeFrames(std::string& buffer, Report& report) {
  while (buffer.size() >= sizeof(FrameHead)) {
    FrameHead head;
    std::memcpy(&head, buffer.data(), sizeof head);
    if (buffer.size() < sizeof head + head.length) return;
    const char* body = buffer.data() + sizeof head;
    switch (head.kind) {
      case FrameKind::kPhase:
        if (head.length == sizeof(Phase)) std::memcpy(&report.lastPhase, body, sizeof(Phase));
        break;
      case FrameKind::kOpenError:
        report.openError = std::string(body, head.length);
        break;
      case FrameKind::kEntryPoints:
        if (head.length == sizeof(EntryPointsBody)) {
          report.entryPoints.emplace();
          std::memcpy(&*report.entryPoints, body, sizeof(EntryPointsBody));
        }
        break;
      case FrameKind::kLoaded:
        if (head.length == sizeof(LoadedBody)) {
          report.loaded.emplace();
          std::memcpy(&*report.loaded, body, sizeof(LoadedBody));
        }
        break;
      case FrameKind::kUnloaded:
        if (head.length == sizeof(UnloadedBody)) {
          report.unloaded.emplace();
          std::memcpy(&*report.unloaded, body, sizeof(UnloadedBody));
        }
        break;
      case FrameKind::kEvent:
        if (head.length >= sizeof(EventBody)) {
          EventBody event;
          std::memcpy(&event, body, sizeof event);
          RaisedEvent raised{event.phase, event.answer, event.event,
                             std::string(body + sizeof event, head.length - sizeof event)};
          report.events.push_back(std::move(raised));
        }
        break;
    }
    buffer.erase(0, sizeof head + head.length);
  }
}

ChildEnd Reap(pid_t child, bool kill) {
  if (kill) ::kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return {ChildEnd::Kind::kNotStarted, 0};
  }
  if (kill) return {ChildEnd::Kind::kTimedOut, 0};
  if (WIFSIGNALED(status)) return {ChildEnd::Kind::kSignaled, WTERMSIG(status)};
  return {ChildEnd::Kind::kExited, WEXITSTATUS(status)};
}

}  // namespace

Report Inspect(const std::string& path, std::chrono::milliseconds limit) {
  Report report;
  report.path = path;
  report.fileName = path.substr(path.find_last_of('/') + 1);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    report.toolError = std::string("pipe: ") + std::strerror(errno);
    return report;
  }
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t child = fork();
  if (child < 0) {
    report.toolError = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return report;
  }
  if (child == 0) {
    close(fds[0]);
    // The plug-in's own output must not mix with the report on stdout.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    RunChild(path, fds[1]);
  }
  close(fds[1]);

  std::string buffer;
  const auto deadline = Clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check ends the loop
    char chunk[8192];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child and everything it started closed the pipe
    buffer.append(chunk, static_cast<size_t>(n));
    TakeFrames(buffer, report);
    // Threads that the plug-in started may keep the pipe open after the child
    // has said it is done; the child exits right after, so stop reading here.
    if (report.lastPhase == Phase::kDone) break;
  }
  close(fds[0]);
  report.end = Reap(child, timedOut);
  return report;
}

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kOpenLibrary:
      return "opening the library";
    case Phase::kLoad:
      return "Load";
    case Phase::kUnload:
      return "Unload";
    case Phase::kCloseLibrary:
      return "closing the library";
    case Phase::kDone:
      return "done";
  }
  return "?";
}

}  // namespace plugin_info
