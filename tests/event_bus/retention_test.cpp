// Buffer tracking: retention through Write and IOCTL, releases, the core's own
// reference during a delivery, and the leak report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/buffer_holders.h"
#include "tests/event_bus/bus_fixture.h"

namespace dvrtest::event_bus {
namespace {

constexpr uint64_t kA = 0x10000;
constexpr uint64_t kB = 0x20000;
constexpr uint64_t kSource = 0x90000;

class RetentionTest : public BusTest {
 protected:
  std::size_t Holders() { return Access::bufferHolders(*core).Size(); }

  // One record of `text` through A (which retains it), B (which runs duringB
  // with the buffer inside its Write, while the record is still on its way to
  // C) and C; returns what C saw.
  std::string DeliverPastARetainer(const std::string& text, std::function<void(void*)> duringB) {
    constexpr uint64_t kC = 0x30000;
    AddPlugin(0, Subscribing(kA, kAll));
    AddPlugin(1, Subscribing(kB, kAll));
    AddPlugin(2, Subscribing(kC, kAll));
    Fake(0).onWrite = [](_WriteParmsIn*, _WriteParmsOut* out) {
      out->retained = 1;
      return 0;
    };
    Fake(1).onWrite = [duringB](_WriteParmsIn* in, _WriteParmsOut*) {
      duringB(in->data);
      return 0;
    };
    std::string seenByC;
    Fake(2).onWrite = [&seenByC](_WriteParmsIn* in, _WriteParmsOut*) {
      seenByC.assign(static_cast<const char*>(in->data), static_cast<std::size_t>(in->length));
      return 0;
    };
    EXPECT_EQ(Raise(Event(kSource, EVENT_CLASS_4, 0, text.data(), static_cast<int32_t>(text.size()))), 0);
    DrainNow();
    return seenByC;
  }
};

TEST_F(RetentionTest, ReleaseDuringTheDeliveryFreesOnlyWhenTheLoopLetsGo) {
  // A gives the buffer back while the same record is still on its way to B and C.
  int32_t releaseResult = -9;
  std::size_t holdersAfterRelease = 0;
  const std::string text = "shared payload";
  const std::string seenByC = DeliverPastARetainer(text, [&](void* data) {
    releaseResult = Raise(Release(data, kA));
    holdersAfterRelease = Holders();
  });
  EXPECT_EQ(releaseResult, 0);
  EXPECT_EQ(holdersAfterRelease, 2u);  // the loop's own and B's
  EXPECT_EQ(seenByC, text);
  EXPECT_EQ(Holders(), 0u);  // freed when the loop dropped its reference
}

// A plug-in that gives a buffer back in the core's name cannot take away the
// loop's reference: the record still reaches the plug-ins after it, and the
// payload is freed exactly once, when its last real holder lets go.
TEST_F(RetentionTest, ReleaseInTheCoresNameLeavesTheLoopsReference) {
  std::size_t holdersAfterReleases = 0;
  const std::string text = "still the loop's";
  const std::string seenByC = DeliverPastARetainer(text, [&](void* data) {
    EXPECT_EQ(Raise(Release(data, CORE_SOURCE_ID)), 0);
    EXPECT_EQ(Raise(Release(data, kA)), 0);
    holdersAfterReleases = Holders();
  });
  EXPECT_EQ(holdersAfterReleases, 2u);  // the loop's own and B's
  EXPECT_EQ(seenByC, text);
  EXPECT_EQ(Holders(), 0u);
}

TEST_F(RetentionTest, RetainedPayloadOutlivesTheDeliveryUntilItsLastHolderReleases) {
  AddPlugin(0, Subscribing(kA, kAll));
  AddPlugin(1, Subscribing(kB, kAll));
  std::vector<void*> keptByA, keptByB;
  // Both retain the ordinary record through Write; B also retains the core's
  // configuration document through the IOCTL status word (A is offered it too,
  // without retaining it).
  Fake(0).onWrite = [&](_WriteParmsIn* in, _WriteParmsOut* out) {
    out->retained = 1;
    keptByA.push_back(in->data);
    return 0;
  };
  Fake(1).onWrite = [&](_WriteParmsIn* in, _WriteParmsOut* out) {
    out->retained = 1;
    keptByB.push_back(in->data);
    return 0;
  };
  Fake(1).onIoctl = [&](_IoctlParmsIn* in, _IoctlParmsOut* out) {
    out->status = 1;
    keptByB.push_back(in->data.pointer);
    return 0;
  };
  const std::string shared = "held by two";
  const std::string document = "<Qorv/>";
  ASSERT_EQ(Raise(Event(kSource, EVENT_CLASS_4, 0, shared.data(), static_cast<int32_t>(shared.size()))), 0);
  ASSERT_EQ(Raise(Event(CORE_SOURCE_ID, EVENT_CLASS_CONFIG, 0, document.data(), static_cast<int32_t>(document.size()))),
            0);
  DrainNow();
  ASSERT_EQ(keptByA.size(), 1u);
  ASSERT_EQ(keptByB.size(), 2u);
  void* const record = keptByA[0];
  ASSERT_EQ(keptByB[0], record);
  EXPECT_EQ(Holders(), 3u);

  EXPECT_EQ(Raise(Release(record, kSource)), 0);  // not a holder: nothing changes
  EXPECT_EQ(Raise(Release(nullptr, kA)), 0);
  EXPECT_EQ(Holders(), 3u);
  EXPECT_EQ(Raise(Release(record, kA)), 0);  // B still holds it
  EXPECT_EQ(Raise(Release(record, kA)), 0);  // twice: the second does nothing
  EXPECT_EQ(Holders(), 2u);
  EXPECT_EQ(std::string(static_cast<const char*>(record), shared.size()), shared);
  EXPECT_EQ(Raise(Release(record, kB)), 0);  // the last holder: freed
  EXPECT_EQ(Holders(), 1u);
  EXPECT_EQ(std::string(static_cast<const char*>(keptByB[1]), document.size()), document);
  EXPECT_EQ(Raise(Release(keptByB[1], kB)), 0);
  EXPECT_EQ(Holders(), 0u);
}

TEST(BufferHoldersTest, OnlyTheRemovalOfTheLastEntryAsksForTheFree) {
  dvr::BufferHolders holders;
  int buffer = 0;
  holders.AddHolder(nullptr, kA);
  EXPECT_EQ(holders.Size(), 0u);
  holders.AddHolder(&buffer, CORE_SOURCE_ID);
  holders.AddHolder(&buffer, kA);
  holders.AddHolder(&buffer, kA);
  holders.AddHolder(&buffer, kB);
  EXPECT_FALSE(holders.RemoveHolder(&buffer, kA));  // both of A's entries go
  EXPECT_EQ(holders.Size(), 2u);
  EXPECT_FALSE(holders.RemoveHolder(&buffer, CORE_SOURCE_ID));
  EXPECT_FALSE(holders.RemoveHolder(&buffer, kA));  // holds nothing any more
  EXPECT_TRUE(holders.RemoveHolder(&buffer, kB));
  EXPECT_FALSE(holders.RemoveHolder(&buffer, kB));
  EXPECT_FALSE(holders.RemoveHolder(nullptr, kB));
}

TEST_F(RetentionTest, LeakReportNamesEveryRetainedBufferInAddressOrder) {
  PluginSetup setup = Subscribing(0x1234ABCD0000ULL, kAll);
  AddPlugin(0, setup);
  std::vector<void*> kept;
  Fake(0).onWrite = [&](_WriteParmsIn* in, _WriteParmsOut* out) {
    out->retained = 1;
    kept.push_back(in->data);
    return 0;
  };
  const char one[] = "first";
  const char two[] = "second";
  ASSERT_EQ(Raise(Event(kSource, EVENT_CLASS_4, 0, one, sizeof one)), 0);
  ASSERT_EQ(Raise(Event(kSource, EVENT_CLASS_4, 0, two, sizeof two)), 0);
  DrainNow();
  ASSERT_EQ(kept.size(), 2u);
  // A second holder of the first buffer; IDs print in upper case with at least eight digits.
  Access::bufferHolders(*core).AddHolder(kept[0], 0xBEEF);

  Access::ReportLeaks(*core);

  std::vector<void*> sorted = kept;
  std::sort(sorted.begin(), sorted.end(), std::less<void*>());
  std::vector<std::string> expected;
  char line[128];
  for (void* address : sorted) {
    snprintf(line, sizeof line, "address %p leaked by plugin %s", address, "1234ABCD0000");
    expected.emplace_back(line);
    if (address == kept[0]) {
      snprintf(line, sizeof line, "address %p leaked by plugin %s", address, "0000BEEF");
      expected.emplace_back(line);
    }
  }
  std::vector<std::string> reported;  // at level 0
  for (const auto& l : core->TextsAt(0)) {
    if (l.find("leaked") != std::string::npos) reported.push_back(l);
  }
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(Holders(), 0u);
  // Not freed by the report: still ours to free.
  for (void* address : kept) free(address);
}

// A plug-in that retains every buffer: each delivery and each release looks
// only at the entries of its own buffer, however many are retained (a scan of
// the whole table would examine some N * N / 2 entries here), each release of
// the last holder frees its buffer, and the leak report still lists what is
// left in address order.
TEST_F(RetentionTest, ManyRetainedBuffersCostEachOperationOnlyItsOwnEntries) {
  constexpr int kBuffers = 4000;
  AddPlugin(0, Subscribing(kA, kAll));
  std::vector<void*> kept;
  Fake(0).onWrite = [&](_WriteParmsIn* in, _WriteParmsOut* out) {
    out->retained = 1;
    kept.push_back(in->data);
    return 0;
  };
  for (int i = 0; i < kBuffers; ++i) {
    const std::string text = "retained " + std::to_string(i);
    ASSERT_EQ(Raise(Event(kSource, EVENT_CLASS_4, 0, text.data(), static_cast<int32_t>(text.size()))), 0);
  }
  DrainNow();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kBuffers));
  EXPECT_EQ(Holders(), static_cast<std::size_t>(kBuffers));
  dvr::BufferHolders& holders = Access::bufferHolders(*core);
  // Per delivery: the plug-in's entry went into the table as its call ended,
  // and the loop, letting go of its own reference, looked at that one entry.
  EXPECT_EQ(holders.EntriesExamined(), 1u * kBuffers);

  // Every other buffer given back, the last ones first: one entry looked at
  // each, and each freed (what is left is the other half).
  const uint64_t before = holders.EntriesExamined();
  std::vector<void*> left;
  for (int i = kBuffers - 1; i >= 0; --i) {
    if (i % 2 == 0) {
      EXPECT_EQ(Raise(Release(kept[i], kA)), 0);
    } else {
      left.push_back(kept[i]);
    }
  }
  EXPECT_EQ(holders.EntriesExamined() - before, static_cast<uint64_t>(kBuffers / 2));
  EXPECT_EQ(Holders(), left.size());

  Access::ReportLeaks(*core);
  std::sort(left.begin(), left.end(), std::less<void*>());
  std::vector<std::string> expected;
  char line[128];
  for (void* address : left) {
    snprintf(line, sizeof line, "address %p leaked by plugin %08lX", address, static_cast<unsigned long>(kA));
    expected.emplace_back(line);
  }
  std::vector<std::string> reported;
  for (const auto& l : core->TextsAt(0)) {
    if (l.find("leaked") != std::string::npos) reported.push_back(l);
  }
  EXPECT_EQ(reported, expected);
  for (void* address : left) free(address);
}

}  // namespace
}  // namespace dvrtest::event_bus
