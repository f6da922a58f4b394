// The event entry: what is queued and how, refusals, messages for the
// supervisor without a link, and video admission.
#include <cstdlib>
#include <cstring>

#include "tests/event_bus/bus_fixture.h"

namespace dvrtest::event_bus {
namespace {

constexpr uint64_t kSource = 0x50000;
constexpr uint64_t kOther = 0x60001;

class EntryTest : public BusTest {
 protected:
  std::vector<_EventParmsIn> Queued() {
    return Access::WithQueueLock(*core, [this] {
      std::vector<_EventParmsIn> records;
      const auto& queue = Access::eventQueue(*core);
      for (std::size_t i = 0; i < queue.size(); ++i) records.push_back(queue[i]);
      return records;
    });
  }
};

TEST_F(EntryTest, OrdinaryEventIsQueuedAsACopyWithItsOwnPayloadCopy) {
  char text[] = "original";
  _EventParmsIn record = Event(kSource, EVENT_CLASS_2, 0x77, text, sizeof text);
  record.params[5] = 0xFEED;
  ASSERT_EQ(Raise(record), 0);
  text[0] = 'X';  // the raiser keeps its buffer and may change it at once

  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].data, static_cast<void*>(text));
  EXPECT_EQ(std::memcmp(queued[0].data, "original", sizeof text), 0);
  _EventParmsIn expected = record;
  expected.data = queued[0].data;
  EXPECT_EQ(std::memcmp(&queued[0], &expected, sizeof expected), 0);
}

TEST_F(EntryTest, RecordsWithoutAPayloadAreQueuedWithNullDataAndLengthZero) {
  const char text[] = "t";
  ASSERT_EQ(Raise(Event(kSource, EVENT_CLASS_2, 0, nullptr, 12)), 0);
  ASSERT_EQ(Raise(Event(kSource, EVENT_CLASS_2, 0, text, 0)), 0);
  for (const auto& record : Queued()) {
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(record.length, 0);
  }
  EXPECT_EQ(Queued().size(), 2u);
}

TEST_F(EntryTest, AfterTheStopOrdinaryEventsAreRefusedButLogTextsStillPrinted) {
  Access::RequestStop(*core, false);
  const char text[] = "after the stop";
  EXPECT_EQ(Raise(Event(kSource, EVENT_CLASS_2, 0, text, sizeof text)), EVENT_RESULT_REFUSED);
  _EventParmsIn log = Event(kSource, EVENT_CLASS_LOG, EVENT_TYPE_HOST_LOG_TEXT, text, sizeof text);
  SetEventLevel(&log, 25);
  EXPECT_EQ(Raise(log), EVENT_RESULT_REFUSED);
  EXPECT_EQ(core->Count("after the stop"), 1u);
  EXPECT_EQ(Queued().size(), 0u);
  // Level queries, releases and cancellations are still answered.
  EXPECT_EQ(Raise(Event(kSource, EVENT_CLASS_LOG, EVENT_TYPE_QUERY_LEVEL)), -1);
  EXPECT_EQ(Raise(Release(text, kSource)), 0);
  EXPECT_EQ(Raise(Event(0, EVENT_CANCEL, 0)), 0);
}

TEST_F(EntryTest, NegativeLengthIsRefusedWithoutCopyingQueueingOrCountingAdmission) {
  PluginSetup reader = Subscribing(0x10000, kAll);
  reader.wantsReader = true;
  AddPlugin(0, reader);
  const char text[] = "abc";
  EXPECT_EQ(Raise(Event(kSource, EVENT_CLASS_2, 0, text, -1)), EVENT_RESULT_REFUSED);
  _EventParmsIn start = Event(kSource, EVENT_CLASS_1, EVENT_TYPE_STREAM, text, -5);
  SetEventStreamStart(&start, 1);
  EXPECT_EQ(Raise(start), EVENT_RESULT_REFUSED);
  EXPECT_TRUE(Access::streamAdmissions(*core).Empty());
  EXPECT_EQ(Queued().size(), 0u);

  // A request with a negative length starts nothing and leaves its handle cancelled.
  ASSERT_EQ(Raise(Event(0, EVENT_CANCEL, 0)), 0);
  _EventParmsIn request = Event(0, EVENT_CLASS_2, 0, text, -2);
  request.request = 0;
  EXPECT_EQ(Raise(request), EVENT_RESULT_REFUSED);
  EXPECT_EQ(Fake(0).ReadCount(), 0u);
  {
    auto& requests = Access::requests(*core);
    dvr::MutexLock lock(requests.requestMutex);
    EXPECT_EQ(requests.cancelledRequests.count(0), 1u);
  }

  // A message for the supervisor with a negative length is refused and its
  // buffer taken over (freed) all the same.
  Access::ipcOpen(*core).store(true);
  void* message = malloc(16);
  EXPECT_EQ(Raise(Event(kSource, EVENT_TO_SUPERVISOR, 0, message, -16)), EVENT_RESULT_REFUSED);
  Access::ipcOpen(*core).store(false);
}

TEST_F(EntryTest, MessageForTheSupervisorWithoutALinkIsFreedAndRefused) {
  void* message = malloc(32);
  std::memset(message, 0, 32);
  EXPECT_EQ(Raise(Event(kSource, EVENT_TO_SUPERVISOR, 0, message, 32)), EVENT_RESULT_REFUSED);
  // 0x2000 with another bit is an ordinary event: copied and queued.
  const char text[] = "ordinary";
  EXPECT_EQ(Raise(Event(kSource, EVENT_TO_SUPERVISOR | EVENT_CLASS_2, 0, text, sizeof text)), 0);
  EXPECT_EQ(Queued().size(), 1u);
}

// The console shows a log text bounded by its length (and escaped, on a
// terminal); the plug-ins get the record's bytes exactly as raised.
TEST_F(EntryTest, LogTextIsPrintedWithinItsLengthAndQueuedUnchanged) {
  const char text[] = "\x1b[2Jshown\x07 but not this";
  const int32_t length = 11;  // up to the bell, without a zero byte
  _EventParmsIn log = Event(kSource, EVENT_CLASS_LOG, EVENT_TYPE_HOST_LOG_TEXT, text, length);
  SetEventLevel(&log, 25);
  ASSERT_EQ(Raise(log), 0);
  EXPECT_EQ(core->Lines(), (std::vector<dvrtest::LevelText>{{25, std::string(text, length)}}));
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].length, length);
  EXPECT_EQ(std::string(static_cast<const char*>(queued[0].data), length), std::string(text, length));
}

// Video admission.
class AdmissionTest : public EntryTest {
 protected:
  static _EventParmsIn Video(uint64_t source, bool start) {
    _EventParmsIn record = Event(source, EVENT_CLASS_1, EVENT_TYPE_STREAM);
    SetEventStreamStart(&record, start ? 1 : 0);
    return record;
  }
};

TEST_F(AdmissionTest, StreamNeedsAStartRecordAndCarries766RecordsAfterIt) {
  EXPECT_EQ(Raise(Video(kSource, false)), EVENT_RESULT_NOT_ADMITTED);
  EXPECT_EQ(Raise(Video(kSource, true)), 0);
  for (int i = 0; i < 766; ++i) ASSERT_EQ(Raise(Video(kSource, false)), 0) << "record " << i;
  EXPECT_EQ(Raise(Video(kSource, false)), EVENT_RESULT_STREAM_LOST);
  EXPECT_EQ(Raise(Video(kSource, false)), EVENT_RESULT_NOT_ADMITTED);
  EXPECT_EQ(Raise(Video(kOther, false)), EVENT_RESULT_NOT_ADMITTED);  // streams are per source
  EXPECT_EQ(Raise(Video(kSource, true)), 0);
  EXPECT_EQ(Raise(Video(kSource, false)), 0);
  // A start record in the middle restarts the count.
  for (int i = 0; i < 700; ++i) ASSERT_EQ(Raise(Video(kSource, false)), 0);
  EXPECT_EQ(Raise(Video(kSource, true)), 0);
  for (int i = 0; i < 766; ++i) ASSERT_EQ(Raise(Video(kSource, false)), 0);
  EXPECT_EQ(Raise(Video(kSource, false)), EVENT_RESULT_STREAM_LOST);
  EXPECT_EQ(Queued().size(), 1u + 766 + 1 + 1 + 700 + 1 + 766);
}

TEST_F(AdmissionTest, WhileThrottledEveryVideoRecordLosesItsAdmission) {
  ASSERT_EQ(Raise(Video(kSource, true)), 0);
  Access::throttled(*core).store(true);
  EXPECT_EQ(Raise(Video(kSource, false)), EVENT_RESULT_THROTTLED);
  EXPECT_EQ(Raise(Video(kSource, true)), EVENT_RESULT_THROTTLED);
  Access::throttled(*core).store(false);
  EXPECT_EQ(Raise(Video(kSource, false)), EVENT_RESULT_NOT_ADMITTED);
  EXPECT_EQ(Raise(Video(kSource, true)), 0);
  EXPECT_EQ(Raise(Video(kSource, false)), 0);
  EXPECT_EQ(Queued().size(), 3u);
}

TEST_F(AdmissionTest, OnlyClass1WithTypeBit24IsAVideoRecord) {
  Access::throttled(*core).store(true);
  EXPECT_EQ(Raise(Event(kSource, EVENT_CLASS_1, 0x4)), 0);
  EXPECT_EQ(Raise(Event(kSource, EVENT_CLASS_2, EVENT_TYPE_STREAM)), 0);
  _EventParmsIn video = Event(kSource, EVENT_CLASS_1 | EVENT_CLASS_2, EVENT_TYPE_STREAM | 0x4);
  SetEventStreamStart(&video, 1);
  EXPECT_EQ(Raise(video), EVENT_RESULT_THROTTLED);
  EXPECT_TRUE(Access::streamAdmissions(*core).Empty());
  EXPECT_EQ(Queued().size(), 2u);
}

}  // namespace
}  // namespace dvrtest::event_bus
