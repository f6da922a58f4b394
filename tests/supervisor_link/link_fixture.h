// In-process fixture for the supervisor link: a real core object whose
// supervisor socket is one end of a SOCK_SEQPACKET socket pair (the test
// keeps the other end and plays the daemon), whose log lines are captured,
// and whose plug-in table holds fake plug-ins with recording IOCTL entry
// points. Its I/O service runs on a thread of the fixture, exactly as the
// core's own I/O service thread would run it.
//
// Test thread: everything here, except that the core's log lines (the kit's
// RecordingCore keeps them) and the fake IOCTLs come from whatever thread the
// core calls them on (the I/O thread); both record under their own mutex.
#ifndef DVRCORE_TESTS_SUPERVISOR_LINK_LINK_FIXTURE_H
#define DVRCORE_TESTS_SUPERVISOR_LINK_LINK_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/dvrcore.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace dvrtest::supervisor_link {

using Access = DvrcoreTestAccess;
using std::chrono::milliseconds;

// Generous limit for anything that is expected to happen.
inline constexpr milliseconds kLimit{20000};

// One call of a fake plug-in's IOCTL: the records as received, the packet's
// bytes copied during the call, and what the plug-in answered.
struct IoctlCall {
  int plugin = 0;  // the fake plug-in's tag
  _IoctlParmsIn in{};
  _IoctlParmsOut out{};  // as the core built it, before the plug-in answered
  std::string bytes;     // in.data.length bytes at in.data.pointer
};

// What the fake IOCTLs record. A packet's aux word sets the answer: 0 is
// success; otherwise the result is the signed upper half and error the
// lower half (aux 0x00000005: result 0, error 5).
class IoctlLog {
 public:
  void Record(const IoctlCall& call);
  std::vector<IoctlCall> Calls() const;
  bool WaitForCalls(std::size_t count, milliseconds timeout = kLimit) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // paired with mutex_
  std::vector<IoctlCall> calls_;             // guarded by mutex_
};

// The one log of the process's fake IOCTLs (one fixture at a time).
IoctlLog& Ioctls();

// Records the call in Ioctls() and answers as the packet's aux word says.
int32_t AnswerIoctl(int tag, _IoctlParmsIn* in, _IoctlParmsOut* out);
// A fake plug-in's IOCTL entry point, one per tag.
template <int Tag>
int32_t FakeIoctl(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  return AnswerIoctl(Tag, in, out);
}

// A whole packet: header (length = 16 + payload) and payload.
std::string Packet(uint32_t target, uint32_t command, uint32_t aux, std::string_view payload = {});
// A header alone with any length word.
std::string Header(uint32_t length, uint32_t target, uint32_t command, uint32_t aux = 0);

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Before StartIoThread: a loaded fake plug-in with IOCTL FakeIoctl<tag>
  // (or none when tag is 0), appended to the plug-in table.
  void AddPlugin(uint64_t id, const std::string& fileName, int tag);
  // Posts the first read and runs the I/O service on the fixture's thread.
  // With keepAlive the service also runs without any outstanding read.
  void StartIoThread(bool startReading, bool keepAlive);
  // Stops the I/O service as the stop sequence does and joins its thread.
  void StopIoThread();
  // Waits until the I/O service thread has returned from run() by itself.
  bool WaitForIoThreadEnd(milliseconds timeout = kLimit);
  // Runs f on the I/O service thread and returns its result.
  template <typename F>
  auto OnIoThread(F f) -> decltype(f());
  // Waits until the receive buffer holds exactly fill bytes.
  bool WaitForFill(uint64_t fill);

  // One write of exactly these bytes on the daemon's end.
  void Write(std::string_view bytes);
  // Closes the daemon's end.
  void ClosePeer();

  std::unique_ptr<dvrtest::RecordingCore> core;
  int peer = -1;  // the daemon's end

 private:
  std::thread ioThread_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepAlive_;
  std::promise<void> ioEnded_;
  std::future<void> ioEndedFuture_;
};

template <typename F>
auto LinkFixture::OnIoThread(F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  boost::asio::post(Access::ioService(*core), [&task] { task(); });
  if (result.wait_for(kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the I/O service thread did not run the handler";
    std::abort();  // the handler refers to this frame; nothing sane is left to do
  }
  return result.get();
}

}  // namespace dvrtest::supervisor_link

#endif  // DVRCORE_TESTS_SUPERVISOR_LINK_LINK_FIXTURE_H
