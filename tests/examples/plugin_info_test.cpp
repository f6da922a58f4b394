// dvrcore-plugin-info against the sample plug-ins (accepted, described) and
// against broken ones (refused or failed, with the core's own texts and
// distinct exit codes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/examples/run_program.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

// Outer limit for one whole inspector process. It lies well above the per-step limits passed with
// --timeout (1, 5 and 10 seconds), so that a single hung step is reported by the inspector itself
// and not cut off by RunProgram, which would leave no report to check.
constexpr std::chrono::milliseconds kLimit{30000};
// The inspector's exit codes as the tests tell them apart: refused means the plug-in would not be
// taken, failed means it crashed or hung while being called, usage means the command line was bad.
constexpr int kAccepted = 0, kRefused = 1, kUsage = 2, kFailed = 3;

// The plug-in path comes first and the options follow it. No working directory is given, so the
// inspector runs in the test's own.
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

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// SampleCase. Failure messages then show a file name where they would otherwise dump the bytes of
// the struct.
void PrintTo(const SampleCase& c, std::ostream* out) { *out << fs::path(c.path).filename().string(); }

class InspectorSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(InspectorSamples, DescribesTheSampleAndAcceptsIt) {
  const SampleCase& c = GetParam();
  const ProgramResult result = Inspect(c.path, {"--json"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, kAccepted) << result.out << result.err;
  EXPECT_NE(result.out.find("\"outcome\":\"accepted\""), std::string::npos) << result.out;
  // These are plain substring searches, so the expected texts depend on the report having no
  // spaces between tokens and on the order of its keys.
  for (const std::string& expected : c.jsonHas) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << "missing " << expected << " in " << result.out;
  }
  EXPECT_NE(result.out.find("\"unload\":{\"result\":0,\"error\":0}"), std::string::npos) << result.out;
}

// The expected index is the ID shifted right by 16 bits: 0x00200000 gives 32 and 0x00230000 gives
// 35. The name generator reduces each path to its stem, since a test name may not contain slashes
// or dots.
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
    [](const testing::TestParamInfo<SampleCase>& test) { return fs::path(test.param.path).stem().string(); });

// The expected pieces include the padding between label and value, so a change to the column width
// of the text report fails here even when the values are right.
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
  EXPECT_NE(result.out.find("\"level\":25,\"result\":0,\"text\":\"hello from Load\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"className\":\"EVENT_TO_SUPERVISOR\""), std::string::npos) << result.out;
  // This and the next check concern the description of the plug-in, its subscription and default
  // level, and not the events it raised.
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

// Has no members of its own; a separate class gives the broken plug-ins their own suite and
// parameter type.
class InspectorBroken : public testing::TestWithParam<BrokenCase> {};

// Each plug-in is inspected twice, once for the text report and once with --json, and both runs
// must end with the same exit code.
TEST_P(InspectorBroken, RefusesWithTheCoresReason) {
  const BrokenCase& c = GetParam();
  const ProgramResult text = Inspect(Inspected(c.name), c.extra);
  ASSERT_FALSE(text.timedOut);
  EXPECT_EQ(text.exitCode, c.exitCode) << text.out << text.err;
  // The label and its padding are part of the search, so the reason has to stand on its own line
  // of the report. The next check wants the same reason on standard error as well.
  EXPECT_NE(text.out.find(std::string("  reason           ") + c.reason), std::string::npos) << text.out;
  EXPECT_NE(text.err.find(c.reason), std::string::npos) << text.err;

  // Copied because the parameter is const; options such as hang's --timeout must apply to the JSON
  // run too.
  std::vector<std::string> json = c.extra;
  json.push_back("--json");
  const ProgramResult scripted = Inspect(Inspected(c.name), json);
  EXPECT_EQ(scripted.exitCode, c.exitCode);
  EXPECT_NE(scripted.out.find("\"accepted\":false"), std::string::npos) << scripted.out;
}

// index256 sits just past the limit: 0x01000000 shifted right by 16 bits is 256. Only hang passes
// a timeout, one second, because it has to wait that limit out in both runs.
INSTANTIATE_TEST_SUITE_P(
    Broken, InspectorBroken,
    testing::Values(
        BrokenCase{"noload", {}, kRefused, "Core: Failed to load plugin: noload.so (missing symbol)"},
        BrokenCase{"loadfails", {}, kRefused, "plugin loadfails.so load returned 0 error 7"},
        BrokenCase{"index256",
                   {},
                   kRefused,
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
    [](const testing::TestParamInfo<BrokenCase>& test) { return std::string(test.param.name); });

// --lifecycle: the steps as the JSON report lists them.
struct Lifecycle {
  ProgramResult run;
  // Holds a discarded value when the output was not valid JSON; see Run.
  nlohmann::json report;
  // Throws when the report lacks either key, so the fault test returns before calling this for a
  // plug-in refused at Load.
  const nlohmann::json& steps() const { return report.at("lifecycle").at("steps"); }
  // The first step that neither passed nor was skipped, or null.
  nlohmann::json failed() const {
    // Steps marked "not reached" count here as well. The result is still the culprit, because the
    // list is in running order and those steps come after the one that failed.
    for (const auto& step : steps()) {
      if (step.at("outcome") != "passed" && step.at("outcome") != "skipped") return step;
    }
    return nullptr;
  }
  bool hasNote(const std::string& text) const {
    for (const auto& note : report.at("notes")) {
      if (note.get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Base for the --lifecycle tests: a fresh working directory for each test, and Run to start the
// inspector there and parse its report.
class InspectorLifecycle : public testing::Test {
 protected:
  // Plug-ins write their files into the working directory, as in the core's.
  void SetUp() override {
    // The process ID keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("lifecycle-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The timeout is in seconds and applies to each step, while kLimit bounds the whole run.
  Lifecycle Run(const std::string& plugin, const char* timeout = "10") const {
    Lifecycle result;
    result.run =
        RunProgram({DVRCORE_INSPECTOR, plugin, "--lifecycle", "--json", "--timeout", timeout}, kLimit, dir_.string());
    // The last argument turns exceptions off, so output that is not JSON gives a discarded value
    // and the test can print the raw text.
    result.report = nlohmann::json::parse(result.run.out, nullptr, false);
    return result;
  }

  fs::path dir_;
};

struct FaultCase {
  const char* name;
  int exitCode;
  const char* step;         // the step that failed, "" when none did
  const char* outcome;      // its outcome
  const char* note;         // a note the report must carry, "" for none
  const char* detail = "";  // the failed step's detail, when it matters
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name << ".so"; }

// Seconds per step: what a hang costs, and what every other step may take on
// a loaded machine under a sanitizer.
constexpr const char* kHangLimit = "5";

// Takes the parameter through WithParamInterface because TestWithParam would bring in a second
// testing::Test base beside the one from InspectorLifecycle.
class InspectorLifecycleFaults : public InspectorLifecycle, public testing::WithParamInterface<FaultCase> {};

TEST_P(InspectorLifecycleFaults, NamesTheStepAndTheVerdict) {
  const FaultCase& c = GetParam();
  const Lifecycle result = Run(Inspected(c.name), kHangLimit);
  ASSERT_FALSE(result.run.timedOut);
  ASSERT_FALSE(result.report.is_discarded()) << result.run.out;
  EXPECT_EQ(result.run.exitCode, c.exitCode) << result.run.out << result.run.err;
  // Checked before the early return below, since cppentry is refused and its note is the only
  // thing that explains why.
  if (*c.note != '\0') {
    EXPECT_TRUE(result.hasNote(c.note)) << result.report.at("notes");
  }
  if (c.exitCode == kRefused) return;  // refused at Load: the core never drives it
  const nlohmann::json failed = result.failed();
  // Some faults, such as keeps and nomatch, break no step: the plug-in is accepted and only the
  // note tells of the problem.
  if (*c.step == '\0') {
    EXPECT_TRUE(failed.is_null()) << failed;
    return;
  }
  ASSERT_FALSE(failed.is_null()) << result.steps();
  EXPECT_EQ(failed.at("step"), c.step);
  EXPECT_EQ(failed.at("outcome"), c.outcome);
  if (*c.detail != '\0') {
    EXPECT_EQ(failed.at("detail"), c.detail);
  }
  EXPECT_NE(result.report.at("reason").get<std::string>().find(c.step), std::string::npos) << result.report;
  // A hang is given up on after the step's own limit, and the steps after it never ran.
  if (std::string(c.outcome) == "hung") {
    // With a limit of "5" this means at least 5000 milliseconds. There is no upper bound, as a
    // loaded machine may notice the hang later.
    EXPECT_GE(failed.at("milliseconds").get<int>(), 1000 * std::stoi(kHangLimit));
  }
  // Holds for a crash as for a hang: the run does not go on past the failed step, so the last
  // entry can never have passed.
  EXPECT_EQ(result.steps().back().at("outcome"), "not reached");
}

// nomatch's mask 0x2 shares bit 1 with the key 0x2000002 but lacks bit 25, and the note expects no
// match, so one common bit is not enough. In cppentry's mangled name the numbers are name lengths
// (5 for probe, 12 for _LoadParmsIn), so renaming a parameter type changes the expected text.
INSTANTIATE_TEST_SUITE_P(
    Faults, InspectorLifecycleFaults,
    testing::Values(
        FaultCase{"behaves", kAccepted, "", "", ""}, FaultCase{"hangopen", kFailed, "Open", "hung", ""},
        FaultCase{"hangclose", kFailed, "Close", "hung", ""},
        FaultCase{"deafworker", kFailed, "joining the worker thread", "hung", ""},
#ifdef DVRCORE_TEST_SANITIZED
        // The sanitizer runtime catches the fault and exits with its own code.
        FaultCase{"crashwrite", kFailed, "Write (a log text)", "ended the process", ""},
#else
        FaultCase{"crashwrite", kFailed, "Write (a log text)", "crashed", "", "signal 11 (Segmentation fault)"},
#endif
        FaultCase{"keeps", kAccepted, "", "", "video record 3 of 3 retained and never released by Unload"},
        FaultCase{"nomatch", kAccepted, "", "",
                  "mask 0x0000000000000002 for EVENT_CLASS_LOG selects none of the core's records (the core's log "
                  "texts have the "
                  "delivery key 0x0000000002000002)"},
        FaultCase{"cppentry", kRefused, "", "",
                  "missing symbol Load, but the C++ function probe::Load(_LoadParmsIn*, _LoadParmsOut*) is exported as "
                  "_ZN5probe4LoadEP12_LoadParmsInP13_LoadParmsOut: declare the entry points extern \"C\""}),
    [](const testing::TestParamInfo<FaultCase>& test) { return std::string(test.param.name); });

// The comparison covers order and count: all three records, in the order they were delivered.
TEST_F(InspectorLifecycle, RetainedBuffersAreListed) {
  const Lifecycle keeps = Run(Inspected("keeps"));
  EXPECT_EQ(keeps.report.at("lifecycle").at("retainedAtUnload"),
            nlohmann::json({"video record 1 of 3", "video record 2 of 3", "video record 3 of 3"}));
}

TEST_F(InspectorLifecycle, HelpersWorkInCAndCxx) {
  for (const char* name : {"helpers_c", "helpers_cpp"}) {
    // Adds the plug-in's name to any failure below, which would otherwise not show which of the
    // two builds it came from.
    SCOPED_TRACE(name);
    const Lifecycle result = Run(Inspected(name));
    ASSERT_EQ(result.run.exitCode, kAccepted) << result.run.out << result.run.err;
    EXPECT_TRUE(result.failed().is_null()) << result.steps();
    std::vector<std::string> texts;
    int releases = 0;
    for (const auto& event : result.report.at("events")) {
      // Three frames give three releases: frame 2 releases frame 1, frame 3 releases frame 2, and
      // Close releases frame 3.
      if (event.at("className") == "EVENT_RELEASE") ++releases;
      if (!event.at("text").get<std::string>().empty()) texts.push_back(event.at("text"));
    }
    // What the plug-in read with the accessors, in delivery order.
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "helpers: level -1", "helpers: log level 25", "helpers: frame 1 start 1 camera lifecycle bytes 3072",
                  "helpers: frame 2 start 0 camera lifecycle bytes 3072",
                  "helpers: frame 3 start 1 camera lifecycle bytes 3072", "helpers: packet for index 66"}));
    // The previous frame released as each new one arrived, the last in Close: nothing kept.
    EXPECT_EQ(releases, 3);
    EXPECT_TRUE(result.report.at("lifecycle").at("retainedAtUnload").empty());
  }
}

class InspectorLifecycleSamples : public InspectorLifecycle, public testing::WithParamInterface<const char*> {};

TEST_P(InspectorLifecycleSamples, PassEveryStepAndReleaseEverything) {
  const Lifecycle result = Run(GetParam());
  ASSERT_EQ(result.run.exitCode, kAccepted) << result.run.out << result.run.err;
  EXPECT_TRUE(result.failed().is_null()) << result.steps();
  EXPECT_TRUE(result.report.at("lifecycle").at("retainedAtUnload").empty());
  // The wording is taken from the note that nomatch provokes; a sample must subscribe to something
  // the core really delivers.
  EXPECT_FALSE(result.hasNote("selects none")) << result.report.at("notes");
  EXPECT_EQ(result.steps().back().at("step"), "closing the library");
}

INSTANTIATE_TEST_SUITE_P(Samples, InspectorLifecycleSamples,
                         testing::Values(DVRCORE_SAMPLE_FILELOG, DVRCORE_SAMPLE_CONTROL, DVRCORE_SAMPLE_DEMOCAM,
                                         DVRCORE_SAMPLE_RECORDER, DVRCORE_SAMPLE_MOTION),
                         [](const testing::TestParamInfo<const char*>& test) {
                           return fs::path(test.param).stem().string();
                         });

TEST(Inspector, RefusesAFileThatIsNotALibrary) {
  const fs::path dir = fs::temp_directory_path() / ("inspector-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path junk = dir / "junk.so";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // inspector opens the file.
  std::ofstream(junk) << "not a shared object\n";
  const ProgramResult result = Inspect(junk.string());
  EXPECT_EQ(result.exitCode, kRefused) << result.out;
  // Only the prefix is compared, because the text after the colon comes from the dynamic loader
  // and varies between systems.
  EXPECT_NE(result.out.find("  reason           Core: Failed to load plugin 'junk.so': "), std::string::npos)
      << result.out;

  // A real library under a name the core never picks up is refused as well.
  const fs::path renamed = dir / "filelog.so.1";
  // The content is a sample that is accepted under its usual name, so the refusal can only come
  // from the ending ".so.1".
  fs::copy_file(DVRCORE_SAMPLE_FILELOG, renamed);
  const ProgramResult ignored = Inspect(renamed.string());
  EXPECT_EQ(ignored.exitCode, kRefused) << ignored.out;
  EXPECT_NE(ignored.out.find("only takes files whose name ends in \".so\""), std::string::npos) << ignored.out;
  fs::remove_all(dir);
}

TEST(Inspector, BadUsageExitsWithTwo) {
  // Calls RunProgram directly, as Inspect would always add a plug-in path.
  EXPECT_EQ(RunProgram({DVRCORE_INSPECTOR}, kLimit).exitCode, kUsage);
  EXPECT_EQ(Inspect(DVRCORE_SAMPLE_FILELOG, {"--bogus"}).exitCode, kUsage);
  EXPECT_EQ(Inspect(DVRCORE_SAMPLE_FILELOG, {"--timeout", "0"}).exitCode, kUsage);
}

}  // namespace
}  // namespace dvrtest
