// The log gate inside the event entry: which log texts are printed, which
// continue to the queue, and the level query's answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "tests/support/event_records.h"
#include "tests/support/recording_core.h"
#include "tests/support/test_access.h"

namespace {

constexpr int32_t kUnset = -1;
constexpr int32_t kPreset = 77;  // the raiser's preset result

struct GateCase {
  const char* name;
  int32_t entry;  // level configured for every index 0..254
  uint64_t source;
  uint64_t type;
  uint64_t level;
  bool printed;
  bool continues;
  int32_t result;  // out.result afterwards
};

class LogGateTest : public testing::TestWithParam<GateCase> {};

TEST_P(LogGateTest, DecidesPrintAndContinue) {
  const GateCase& c = GetParam();
  dvrtest::RecordingCore core;  // its console lines kept instead of printed
  for (auto& entry : DvrcoreTestAccess::logLevels(core)) entry.store(static_cast<int8_t>(c.entry));

  static const char kText[] = "gate text";
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.source = c.source;
  in.eventClass = EVENT_CLASS_LOG;
  in.eventType = c.type;
  in.data = const_cast<char*>(kText);
  in.length = sizeof kText;
  SetEventLevel(&in, c.level);
  _EventParmsOut out{sizeof out, 1, kPreset};

  EXPECT_EQ(DvrcoreTestAccess::LogGate(core, in, &out), c.continues);
  EXPECT_EQ(out.result, c.result);
  if (c.printed) {
    ASSERT_EQ(core.Logged().size(), 1u);
    EXPECT_EQ(core.Logged()[0].source, c.source);
    EXPECT_EQ(core.Logged()[0].level, c.level);
    EXPECT_EQ(core.Logged()[0].text, kText);
  } else {
    EXPECT_TRUE(core.Logged().empty());
  }
}

constexpr uint64_t kIndex3 = 0x30000;
constexpr uint64_t kText = EVENT_TYPE_HOST_LOG_TEXT;
constexpr uint64_t kQuery = EVENT_TYPE_QUERY_LEVEL;

INSTANTIATE_TEST_SUITE_P(
    Table, LogGateTest,
    testing::Values(GateCase{"UnsetLevel0PrintedOnly", kUnset, kIndex3, kText, 0, true, false, kPreset},
                    GateCase{"UnsetLevel25PrintedAndContinues", kUnset, kIndex3, kText, 25, true, true, kPreset},
                    GateCase{"Entry50Level25Dropped", 50, kIndex3, kText, 25, false, false, kPreset},
                    GateCase{"Entry50Level50PrintedAndContinues", 50, kIndex3, kText, 50, true, true, kPreset},
                    GateCase{"CoreSourceUsesEntry0", 50, CORE_SOURCE_ID, kText, 25, false, false, kPreset},
                    // Indexes without an entry read as unset, whatever the table holds.
                    GateCase{"Index255ReadsUnset", 50, 0xFF0000, kText, 0, true, false, kPreset},
                    GateCase{"Index256ReadsUnset", 50, 0x1000000, kText, 0, true, false, kPreset},
                    GateCase{"Index4095ReadsUnset", 50, 0xFFF0000, kText, 25, true, true, kPreset},
                    // Levels compare as signed 32-bit values: 0xFFFFFFFF is -1, below entry 0.
                    GateCase{"LevelComparedAsSigned32", 0, kIndex3, kText, 0xFFFFFFFF, false, false, kPreset},
                    GateCase{"QueryAnswersUnset", kUnset, kIndex3, kQuery, 0, false, false, -1},
                    GateCase{"QueryAnswersConfigured", 40, kIndex3, kQuery, 0, false, false, 40},
                    GateCase{"QueryIndex255AnswersUnset", 40, 0xFF0000, kQuery, 0, false, false, -1},
                    GateCase{"QueryAndTextIsText", kUnset, kIndex3, kQuery | EVENT_TYPE_LOG_TEXT, 25, true, true,
                             kPreset},
                    GateCase{"NeitherBitContinuesUnprinted", kUnset, kIndex3, 0x1000000, 0, false, true, kPreset}),
    [](const testing::TestParamInfo<GateCase>& test) { return std::string(test.param.name); });

// The text printed is bounded by the record's length: up to the first zero
// byte inside it, or the length's bytes when there is none (a text whose
// terminating zero lies beyond the length, or that has none at all).
struct BoundCase {
  const char* name;
  const char* bytes;  // with its zero byte, read only up to the length
  int32_t length;
  const char* printed;
};

// Names the case in test listings.
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class LogGateBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(LogGateBoundTest, PrintsAtMostLengthBytes) {
  const BoundCase& c = GetParam();
  dvrtest::RecordingCore core;
  _EventParmsIn in = dvrtest::Event(kIndex3, EVENT_CLASS_LOG, kText, c.bytes, c.length);
  SetEventLevel(&in, 25);
  const _EventParmsIn raised = in;
  _EventParmsOut out{sizeof out, 1, kPreset};

  EXPECT_TRUE(DvrcoreTestAccess::LogGate(core, in, &out));
  ASSERT_EQ(core.Logged().size(), 1u);
  EXPECT_EQ(core.Logged()[0].text, c.printed);
  EXPECT_EQ(std::memcmp(&in, &raised, sizeof in), 0);  // the record goes on as it came
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogGateBoundTest,
    testing::Values(BoundCase{"ZeroByteAtTheEnd", "whole text", 11, "whole text"},
                    BoundCase{"ZeroByteInside", "first\0second", 13, "first"},
                    BoundCase{"ZeroByteBeyondTheLength", "cut here and not further", 8, "cut here"},
                    BoundCase{"LengthZero", "nothing", 0, ""}, BoundCase{"NegativeLength", "nothing", -4, ""}),
    [](const testing::TestParamInfo<BoundCase>& test) { return std::string(test.param.name); });

}  // namespace
