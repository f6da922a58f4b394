// Inspect(): the parent's side. Forks the child, reads its frames until the
// pipe closes or the time limit passes, and reaps it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "child.h"
#include "report.h"

namespace dvrtools::plugin_info {

namespace {

using Clock = std::chrono::steady_clock;

// The parent's view of the steps while frames come in. `current` is the
// step that the child has entered and not yet left.
struct StepClock {
  static constexpr size_t kNone = SIZE_MAX;
  size_t current = kNone;  // an index into report.steps
  Clock::time_point started;
  bool running() const { return current != kNone; }
};

void EndCurrentStep(Report& report, StepClock& clock, Clock::time_point now) {
  if (!clock.running()) return;
  report.steps[clock.current].took = std::chrono::duration_cast<std::chrono::milliseconds>(now - clock.started);
  clock.current = StepClock::kNone;
}

void TakeStepText(Report& report, const StepTextBody& body, std::string text) {
  switch (body.kind) {
    case StepTextKind::kSkipped: {
      Step step;
      step.outcome = Step::Outcome::kSkipped;
      step.phase = body.phase;
      step.detail = std::move(text);
      report.steps.push_back(std::move(step));
      break;
    }
    case StepTextKind::kOutcome:
      for (auto step = report.steps.rbegin(); step != report.steps.rend(); ++step) {
        if (step->phase == body.phase) {
          step->detail = std::move(text);
          break;
        }
      }
      break;
    case StepTextKind::kRetained:
      report.retainedAtUnload.push_back(std::move(text));
      break;
    case StepTextKind::kNote:
      report.childNotes.push_back(std::move(text));
      break;
  }
}

// A frame body of exactly sizeof(Body) bytes, copied into `into`; a body of
// another length leaves `into` as it is.
template <typename Body>
void TakeBody(std::optional<Body>& into, const char* body, uint32_t length) {
  if (length != sizeof(Body)) return;
  into.emplace();
  std::memcpy(&*into, body, sizeof(Body));
}

// Decodes the complete frames at the front of `buffer` into the report and
// removes them. A phase frame ends the step before it and starts a new one.
void TakeFrames(std::string& buffer, Report& report, StepClock& clock) {
  while (buffer.size() >= sizeof(FrameHead)) {
    FrameHead head;
    std::memcpy(&head, buffer.data(), sizeof head);
    if (buffer.size() < sizeof head + head.length) return;
    const char* body = buffer.data() + sizeof head;
    switch (head.kind) {
      case FrameKind::kPhase:
        if (head.length == sizeof(Phase)) {
          std::memcpy(&report.lastPhase, body, sizeof(Phase));
          const auto now = Clock::now();
          EndCurrentStep(report, clock, now);
          if (report.lastPhase != Phase::kDone) {
            Step step;
            step.phase = report.lastPhase;
            report.steps.push_back(step);
            clock.current = report.steps.size() - 1;
            clock.started = now;
          }
        }
        break;
      case FrameKind::kOpenError:
        report.openError = std::string(body, head.length);
        break;
      case FrameKind::kEntryPoints:
        TakeBody(report.entryPoints, body, head.length);
        break;
      case FrameKind::kLoaded:
        TakeBody(report.loaded, body, head.length);
        break;
      case FrameKind::kUnloaded:
        TakeBody(report.unloaded, body, head.length);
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
      case FrameKind::kStepText:
        if (head.length >= sizeof(StepTextBody)) {
          StepTextBody text;
          std::memcpy(&text, body, sizeof text);
          TakeStepText(report, text, std::string(body + sizeof text, head.length - sizeof text));
        }
        break;
    }
    buffer.erase(0, sizeof head + head.length);
  }
}

// After the child ended: the step it was in failed the way the child ended,
// and the lifecycle steps after it were never reached.
void EndSteps(Report& report, StepClock& clock) {
  const size_t failed = clock.current;
  EndCurrentStep(report, clock, Clock::now());
  if (failed == StepClock::kNone) return;
  Step& step = report.steps[failed];
  switch (report.end.kind) {
    case ChildEnd::Kind::kTimedOut:
      step.outcome = Step::Outcome::kHung;
      step.detail = "no return within the step's limit";
      break;
    case ChildEnd::Kind::kSignaled: {
      step.outcome = Step::Outcome::kCrashed;
      const char* description = strsignal(report.end.value);
      step.detail = "signal " + std::to_string(report.end.value) + " (" +
                    (description != nullptr ? description : "unknown") + ")";
      break;
    }
    default:
      step.outcome = Step::Outcome::kEnded;
      step.detail = "exit code " + std::to_string(report.end.value);
  }
  if (!report.lifecycle) return;
  const auto* order = std::find(std::begin(kLifecycleOrder), std::end(kLifecycleOrder), step.phase);
  for (const auto* next = order == std::end(kLifecycleOrder) ? order : order + 1; next != std::end(kLifecycleOrder);
       ++next) {
    Step later;
    later.outcome = Step::Outcome::kNotReached;
    later.phase = *next;
    report.steps.push_back(later);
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

Report Inspect(const std::string& path, std::chrono::milliseconds limit, bool lifecycle) {
  Report report;
  report.lifecycle = lifecycle;
  report.stepLimit = limit;
  report.missingSymbols = MangledEntryPoints(path);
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
    RunChild(path, fds[1], lifecycle);
  }
  close(fds[1]);

  std::string buffer;
  StepClock clock;
  // Every step has `limit` of its own; a phase frame starts the next one.
  auto deadline = Clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    // Rounded up: the wait never ends before the deadline, so a step given up
    // on has always had its whole limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check ends the loop
    char chunk[8192];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child and everything it started closed the pipe
    buffer.append(chunk, static_cast<size_t>(n));
    TakeFrames(buffer, report, clock);
    if (clock.running()) deadline = clock.started + limit;
    // Threads that the plug-in started may keep the pipe open after the child
    // has said it is done; the child exits right after, so stop reading here.
    if (report.lastPhase == Phase::kDone) break;
  }
  close(fds[0]);
  report.end = Reap(child, timedOut);
  EndSteps(report, clock);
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
    case Phase::kStartWorker:
      return "the worker thread (IOCTL code 1)";
    case Phase::kOpen:
      return "Open";
    case Phase::kStartReader:
      return "the reader thread (Read)";
    case Phase::kUpdateConfig:
      return "IOCTL code 2 (a configuration document)";
    case Phase::kWriteLog:
      return "Write (a log text)";
    case Phase::kWriteMemory:
      return "Write (the memory status document)";
    case Phase::kWriteVideo:
      return "Write (video records)";
    case Phase::kPacket:
      return "IOCTL code 4 (a supervisor packet)";
    case Phase::kClose:
      return "Close";
    case Phase::kJoinReader:
      return "joining the reader thread";
    case Phase::kJoinWorker:
      return "joining the worker thread";
  }
  return "?";
}

const char* StepOutcomeName(Step::Outcome outcome) {
  switch (outcome) {
    case Step::Outcome::kPassed:
      return "passed";
    case Step::Outcome::kSkipped:
      return "skipped";
    case Step::Outcome::kHung:
      return "hung";
    case Step::Outcome::kCrashed:
      return "crashed";
    case Step::Outcome::kEnded:
      return "ended the process";
    case Step::Outcome::kNotReached:
      return "not reached";
  }
  return "?";
}

}  // namespace dvrtools::plugin_info
