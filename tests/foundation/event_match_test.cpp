// The matching rule as pure functions: the delivery and request keys derived
// from a type word, and the test of a key against a plug-in's masks.
#include <gtest/gtest.h>

#include <string>

#include "event_bus/event_match.h"

namespace {

struct KeyCase {
  const char* name;
  uint64_t type;
  uint64_t delivery;
  uint64_t request;
};

class EventKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(EventKeyTest, DerivesBothKeys) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(dvr::DeliveryKey(c.type), c.delivery);
  EXPECT_EQ(dvr::RequestKey(c.type), c.request);
}

constexpr uint64_t Bit(int n) { return uint64_t{1} << n; }

INSTANTIATE_TEST_SUITE_P(
    Table, EventKeyTest,
    testing::Values(KeyCase{"Zero", 0, 0, 0}, KeyCase{"LowBitsUnchanged", 0xFFFFFF, 0xFFFFFF, 0xFFFFFF},
                    KeyCase{"LogText", EVENT_TYPE_HOST_LOG_TEXT, Bit(1) | Bit(25), Bit(1) | Bit(23)},
                    KeyCase{"Document", EVENT_TYPE_HOST_DOCUMENT, Bit(4) | Bit(25), Bit(4) | Bit(23)},
                    KeyCase{"Bit23", Bit(23), Bit(23), Bit(23)},
                    KeyCase{"Bits23And24", Bit(23) | Bit(24), Bit(23) | Bit(25), Bit(23)},
                    // Bit 63 falls off the delivery key and lands on bit 62 of the request key.
                    KeyCase{"Bit63", Bit(63), 0, Bit(62)}, KeyCase{"Bit62", Bit(62), Bit(63), Bit(61)}),
    [](const testing::TestParamInfo<KeyCase>& test) { return std::string(test.param.name); });

struct MatchCase {
  const char* name;
  uint64_t eventClass;
  uint64_t key;
  int maskIndex;  // the one mask that is set, to `mask`
  uint64_t mask;
  bool matches;
};

class MatchesTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchesTest, ContainsTheKeyInTheMaskOfACarriedClassBit) {
  const MatchCase& c = GetParam();
  uint64_t subscriptions[EVENT_CLASS_BIT_COUNT] = {};
  subscriptions[c.maskIndex] = c.mask;
  EXPECT_EQ(dvr::Matches(c.eventClass, c.key, subscriptions), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MatchesTest,
    testing::Values(MatchCase{"KeyZeroMatchesAnEmptyMask", EVENT_CLASS_8, 0, 3, 0, true},
                    MatchCase{"KeyInsideTheMask", EVENT_CLASS_8, 0x5, 3, 0x7, true},
                    MatchCase{"KeyPartlyOutsideTheMask", EVENT_CLASS_8, 0x9, 3, 0x7, false},
                    MatchCase{"OnlyMasksOfCarriedClassBitsCount", EVENT_CLASS_8, 0x5, 2, ~uint64_t{0}, false},
                    MatchCase{"AnyCarriedClassBitMayMatch", EVENT_CLASS_1 | EVENT_CLASS_400, 0x5, 8, 0x5, true},
                    MatchCase{"LogClassUsesMask6", EVENT_CLASS_LOG, 0x5, 6, 0x5, true},
                    MatchCase{"Class80UsesMask7", EVENT_CLASS_80, 0x5, 7, 0x5, true},
                    // Bits of the class word other than the nine class bits play no part.
                    MatchCase{"NoClassBitMatchesNothing", EVENT_CLASS_CONFIG | 0x800, 0, 0, 0, false},
                    MatchCase{"OtherBitsBesideAClassBit", EVENT_CLASS_2 | EVENT_CLASS_CONFIG | Bit(40), 0, 1, 0, true}),
    [](const testing::TestParamInfo<MatchCase>& test) { return std::string(test.param.name); });

TEST(SourceIndexTest, CoreAndAPluginOfIndexZeroShareLogLevelEntryZero) {
  EXPECT_EQ(PLUGIN_INDEX(CORE_SOURCE_ID), 0u);
  EXPECT_EQ(PLUGIN_INDEX(0x0000FFFFULL), 0u);
  EXPECT_EQ(PLUGIN_INDEX(0x0FFF0000ULL), 0xFFFu);
  EXPECT_EQ(PLUGIN_INDEX(0xF0001234ULL), 0u);  // bits outside 16-27 do not count
}

}  // namespace
