// dvrcore-plugin-info against the sample plug-ins (accepted, described) and
// against broken ones (refused or failed, with the core's own texts and
// distinct exit codes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/examples/run_program.h"

namespace {

namespace fs = std::filesystem;
using dvrtest::ProgramResult;
using dvrtest::RunProgram;

constexpr std::chrono::milliseconds kLimit{30000};
constexpr int kAccepted = 0, kRefused = 1, kUsage = 2, kFailed = 3;

ProgramResult Inspect(const std::string& plugin, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {DVRCORE_INSPECTOR, plugin};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProgram(argv, kLimit);
}

std::string Inspected(const std::string& name) { return std::string(DVRCORE_INSPECTED_DIR) + "/" + name + ".so"; }

struct SampleCase {
  const char* path;
  std::vector<std::string> jsonHas;  // substrings of the --json output
};

void PrintTo(const SampleCase& c, std::ostream* out) { *out << fs::path(c.path).filename().string(); }

class InspectorSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(InspectorSamples, DescribesTheSampleAndAcceptsIt) {
  const SampleCase& c = GetParam();
  const ProgramResult result = Inspect(c.path, {"--json"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, kAccepted) << result.out << result.err;
  EXPECT_NE(result.out.find("\"outcome\":\"accepted\""), std::string::npos) << result.out;
  for (const std::string& expected : c.jsonHas) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << "missing " << expected << " in " << result.out;
  }
  EXPECT_NE(result.out.find("\"unload\":{\"result\":0,\"error\":0}"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, InspectorSamples,
    testing::Values(
        SampleCase{DVRCORE_SAMPLE_FILELOG,
                   {"\"id\":\"0x00200000\"", "\"index\":32", "\"wantsWrite\":true", "\"wantsWorkerThread\":false",
                    "{\"class\":\"0x40\",\"name\":\"EVENT_CLASS_LOG\",\"mask\":\"0x0000000002000002\","
                    "\"passes\":[\"the core's log texts\"]}",
                    "\"Write\":true", "\"Read\":false"}},
        SampleCase{DVRCORE_SAMPLE_CONTROL,
                   {"\"id\":\"0x00210000\"", "\"index\":33", "\"wantsWrite\":false", "\"IOCTL\":true"}},
        SampleCase{DVRCORE_SAMPLE_DEMOCAM,
                   {"\"id\":\"0x00220000\"", "\"index\":34", "\"wantsWorkerThread\":true", "\"logLevelDefault\":10"}},
        SampleCase{DVRCORE_SAMPLE_RECORDER,
                   {"\"id\":\"0x00230000\"", "\"index\":35", "\"wantsWrite\":true",
                    "{\"class\":\"0x1\",\"name\":\"EVENT_CLASS_1\",\"mask\":\"0x0000000002000100\""}}),
    [](const testing::TestParamInfo<SampleCase>& info) { return fs::path(info.param.path).stem().string(); });

TEST(Inspector, TextReportNamesTheClassBitsAndFlags) {
  const ProgramResult result = Inspect(DVRCORE_SAMPLE_FILELOG);
  EXPECT_EQ(result.exitCode, kAccepted);
  for (const char* expected :
       {"filelog.so: the core would accept it", "ID               0x00200000 (plug-in index 32, log name \"filelog\")",
        "0x0000000002000002 EVENT_CLASS_LOG (log records); passes the core's log texts", "Write calls      yes",
        "worker thread    no", "default level    none (0)", "entry points     Load Unload Open Close Write IOCTL",
        "not exported     Read Seek", "Unload           returned 0 error 0", "events raised    none"}) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << "missing '" << expected << "' in\n" << result.out;
  }
}

TEST(Inspector, RecordsTheEventsRaisedDuringLoad) {
  const ProgramResult result = Inspect(Inspected("chatty"), {"--json"});
  EXPECT_EQ(result.exitCode, kAccepted) << result.out << result.err;
  // The level query is answered with -1; the log text and the packet are recorded.
  EXPECT_NE(result.out.find("\"className\":\"EVENT_CLASS_LOG\",\"type\":\"0x0000000000000001\""), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"result\":-1"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"level\":25,\"result\":0,\"text\":\"hello from Load\""), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"className\":\"EVENT_TO_SUPERVISOR\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"passes\":[\"the core's memory status document\"]"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"logLevelDefault\":40"), std::string::npos) << result.out;
}

struct BrokenCase {
  const char* name;  // file stem in the inspected-plugins directory
  std::vector<std::string> extra;
  int exitCode;
  const char* reason;  // substring of the reason line
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name << ".so"; }

class InspectorBroken : public testing::TestWithParam<BrokenCase> {};

TEST_P(InspectorBroken, RefusesWithTheCoresReason) {
  const BrokenCase& c = GetParam();
  const ProgramResult text = Inspect(Inspected(c.name), c.extra);
  ASSERT_FALSE(text.timedOut);
  EXPECT_EQ(text.exitCode, c.exitCode) << text.out << text.err;
  EXPECT_NE(text.out.find(std::string("  reason           ") + c.reason), std::string::npos) << text.out;
  EXPECT_NE(text.err.find(c.reason), std::string::npos) << text.err;

  std::vector<std::string> json = c.extra;
  json.push_back("--json");
  const ProgramResult scripted = Inspect(Inspected(c.name), json);
  EXPECT_EQ(scripted.exitCode, c.exitCode);
  EXPECT_NE(scripted.out.find("\"accepted\":false"), std::string::npos) << scripted.out;
}

INSTANTIATE_TEST_SUITE_P(
    Broken, InspectorBroken,
    testing::Values(
        BrokenCase{"noload", {}, kRefused, "Core: Failed to load plugin: noload.so (missing symbol)"},
        BrokenCase{"loadfails", {}, kRefused, "plugin loadfails.so load returned 0 error 7"},
        BrokenCase{"index256", {}, kRefused,
                   "plugin index256.so ID 0x01000000 exceeds the log level array size, set LogLevelArraySize to 0xfff"},
        BrokenCase{"coreid", {}, kRefused, "plugin coreid.so ID 0x80000000 already loaded"},
        BrokenCase{"zeroid", {}, kRefused, "plugin zeroid.so ID 0x00000000 is not a valid plug-in ID"},
#ifdef DVRCORE_TEST_SANITIZED
        // A sanitizer runtime catches the fault and exits instead of dying of it,
        // with its own exit code (AddressSanitizer 1, ThreadSanitizer 66).
        BrokenCase{"crash", {}, kFailed, "ended the process with exit code "},
#else
        BrokenCase{"crash", {}, kFailed, "crashed while Load: signal 11"},
#endif
        BrokenCase{"hang", {"--timeout", "1"}, kFailed, "did not return while Load"}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

TEST(Inspector, RefusesAFileThatIsNotALibrary) {
  const fs::path dir = fs::temp_directory_path() / ("inspector-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path junk = dir / "junk.so";
  std::ofstream(junk) << "not a shared object\n";
  const ProgramResult result = Inspect(junk.string());
  EXPECT_EQ(result.exitCode, kRefused) << result.out;
  EXPECT_NE(result.out.find("  reason           Core: Failed to load plugin 'junk.so': "), std::string::npos)
      << result.out;

  // A real library under a name the core never picks up is refused as well.
  const fs::path renamed = dir / "filelog.so.1";
  fs::copy_file(DVRCORE_SAMPLE_FILELOG, renamed);
  const ProgramResult ignored = Inspect(renamed.string());
  EXPECT_EQ(ignored.exitCode, kRefused) << ignored.out;
  EXPECT_NE(ignored.out.find("only takes files whose name ends in \".so\""), std::string::npos) << ignored.out;
  fs::remove_all(dir);
}

TEST(Inspector, BadUsageExitsWithTwo) {
  EXPECT_EQ(RunProgram({DVRCORE_INSPECTOR}, kLimit).exitCode, kUsage);
  EXPECT_EQ(Inspect(DVRCORE_SAMPLE_FILELOG, {"--bogus"}).exitCode, kUsage);
  EXPECT_EQ(Inspect(DVRCORE_SAMPLE_FILELOG, {"--timeout", "0"}).exitCode, kUsage);
}

}  // namespace
