// The Debian packages as an operator gets them: the CTest fixture
// Packages.Build has made them with cpack from this build tree, dpkg-deb
// unpacks each into a scratch root of its own, and the test checks what lands
// where: the runtime package holds the
// core, the tools, every first-party plug-in the build made, the empty
// protected plug-in directory, every man page of docs/man and the systemd
// unit; the development package holds the SDK and nothing to run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/examples/run_program.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

// Applies to each dpkg-deb or systemd-analyze run on its own, not to the suite as a whole.
constexpr std::chrono::minutes kLimit{2};

// Reads in binary so the gzip bytes compared later arrive unchanged. A file that cannot be opened
// yields an empty string, which then fails the caller's search.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything under root, as paths relative to it ("usr/bin/dvrcore").
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> entries;
  // The iterator yields directories as well as files and does not descend into symlinked
  // directories.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries.insert(fs::relative(entry.path(), root).string());
  }
  return entries;
}

class Packages : public testing::Test {
 protected:
  // Unpacks both packages once for the whole suite. The tests share the two trees, so they must
  // leave them unmodified.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "dvrcore-packages-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, hence the writable buffer. scratch_ is assigned
    // only after it succeeds, so an empty scratch_ tells the teardown that there is nothing to
    // remove.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    for (const char* package : {"runtime", "dev"}) {
      const fs::path deb = Deb(package);
      ASSERT_TRUE(fs::exists(deb)) << deb << ": run the tests through ctest (Packages.Build makes the packages)";
      const ProgramResult unpack = RunProgram({DVRCORE_DPKG_DEB, "-x", deb.string(), Root(package).string()}, kLimit);
      ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
    }
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all reports a failed cleanup there instead of throwing.
    std::error_code ignored;
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }
  // The runtime package is built for one architecture and the development one for all, so the file
  // names differ in their suffix too. Any name but "runtime" selects the development package.
  static fs::path Deb(const std::string& package) {
    return fs::path(DVRCORE_PACKAGES_DIR) /
           (package == "runtime" ? "dvrcore_" DVRCORE_VERSION "_amd64.deb" : "dvrcore-dev_" DVRCORE_VERSION "_all.deb");
  }
  static fs::path Root(const std::string& package) { return scratch_ / ("root-" + package); }
  // For a single field dpkg-deb prints just the value and a newline, which is why the exact
  // comparisons below end in "\n".
  static std::string Field(const std::string& package, const std::string& field) {
    return RunProgram({DVRCORE_DPKG_DEB, "-f", Deb(package).string(), field}, kLimit).out;
  }

  static fs::path scratch_;
};

fs::path Packages::scratch_;

TEST_F(Packages, RuntimeHoldsTheCoreToolsPluginsManPagesAndUnit) {
  ASSERT_FALSE(HasFatalFailure());
  const fs::path root = Root("runtime");
  const std::set<std::string> tree = Tree(root);
  for (const char* program : {"usr/bin/dvrcore", "usr/bin/dvrcore-plugin-info", "usr/bin/dvrcore-supervisor"}) {
    struct stat status {};
    ASSERT_EQ(stat((root / program).c_str(), &status), 0) << program;
    EXPECT_TRUE(status.st_mode & S_IXUSR) << program;
  }
  // Every first-party plug-in this build made, whatever their number.
  size_t plugins = 0;
  // The build's own plug-in directory supplies the expected names, so a new plug-in that is built
  // but not packaged fails here without a change to this test.
  for (const auto& built : fs::directory_iterator(DVRCORE_BUNDLED_PLUGIN_DIR)) {
    if (built.path().extension() != ".so") continue;
    ++plugins;
    EXPECT_EQ(tree.count("usr/bin/plugins/" + built.path().filename().string()), 1u) << built.path();
  }
  // Without a minimum, an empty build directory would let the loop above pass having checked
  // nothing.
  EXPECT_GE(plugins, 2u) << "journal and metrics at least";
  EXPECT_TRUE(fs::is_directory(root / "usr/bin/protected-plugins"));
  EXPECT_TRUE(fs::is_empty(root / "usr/bin/protected-plugins"));
  // Every page of docs/man, compressed, in its section.
  for (const auto& source : fs::directory_iterator(DVRCORE_MAN_SOURCE_DIR)) {
    if (source.path().extension() != ".md") continue;
    // stem() drops only the last extension: dvrcore.8.md gives dvrcore.8, whose own extension
    // gives section 8, so the page is expected at usr/share/man/man8/dvrcore.8.gz. Every .md file
    // in that directory needs a section in its name, as substr(1) throws on an empty extension.
    const fs::path page = source.path().stem();  // dvrcore.8
    const std::string section = page.extension().string().substr(1);
    const fs::path installed = root / "usr/share/man" / ("man" + section) / (page.string() + ".gz");
    ASSERT_TRUE(fs::exists(installed)) << installed;
    EXPECT_EQ(ReadText(installed).substr(0, 2), "\x1f\x8b") << installed << " is gzip";
  }
  const std::string unit = ReadText(root / "usr/lib/systemd/system/dvrcore.service");
  // The newlines on both sides demand the whole line, so added arguments or another path fail.
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/dvrcore\n"), std::string::npos) << unit;
  std::smatch timeout;
  // Only a bare number of seconds matches; "90s" or "2min" would not. The assertion is fatal
  // because timeout[1] is read next.
  ASSERT_TRUE(std::regex_search(unit, timeout, std::regex(R"(\nTimeoutStopSec=(\d+)\n)"))) << unit;
  EXPECT_GT(std::stoi(timeout[1]), 60) << "above the core's 60-second pause";
  for (const std::string& entry : tree) {
    EXPECT_EQ(entry.find("usr/include"), std::string::npos) << entry << ": the SDK belongs to dvrcore-dev";
  }
  EXPECT_EQ(Field("runtime", "Package"), "dvrcore\n");
  EXPECT_NE(Field("runtime", "Depends").find("libsystemd0"), std::string::npos) << "the journal plug-in's library";
}

TEST_F(Packages, DevelopmentHoldsTheSdkAndNothingToRun) {
  ASSERT_FALSE(HasFatalFailure());
  const fs::path root = Root("dev");
  for (const char* file : {"usr/include/dvrcore/dvrcore_plugin.h", "usr/include/dvrcore/dvrcore_log.h",
                           "usr/include/dvrcore/dvrcore_video.h", "usr/lib/cmake/dvrcore/dvrcoreConfig.cmake",
                           "usr/lib/cmake/dvrcore/dvrcoreTargets.cmake", "usr/lib/pkgconfig/dvrcore-plugin.pc",
                           "usr/share/dvrcore/examples/democam/democam.cpp"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  }
  EXPECT_FALSE(fs::exists(root / "usr/bin"));
  EXPECT_EQ(Field("dev", "Package"), "dvrcore-dev\n");
  EXPECT_EQ(Field("dev", "Architecture"), "all\n");
}

TEST_F(Packages, TheUnitPassesSystemdAnalyzeVerify) {
  ASSERT_FALSE(HasFatalFailure());
  if (std::string(DVRCORE_SYSTEMD_ANALYZE).empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify wants ExecStart to exist: point it at the unpacked executable.
  const fs::path root = Root("runtime");
  std::string unit = ReadText(root / "usr/lib/systemd/system/dvrcore.service");
  // If the line is absent, the text stays unchanged and verify looks for the host's
  // /usr/bin/dvrcore.
  unit = std::regex_replace(unit, std::regex("\nExecStart=/usr/bin/dvrcore\n"),
                            "\nExecStart=" + (root / "usr/bin/dvrcore").string() + "\n");
  // The copy keeps the unit's file name, since systemd takes the unit type from the suffix and the
  // skip condition below searches for that name. It lies beside the unpacked roots, not inside
  // them.
  const fs::path copy = scratch_ / "dvrcore.service";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // verify reads it.
  std::ofstream(copy) << unit;
  // --man=no keeps verify from looking up the unit's man pages on the host, where the package is
  // only unpacked, not installed.
  const ProgramResult verify = RunProgram({DVRCORE_SYSTEMD_ANALYZE, "verify", "--man=no", copy.string()}, kLimit);
  // A failure becomes a skip only if the output says "not found" and never names this unit. A
  // message such as "dvrcore.service: Command x not found" still fails the test.
  if (verify.exitCode != 0 && verify.err.find("not found") != std::string::npos &&
      verify.err.find("dvrcore.service:") == std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot verify here: " << verify.err;
  }
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
}

}  // namespace
}  // namespace dvrtest
