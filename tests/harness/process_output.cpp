/*
 * Collects a child's two output channels under one mutex and lets test threads wait for a line or
 * for end of file. Append() and Close() change the state under the lock and notify after releasing
 * it; the waits test their condition again on each wakeup. The getters return copies, because the
 * buffers may grow as soon as the lock is released.
 */
#include "tests/harness/process_output.h"

#include "tests/harness/ansi.h"

namespace dvrtest {

std::vector<std::string> CompleteLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb" yields "a" and an empty line; "b" waits for its newline.
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void ProcessOutput::Append(Stream stream, std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_[static_cast<int>(stream)].append(bytes);
    transcript_.append(stream == Stream::kStdout ? "[out]" : "[err]").append(bytes);
  }
  changed_.notify_all();
}

void ProcessOutput::Close(Stream stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_[static_cast<int>(stream)] = true;
  }
  changed_.notify_all();
}

std::string ProcessOutput::Raw(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_[static_cast<int>(stream)];
}

bool ProcessOutput::Closed(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_[static_cast<int>(stream)];
}

std::string ProcessOutput::Transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

std::optional<std::string> ProcessOutput::WaitForLine(Stream stream,
                                                      const std::function<bool(const std::string&)>& match,
                                                      std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  // Output is only appended, so the indexes of complete lines stay valid between wakeups and match
  // sees each line at most once per call.
  std::size_t checked = 0;  // lines already found not to match
  std::optional<std::string> found;
  const auto scan = [&] {
    const std::vector<std::string> lines = CompleteLines(raw_[static_cast<int>(stream)]);
    for (; checked < lines.size(); ++checked) {
      // This runs with mutex_ held, so match must not call back into this object: the mutex is not
      // recursive.
      if (match(StripAnsi(lines[checked]))) {
        found = lines[checked];
        return true;
      }
    }
    // A closed channel ends the wait before the timeout, with found still empty.
    return closed_[static_cast<int>(stream)];  // nothing more will come
  };
  changed_.wait_until(lock, deadline, scan);
  return found;
}

bool ProcessOutput::WaitForClose(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return closed_[0] && closed_[1]; });
}

}  // namespace dvrtest
