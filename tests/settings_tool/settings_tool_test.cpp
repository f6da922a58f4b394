// dvrcore-settings run as the operator runs it, on working directories that a
// real core has written, that are broken, and that a running core holds; and
// the core started afterwards on what the tool wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/examples/run_program.h"
#include "tests/harness/harness.h"
#include "xml_store/xml_document.h"

namespace dvrtest {
namespace {

// A plug-in of index 36 whose default level is 20.
constexpr const char* kMotionConfig = "id=0x240000\nlogdefault=20\n";

// core.xml without its load and open times, which each run of the core
// measures anew: what stays is what an edit could change.
std::string WithoutTimes(const std::string& text) {
  // Group 1 holds the leading space and the attribute name, so LoadTimeMs="12" becomes
  // LoadTimeMs="" and only the digits go. The pattern is static so that it is compiled once.
  static const std::regex times(R"(( (Load|Open)TimeMs)="[0-9]+")");
  return std::regex_replace(text, times, "$1=\"\"");
}

// GoogleTest builds a new fixture for each test, so each has its own StagedCore with motion.so as
// the plug-in added to it. A test that needs files written by a core must call RunCore first.
class SettingsTool : public testing::Test {
 protected:
  void SetUp() override { stage.AddProbe("motion.so", kMotionConfig); }

  // Runs the tool with its path put in front of the arguments. The vector is taken by value, so
  // the insertion leaves the caller's list alone: the refusal test still finds the command in
  // edit[0] afterwards.
  ProgramResult Tool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), DVRCORE_SETTINGS_TOOL);
    return RunProgram(arguments, kWaitLimit);
  }
  std::string Dir() const { return stage.WorkDir().string(); }

  // One whole run of the core: it reads the files, writes core.xml and plugins.xml, stops.
  void RunCore() const {
    CoreProcess core(stage);
    // A failing ASSERT leaves only this helper, not the test, which is why callers wrap RunCore in
    // ASSERT_NO_FATAL_FAILURE. SIGTERM is sent only after the start line, so that the run is a
    // complete one.
    ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
    ASSERT_TRUE(core.Signal(SIGTERM));
    ASSERT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  }

  StagedCore stage;
};

TEST_F(SettingsTool, CheckPassesWhatTheCoreWroteAndReportsEachErrorWithFileRowAndColumn) {
  ASSERT_NO_FATAL_FAILURE(RunCore());
  ProgramResult good = Tool({"check", Dir()});
  // A missing product.xml is reported but does not count as an error, so the exit code stays 0.
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_EQ(good.out, Dir() + "/product.xml: missing (the built-in product and version apply)\n" + Dir() +
                          "/core.xml: ok\n" + Dir() + "/plugins.xml: ok\n");

  // Product is never closed, so the error falls on the end tag of P: the tag P takes columns 1 to
  // 3 and Product columns 4 to 24, which gives 1:25.
  stage.WriteFile("product.xml", "<P><Product Version=\"1\"></P>");
  // The stray ampersand is what breaks this file. It stands in row 2 at column 26, behind the
  // indent, the element name and the Throttling attribute.
  stage.WriteFile("core.xml", "<Qorv>\n  <Memory Throttling=\"0\" & />\n</Qorv>\n");
  // This file is well-formed and so gets its ok line, but level 101 is one above the limit of 100.
  // That adds a warning at the Plugin tag, which starts at column 24.
  stage.WriteFile("core.xml.bak",
                  "<Qorv><Modules><Module><Plugin ID=\"2359296\" LogLevel=\"101\"/></Module>"
                  "</Modules></Qorv>");
  // The file the core wrote has to go first, since a directory cannot be created under a name
  // already taken.
  std::filesystem::remove(stage.WorkFile("plugins.xml"));
  std::filesystem::create_directory(stage.WorkFile("plugins.xml"));
  ProgramResult broken = Tool({"check", Dir()});
  EXPECT_EQ(broken.exitCode, 1) << broken.out << broken.err;
  EXPECT_EQ(broken.out,
            Dir() +
                "/product.xml:1:25: error: Error reading end tag. (the core keeps it as product.xml.broken and "
                "goes on without it)\n" +
                Dir() +
                "/core.xml:2:26: error: Error reading Attributes. (the core keeps it as core.xml.broken and "
                "goes on without it)\n" +
                Dir() + "/core.xml.bak: ok\n" + Dir() +
                "/core.xml.bak:1:24: warning: the core skips this Plugin entry (it needs integers ID and LogLevel, an "
                "index of at most 254 and a level of -1 to 100)\n" +
                Dir() + "/plugins.xml: error: it is a directory (the core cannot replace it)\n");
  // The check changes nothing: no copies, no repair.
  EXPECT_FALSE(stage.FileExists("core.xml.broken"));
  EXPECT_TRUE(stage.FileExists("core.xml.bak"));
}

TEST_F(SettingsTool, ShowListsEachPluginWithItsIdentityAndLevels) {
  ASSERT_NO_FATAL_FAILURE(RunCore());
  ProgramResult shown = Tool({"show", Dir()});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  // Index 36 is the upper half of the ID: 0x00240000 shifted right by 16 bits is 0x24. The level
  // of motion equals its default because no edit has set another.
  EXPECT_EQ(shown.out,
            "throttling: on\n"
            "index id       name             level default\n"
            "    0 80000000 core                -1      -1\n"
            "   36 00240000 motion              20      20\n");
}

TEST_F(SettingsTool, EditsAreWhatTheCoreThenUses) {
  ASSERT_NO_FATAL_FAILURE(RunCore());
  ProgramResult byName = Tool({"set-level", Dir(), "motion", "50"});
  EXPECT_EQ(byName.exitCode, 0) << byName.err;
  EXPECT_EQ(byName.out, "36 00240000 motion: level 50 (was 20)\n");
  // A number selects by index instead of by name; index 0 is the core's own entry.
  ProgramResult byIndex = Tool({"set-level", Dir(), "0", "10"});
  EXPECT_EQ(byIndex.out, "0 80000000 core: level 10 (was -1)\n") << byIndex.err;
  // The request is well formed but matches no entry, so it exits with 1 and not with the 2 of a
  // usage error.
  ProgramResult unknown = Tool({"set-level", Dir(), "recorder", "5"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err,
            "dvrcore-settings: no plug-in named recorder in " + Dir() + "/core.xml (see dvrcore-settings show)\n");
  ProgramResult throttling = Tool({"set-throttling", Dir(), "off"});
  EXPECT_EQ(throttling.out, "throttling: off (was on)\n") << throttling.err;
  struct stat status {};
  ASSERT_EQ(stat(stage.WorkFile("core.xml").c_str(), &status), 0);
  // The mask drops the file type bits and keeps all permission bits, so the edited file must be
  // readable and writable by its owner and nothing more.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The core takes them at its next start and writes them back at its end.
  ASSERT_NO_FATAL_FAILURE(RunCore());
  const std::string written = WithoutTimes(stage.ReadFile("core.xml"));
  // The core's ID 0x80000000 is stored as a signed 32-bit number, hence the negative value.
  EXPECT_NE(written.find("<Memory ID=\"-2147483648\" Throttling=\"0\" />"), std::string::npos) << written;
  // 2359296 is 0x240000 in decimal. The edited level 50 stands beside the plug-in's own default
  // 20: a stored level wins over the default but does not replace it.
  EXPECT_NE(written.find("ID=\"2359296\" Filename=\"motion.so\" Opened=\"1\" LoadTimeMs=\"\" OpenTimeMs=\"\" "
                         "OpenCode=\"0\" LogLevel=\"50\" LogLevelDefault=\"20\""),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"\" OpenTimeMs=\"\" OpenCode=\"0\" "
                         "LogLevel=\"10\""),
            std::string::npos)
      << written;
}

TEST_F(SettingsTool, EditOfANewDirectoryStartsTheCoresFile) {
  // No core has run here, so there is no entry to take a name or an old level from: the tool
  // prints ? and -1. The ID follows from the index, as 36 shifted left by 16 bits is 0x240000.
  ProgramResult level = Tool({"set-level", Dir(), "36", "70"});
  EXPECT_EQ(level.exitCode, 0) << level.err;
  EXPECT_EQ(level.out, "36 00240000 ?: level 70 (was -1)\n");
  dvr::xml::XmlDocument document;
  ASSERT_EQ(document.LoadFileChecked(stage.WorkFile("core.xml").string()), dvr::xml::FileCondition::kLoaded);
  ASSERT_NO_FATAL_FAILURE(RunCore());
  // The level stored before the plug-in was ever loaded must outlast a start in which motion.so
  // brings its default of 20.
  EXPECT_NE(stage.ReadFile("core.xml").find("OpenCode=\"0\" LogLevel=\"70\" LogLevelDefault=\"20\""), std::string::npos)
      << stage.ReadFile("core.xml");
}

TEST_F(SettingsTool, EditsRefuseWhileACoreRunsAndOnAFileTheyCannotRead) {
  ASSERT_NO_FATAL_FAILURE(RunCore());
  // Kept for the comparison after the second run: with both edits refused, that run must leave the
  // same content except for the times.
  const std::string before = WithoutTimes(stage.ReadFile("core.xml"));
  {
    CoreProcess core(stage);
    // The edits are tried only once the core reports its start; before that it might not hold the
    // lock yet.
    ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
    for (const std::vector<std::string>& edit :
         {std::vector<std::string>{"set-level", Dir(), "motion", "5"}, {"set-throttling", Dir(), "off"}}) {
      ProgramResult refused = Tool(edit);
      EXPECT_EQ(refused.exitCode, 1) << edit[0];
      EXPECT_EQ(refused.err, "dvrcore-settings: a core runs in " + Dir() +
                                 " (it holds the directory's lock): stop it first, or change the level while it runs "
                                 "with a settings update\n");
    }
    // Reading needs no lock.
    EXPECT_EQ(Tool({"show", Dir()}).exitCode, 0);
    EXPECT_EQ(Tool({"check", Dir()}).exitCode, 0);
    ASSERT_TRUE(core.Signal(SIGTERM));
    ASSERT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  }
  EXPECT_EQ(WithoutTimes(stage.ReadFile("core.xml")), before);

  // The text ends inside the Memory tag. Its name begins at column 8, after the six characters of
  // the first tag and the opening bracket, and the error points there.
  stage.WriteFile("core.xml", "<Qorv><Memory");
  ProgramResult broken = Tool({"set-throttling", Dir(), "off"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.err,
            "dvrcore-settings: " + Dir() +
                "/core.xml:1:8: error: Failed to read Element name\ndvrcore-settings: nothing changed; mend "
                "the file first\n");
  EXPECT_EQ(stage.ReadFile("core.xml"), "<Qorv><Memory");
}

TEST_F(SettingsTool, UsageErrorsExitWithTwoAndChangeNothing) {
  struct Case {
    std::vector<std::string> arguments;
    const char* error;  // the first line on stderr
  };
  const std::string dir = Dir();
  // The numeric cases lie just past their limits, 101 for a level and 255 for an index. Each row
  // must be turned down before anything is written.
  const Case cases[] = {
      {{}, "Usage: dvrcore-settings COMMAND DIR [ARGUMENTS]"},
      {{"check"}, "Usage: dvrcore-settings COMMAND DIR [ARGUMENTS]"},
      {{"remove", dir}, "Usage: dvrcore-settings COMMAND DIR [ARGUMENTS]"},
      {{"set-level", dir, "motion"}, "Usage: dvrcore-settings COMMAND DIR [ARGUMENTS]"},
      {{"set-level", dir, "motion", "101"}, "dvrcore-settings: a level runs from -1 (none) to 100: 101"},
      {{"set-level", dir, "motion", "high"}, "dvrcore-settings: a level runs from -1 (none) to 100: high"},
      {{"set-level", dir, "255", "5"}, "dvrcore-settings: an index runs from 0 to 254: 255"},
      {{"set-throttling", dir, "1"}, "dvrcore-settings: throttling is on or off: 1"},
  };
  for (const Case& c : cases) {
    ProgramResult result = Tool(c.arguments);
    EXPECT_EQ(result.exitCode, 2) << c.error;
    // The usage text runs over several lines, so only the first is compared. Without a line break
    // find returns npos and substr takes the whole text.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.error);
  }
  // No core runs in this test, so a core.xml could only have come from the tool.
  EXPECT_FALSE(stage.FileExists("core.xml"));

  ProgramResult nowhere = Tool({"check", Dir() + "/nowhere"});
  EXPECT_EQ(nowhere.exitCode, 1);
  EXPECT_EQ(nowhere.err, "dvrcore-settings: " + Dir() + "/nowhere: No such file or directory\n");

  ProgramResult help = Tool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. Help that was asked for goes to stdout with code 0.
  EXPECT_EQ(help.out.rfind("Usage: dvrcore-settings COMMAND DIR [ARGUMENTS]\n", 0), 0u) << help.out;
}

}  // namespace
}  // namespace dvrtest
