// LogMessage and the level query as seen by the event callback they call: the
// records they build, the 511-character stack text, the long level-0 text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace {

constexpr uint64_t kSource = 0x30000;

struct Raised {
  // A shallow copy whose data pointer is not followed after the callback returns; the bytes to
  // compare are in payload, copied during the call.
  _EventParmsIn record;
  std::string payload;  // record.length bytes at record.data
};

// What the capturing callback saw, and what it answers to a level query.
std::vector<Raised> g_raised;
int32_t g_configuredLevel = -1;

// The callback receives no context argument, so it records into g_raised and takes its answer from
// g_configuredLevel. Queries and texts land in the same list, in the order raised.
int32_t Capture(_EventParmsIn* in, _EventParmsOut* out) {
  Raised raised{*in, {}};
  // A level query comes with null data and keeps an empty payload. For a text, length counts the
  // terminating zero, so the payload holds that byte too.
  if (in->data != nullptr) raised.payload.assign(static_cast<const char*>(in->data), static_cast<size_t>(in->length));
  if (in->eventType == EVENT_TYPE_QUERY_LEVEL) out->result = g_configuredLevel;
  g_raised.push_back(raised);
  return 0;
}

class LogMessageTest : public testing::Test {
 protected:
  // Both globals outlive a test, so records or a level left by one would reach the next.
  void SetUp() override {
    g_raised.clear();
    g_configuredLevel = -1;
  }
  // The log texts raised (level queries left out).
  static std::vector<Raised> Texts() {
    std::vector<Raised> texts;
    for (const Raised& r : g_raised) {
      if (r.record.eventType != EVENT_TYPE_QUERY_LEVEL) texts.push_back(r);
    }
    return texts;
  }
};

struct LengthCase {
  size_t characters;
  int32_t level;
  size_t carried;  // characters that travel
};

class LogMessageLengthTest : public LogMessageTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(LogMessageLengthTest, CarriesTextWithItsTerminatingZero) {
  const LengthCase& c = GetParam();
  std::string text(c.characters, 'a');
  // Writing the last character needs at least one. With 512 characters at level 50 the 'z' is the
  // one lost, at level 0 it must arrive.
  text.back() = 'z';  // shows whether the end was cut
  dvr::LogMessage(kSource, Capture, c.level, "%s", text.c_str());

  const std::vector<Raised> texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  const _EventParmsIn& record = texts[0].record;
  EXPECT_EQ(record.length, static_cast<int32_t>(c.carried + 1));
  EXPECT_EQ(texts[0].payload, text.substr(0, c.carried) + std::string(1, '\0'));
  EXPECT_EQ(record.size, 224u);
  EXPECT_EQ(record.version, 1u);
  EXPECT_EQ(record.source, kSource);
  EXPECT_EQ(record.request, 0u);
  EXPECT_EQ(record.eventClass, 0x40u);
  EXPECT_EQ(record.eventType, 0x1000002u);
  EXPECT_EQ(EventLevel(&record), static_cast<uint64_t>(c.level));
  // Apart from the level, every params word must be zero.
  for (int word = 0; word < EVENT_PARAMS_WORDS; ++word) {
    if (word != EVENT_PARAMS_LEVEL) {
      EXPECT_EQ(record.params[word], 0u) << "params word " << word;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LogMessageLengthTest,
                         testing::Values(LengthCase{511, 50, 511},  // fits the stack buffer
                                         LengthCase{512, 0, 512},   // level 0: formatted again, whole
                                         LengthCase{512, 50, 511},  // other levels: cut
                                         LengthCase{2000, 0, 2000}));

TEST_F(LogMessageTest, FormatProducingNothingLogsNothing) {
  // Level 25 passes the unset level -1, so only the empty result can hold the text back.
  dvr::LogMessage(kSource, Capture, 25, "%s", "");
  EXPECT_TRUE(Texts().empty());
}

TEST_F(LogMessageTest, NegativeLevelIsWidenedWithoutSignExtension) {
  // As a 64-bit word the level must be 0xFFFFFFFF, not 0xFFFFFFFFFFFFFFFF.
  dvr::LogMessage(kSource, Capture, -1, "x");
  const std::vector<Raised> texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(EventLevel(&texts[0].record), 0xFFFFFFFFu);
}

TEST_F(LogMessageTest, AsksTheLevelFirstAndRaisesNothingBelowIt) {
  g_configuredLevel = 50;
  dvr::LogMessage(kSource, Capture, 49, "below");
  // The query alone was raised: 49 is below 50.
  ASSERT_EQ(g_raised.size(), 1u);
  const _EventParmsIn& query = g_raised[0].record;
  EXPECT_EQ(query.eventClass, 0x40u);
  EXPECT_EQ(query.eventType, 0x1u);
  EXPECT_EQ(query.source, kSource);
  EXPECT_EQ(query.size, 224u);
  EXPECT_EQ(query.data, nullptr);

  dvr::LogMessage(kSource, Capture, 50, "at");
  // The list was not cleared, but the first call left only a query, so the single text is from
  // this one.
  ASSERT_EQ(Texts().size(), 1u);
  // Length 3 takes in the literal's zero byte.
  EXPECT_EQ(Texts()[0].payload, std::string("at", 3));
}

TEST_F(LogMessageTest, LevelQueryAndEnabledCheck) {
  g_configuredLevel = -1;
  EXPECT_EQ(dvr::QueryLogLevel(kSource, Capture), -1);
  EXPECT_TRUE(dvr::IsLogLevelEnabled(kSource, Capture, 0));
  g_configuredLevel = 40;
  EXPECT_EQ(dvr::QueryLogLevel(kSource, Capture), 40);
  // The configured level is itself enabled: 39 fails against 40, 40 passes.
  EXPECT_FALSE(dvr::IsLogLevelEnabled(kSource, Capture, 39));
  EXPECT_TRUE(dvr::IsLogLevelEnabled(kSource, Capture, 40));
}

}  // namespace
