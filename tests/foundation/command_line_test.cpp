// The argument scan of the entry routine: socket number, help, options.
#include <gtest/gtest.h>

#include <vector>

#include "core/command_line.h"

namespace {

struct Case {
  std::vector<const char*> arguments;  // after the program name
  int32_t socketNumber;
  bool help;
};

class ParseCommandLineTest : public testing::TestWithParam<Case> {};

TEST_P(ParseCommandLineTest, GivesSocketNumberOrHelp) {
  const Case& c = GetParam();
  std::vector<const char*> argv{"dvrcore"};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  const dvr::CommandLine parsed = dvr::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(parsed.helpRequested, c.help);
  if (!c.help) {
    EXPECT_EQ(parsed.socketNumber, c.socketNumber);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseCommandLineTest,
                         testing::Values(Case{{}, -1, false},               // no argument: no supervisor link
                                         Case{{"-x", "5"}, 5, false},       // an option is skipped
                                         Case{{"5", "-h"}, 5, false},       // the scan ends at the number
                                         Case{{"-x", "-h"}, -1, true},      // help after an option
                                         Case{{"7abc"}, 7, false},          // conversion stops at a non-digit
                                         Case{{"--help"}, -1, false},       // two dashes never ask for help
                                         Case{{"-help"}, -1, true},         // second character 'h'
                                         Case{{"  12"}, 12, false},         // leading white space accepted
                                         Case{{"abc"}, 0, false},           // no digits: 0
                                         Case{{"-x", "-y"}, -1, false},     // only options: no link
                                         Case{{"4294967298"}, 2, false}));  // truncated to 32 bits

}  // namespace
