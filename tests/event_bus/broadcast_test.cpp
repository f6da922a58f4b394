// The broadcast loop: order, drain after a stop, matching, configuration
// documents, the Write record layout and the failure lines.
#include <cstring>

#include "tests/event_bus/bus_fixture.h"
#include "tests/support/ioctl_records.h"

namespace dvrtest::event_bus {
namespace {

constexpr uint64_t kA = 0x10000;
constexpr uint64_t kB = 0x20000;
constexpr uint64_t kC = 0x30000;
constexpr uint64_t kD = 0x40000;

class BroadcastTest : public BusTest {};

// The three plug-ins subscribe to everything, so 20 records give 60 calls. Their shared sequence
// numbers let the per-slot lists be merged back into one timeline.
TEST_F(BroadcastTest, DeliversInQueueOrderEachRecordToAllBeforeTheNext) {
  AddPlugin(0, Subscribing(kA, kAll));
  AddPlugin(1, Subscribing(kB, kAll));
  AddPlugin(2, Subscribing(kC, kAll));
  StartLoop();
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) {
    const std::string text = "record " + std::to_string(i);
    // The text is a local that ends with each pass, while delivery happens on the loop's thread,
    // so the right payloads below also show that the core copied the bytes during the raise.
    ASSERT_EQ(Raise(Event(kD, EVENT_CLASS_4, 0, text.data(), static_cast<int32_t>(text.size()))), 0);
  }
  // Joining the loop first makes the lists complete: the stop lets it finish what is queued before
  // it returns.
  StopLoop();

  std::vector<std::pair<uint64_t, std::string>> all;  // (sequence, "slot:payload")
  for (int slot = 0; slot < 3; ++slot) {
    for (const auto& call : Fake(slot).Writes())
      all.emplace_back(call.sequence, std::to_string(slot) + ":" + call.payload);
  }
  // Sequence numbers are unique, so the sort never has to compare the text part.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 3u * kRecords);
  for (int i = 0; i < kRecords; ++i) {
    for (int slot = 0; slot < 3; ++slot) {
      // Record i occupies places 3i to 3i + 2, in slot order; for example record 4 at slot 2 is
      // expected at place 14.
      EXPECT_EQ(all[static_cast<std::size_t>(i * 3 + slot)].second,
                std::to_string(slot) + ":record " + std::to_string(i));
    }
  }
}

TEST_F(BroadcastTest, StopDrainsEveryQueuedRecordAndRefusesNewOnes) {
  AddPlugin(0, Subscribing(kA, kAll));
  std::vector<int32_t> raisedDuringDrain;
  // The hook runs on the test's own thread, because DrainNow runs the loop there, so the vector
  // needs no lock. The queue is empty when the test ends, so TearDown does not drain again and the
  // hook is not called after the vector is gone.
  Fake(0).onWrite = [&](_WriteParmsIn*, _WriteParmsOut*) {
    const char text[] = "late";
    raisedDuringDrain.push_back(Raise(Event(kA, EVENT_CLASS_4, 0, text, sizeof text)));
    return 0;
  };
  for (int i = 0; i < 5; ++i) {
    const std::string text = std::to_string(i);
    ASSERT_EQ(Raise(Event(kB, EVENT_CLASS_4, 0, text.data(), static_cast<int32_t>(text.size()))), 0);
  }
  DrainNow();  // the stop comes first, the loop then runs

  const auto writes = Fake(0).Writes();
  ASSERT_EQ(writes.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(writes[static_cast<std::size_t>(i)].payload, std::to_string(i));
  // One refusal for each of the five deliveries: a raise from inside a Write call is turned away
  // once the stop has been requested, so the drain cannot feed itself.
  EXPECT_EQ(raisedDuringDrain, std::vector<int32_t>(5, EVENT_RESULT_REFUSED));
  EXPECT_EQ(QueueSize(), 0u);
  // With no plug-in retaining anything, the drain must also leave no buffer holder registered.
  EXPECT_EQ(Access::bufferHolders(*core).Size(), 0u);
}

// One event against one plug-in's masks and flags.
struct MatchCase {
  // Becomes the suffix of the test name, so it has to be unique and made of letters, digits or
  // underscores, as GoogleTest requires.
  const char* name;
  uint64_t eventClass;
  uint64_t eventType;
  // Index into the masks, one per class bit: in the cases below class 4 uses index 2, class 8
  // index 3 and class 400 index 8.
  int maskIndex;  // the mask that is set (-1: none)
  uint64_t mask;
  bool wantsWrite;
  unsigned entries;
  bool delivered;
};

class MatchTest : public BusTest, public ::testing::WithParamInterface<MatchCase> {};

// The masks that a case does not name stay 0. The source kB is not installed, so the result
// depends on the receiver's masks, its wantsWrite flag and its exported entry points.
TEST_P(MatchTest, WriteReachesExactlyTheMatchingPlugins) {
  const MatchCase& c = GetParam();
  PluginSetup setup;
  setup.id = kA;
  if (c.maskIndex >= 0) setup.masks[c.maskIndex] = c.mask;
  setup.wantsWrite = c.wantsWrite;
  setup.entries = c.entries;
  AddPlugin(0, setup);
  const char text[] = "x";
  _EventParmsIn record = Event(kB, c.eventClass, c.eventType, text, sizeof text);
  SetEventLevel(&record, 25);  // a log text above level 0 travels on after printing
  ASSERT_EQ(Raise(record), 0);
  DrainNow();
  EXPECT_EQ(Fake(0).WriteCount(), c.delivered ? 1u : 0u);
  EXPECT_EQ(Fake(0).IoctlCount(), 0u);
}

// A mask matches when it contains all bits of the key: 0x3 against 0x1 lacks bit 1 and is dropped,
// against 0x7 it is delivered, and key 0 asks for no bits, so even a zero mask matches. The class
// picks which mask is tested, so an all-ones mask at index 3 does not help a class 4 event, and a
// class without a known bit reaches nobody even with type 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTest,
    ::testing::Values(
        MatchCase{"TypeZeroMatchesAZeroMask", EVENT_CLASS_4, 0, 2, 0, true, kAllEntries, true},
        MatchCase{"KeyOutsideTheMask", EVENT_CLASS_4, 0x3, 2, 0x1, true, kAllEntries, false},
        MatchCase{"KeyInsideTheMask", EVENT_CLASS_4, 0x3, 2, 0x7, true, kAllEntries, true},
        MatchCase{"OnlyTheMaskOfACarriedClassCounts", EVENT_CLASS_4, 0x3, 3, kAll, true, kAllEntries, false},
        MatchCase{"Class240IsAnOrdinaryLogClassEvent", EVENT_CLASS_LOG | EVENT_RELEASE, 0x8, 6, 0x8, true, kAllEntries,
                  true},
        MatchCase{"Class2001IsAnOrdinaryClass1Event", EVENT_CLASS_1 | EVENT_TO_SUPERVISOR, 0x8, 0, 0x8, true,
                  kAllEntries, true},
        MatchCase{"NoClassBitReachesNobody", 0x800, 0, 0, kAll, true, kAllEntries, false},
        MatchCase{"LogTextKeyHasBits1And25", EVENT_CLASS_LOG, EVENT_TYPE_HOST_LOG_TEXT, 6, 0x2000002, true, kAllEntries,
                  true},
        MatchCase{"LogTextKeyIsNotBits1And24", EVENT_CLASS_LOG, EVENT_TYPE_HOST_LOG_TEXT, 6, 0x1000002, true,
                  kAllEntries, false},
        MatchCase{"Bit23AloneKeepsBit23", EVENT_CLASS_8, 0x800000, 3, 0x800000, true, kAllEntries, true},
        MatchCase{"Bits23And24NeedBit25", EVENT_CLASS_8, 0x1800000, 3, 0x800000, true, kAllEntries, false},
        MatchCase{"Class400UsesTheNinthMask", EVENT_CLASS_400, 0x4, 8, 0x4, true, kAllEntries, true},
        MatchCase{"NoWriteWithoutWantsWrite", EVENT_CLASS_4, 0, 2, kAll, false, kAllEntries, false},
        MatchCase{"NoWriteWithoutAWriteEntry", EVENT_CLASS_4, 0, 2, kAll, true, kIoctl | kRead, false}),
    [](const ::testing::TestParamInfo<MatchCase>& test) { return std::string(test.param.name); });

// IOCTL offers ignore the masks, which is why B receives all three documents. Having no IOCTL
// entry does not turn the offer into a Write, which is why C receives none despite subscribing to
// everything.
TEST_F(BroadcastTest, ConfigurationDocumentGoesToOthersThroughIoctlAndToItsSourceOnlyThroughWrite) {
  // A (the source) matches its own 0x4 mask; B subscribes to nothing and wants
  // no Write; C exports no IOCTL; D matches everything and wants Write.
  PluginSetup a;
  a.id = kA;
  // Type 0x8 matches this mask and type 0x10 does not, so of A's own two documents exactly one
  // comes back to it through Write.
  a.masks[2] = 0x8;
  AddPlugin(0, a);
  PluginSetup b;
  b.id = kB;
  b.wantsWrite = false;
  AddPlugin(1, b);
  PluginSetup c = Subscribing(kC, kAll);
  c.entries = kWrite | kRead;
  AddPlugin(2, c);
  AddPlugin(3, Subscribing(kD, kAll));

  const std::string document = "<Qorv Delta=\"1\"/>";
  const auto length = static_cast<int32_t>(document.size());
  ASSERT_EQ(Raise(Event(kA, EVENT_CLASS_CONFIG | EVENT_CLASS_4, 0x8, document.data(), length)), 0);
  ASSERT_EQ(Raise(Event(kA, EVENT_CLASS_CONFIG | EVENT_CLASS_4, 0x10, document.data(), length)), 0);  // A: no match
  // Here A is not the source, so it is offered this document through IOCTL like the others.
  ASSERT_EQ(Raise(Event(CORE_SOURCE_ID, EVENT_CLASS_CONFIG, EVENT_TYPE_HOST_DOCUMENT, document.data(), length)), 0);
  DrainNow();
  // Each document is also handed to the core's own settings update, posted to
  // the I/O service (none of these changes a setting).
  EXPECT_EQ(Access::ioService(*core).poll(), 3u);

  EXPECT_EQ(Fake(0).WriteCount(), 1u);  // only its own matching document
  EXPECT_EQ(Fake(0).IoctlCount(), 1u);  // the core's document
  EXPECT_EQ(Fake(1).WriteCount(), 0u);
  EXPECT_EQ(Fake(1).IoctlCount(), 3u);
  EXPECT_EQ(Fake(2).WriteCount(), 0u);  // no IOCTL entry: offered nothing
  EXPECT_EQ(Fake(2).IoctlCount(), 0u);
  EXPECT_EQ(Fake(3).WriteCount(), 0u);
  ASSERT_EQ(Fake(3).IoctlCount(), 3u);

  for (const IoctlCall& call : Fake(3).Ioctls()) {
    ExpectIoctlRecordsWithData(call.in, call.out, IOCTL_UPDATE_CONFIG, document.size());
    EXPECT_NE(call.in.data.pointer, document.data());  // the core's copy
    EXPECT_EQ(call.payload, document);
  }
}

// The fields before the copied body are checked one by one, and the body is then compared as raw
// bytes, which also covers the padding.
TEST_F(BroadcastTest, WriteRecordCarriesTheEventBodyByteForByte) {
  AddPlugin(0, Subscribing(kA, kAll));
  const char text[] = "payload bytes";
  _EventParmsIn record = Event(kB, EVENT_CLASS_10 | EVENT_CLASS_80, 0x123456, text, sizeof text);
  record.padding = 0xA5A5A5A5u;
  // Every byte of word i has the value i + 1, so a word that was shifted, swapped or left out
  // changes the comparison.
  for (int i = 0; i < EVENT_PARAMS_WORDS; ++i) record.params[i] = 0x0101010101010101ULL * static_cast<uint64_t>(i + 1);
  ASSERT_EQ(Raise(record), 0);
  DrainNow();

  const auto writes = Fake(0).Writes();
  ASSERT_EQ(writes.size(), 1u);
  const _WriteParmsIn& in = writes[0].in;
  EXPECT_EQ(in.size, 232u);
  EXPECT_EQ(in.version, 1u);
  EXPECT_EQ(in.reserved, 0u);
  EXPECT_EQ(in.readFlag, 0u);
  EXPECT_EQ(writes[0].payload, std::string(text, sizeof text));

  // The data pointer is the one field that must differ, so the expected record takes the delivered
  // pointer before the comparison.
  _EventParmsIn expected = record;
  expected.data = in.data;  // delivered from the core's own copy
  EXPECT_NE(in.data, static_cast<const void*>(text));
  // The body starts at byte 16 of the Write record and at byte 8 of the event record. It is 216
  // bytes long and so ends at 232, the size checked above.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&in) + 16,
                        reinterpret_cast<const unsigned char*>(&expected) + 8, 216),
            0);

  // The fake copies this record before any hook runs, so these are the values the core presets for
  // the plug-in.
  const _WriteParmsOut& out = writes[0].out;
  EXPECT_EQ(out.size, 32u);
  EXPECT_EQ(out.version, 1u);
  EXPECT_EQ(out.error, 0u);
  EXPECT_EQ(out.retained, 0u);
}

// A call counts as failed when either value is non-zero: result 0 with error 5 is logged, and so
// is result -2 with error 0.
struct FailureCase {
  int32_t result;
  uint32_t error;
  bool logged;
};

class FailureLineTest : public BusTest, public ::testing::WithParamInterface<FailureCase> {};

// Two events reach the same plug-in by different routes, the ordinary one through Write and the
// configuration one through IOCTL, so both wordings of the failure line are covered by each case.
TEST_P(FailureLineTest, FailingCallsAreLoggedWithFileResultAndError) {
  const FailureCase& c = GetParam();
  PluginSetup setup = Subscribing(kA, kAll);
  setup.fileName = "failing.so";
  AddPlugin(0, setup);
  // The case is captured by value, so the hook does not depend on the reference in the test body.
  Fake(0).onWrite = [c](_WriteParmsIn*, _WriteParmsOut* out) {
    out->error = c.error;
    return c.result;
  };
  Fake(0).onIoctl = [c](_IoctlParmsIn*, _IoctlParmsOut* out) {
    out->error = c.error;
    return c.result;
  };
  const char text[] = "t";
  ASSERT_EQ(Raise(Event(kB, EVENT_CLASS_4, 0, text, sizeof text)), 0);
  ASSERT_EQ(Raise(Event(kB, EVENT_CLASS_CONFIG, 0, text, sizeof text)), 0);
  DrainNow();

  // For the case {7, 9} this gives " returned 7 error 9".
  const std::string tail = " returned " + std::to_string(c.result) + " error " + std::to_string(c.error);
  EXPECT_EQ(core->Count("plugin failing.so write" + tail), c.logged ? 1u : 0u);
  EXPECT_EQ(core->Count("plugin failing.so update config" + tail), c.logged ? 1u : 0u);
  // Counting the bare file name shows that no further line mentions the plug-in, so each failing
  // call is reported once.
  EXPECT_EQ(core->Count("failing.so"), c.logged ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureLineTest,
                         ::testing::Values(FailureCase{0, 0, false}, FailureCase{0, 5, true}, FailureCase{-2, 0, true},
                                           FailureCase{7, 9, true}));

}  // namespace
}  // namespace dvrtest::event_bus
