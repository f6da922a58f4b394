// The installable SDK: `cmake --install` into a fresh prefix, then an outside
// project (sdk_project/) that finds the package, builds the installed filelog
// sample against the installed header, and the installed inspector accepts
// the result; the installed samples build with their installed build file;
// pkg-config finds the header as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/examples/run_program.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

// Configuring and building a project on a loaded machine takes a while.
constexpr std::chrono::milliseconds kLimit{240000};

class Sdk : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dvrcore-sdk-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void ExpectSuccess(const ProgramResult& result, const std::string& what) {
    EXPECT_FALSE(result.timedOut) << what;
    EXPECT_EQ(result.exitCode, 0) << what << "\n" << result.out << result.err;
  }

  fs::path root_;
};

TEST_F(Sdk, InstalledPrefixBuildsAPluginOutOfTree) {
  const fs::path prefix = root_ / "prefix";
  ExpectSuccess(RunProgram({DVRCORE_CMAKE, "--install", DVRCORE_BUILD_DIR, "--prefix", prefix.string()}, kLimit),
                "cmake --install");
  for (const char* file : {"bin/dvrcore", "bin/dvrcore-plugin-info", "include/dvrcore/dvrcore_plugin.h",
                           "lib/cmake/dvrcore/dvrcoreConfig.cmake", "lib/pkgconfig/dvrcore-plugin.pc",
                           "share/dvrcore/examples/filelog/filelog.c", "share/dvrcore/examples/CMakeLists.txt",
                           "share/dvrcore/examples/motion/motion.cpp", "share/dvrcore/examples/motion/motion.xml"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  for (const char* dir : {"bin/plugins", "bin/protected-plugins"}) {
    EXPECT_TRUE(fs::is_directory(prefix / dir)) << dir;
  }
  EXPECT_TRUE(fs::is_empty(prefix / "bin/protected-plugins"));
  // bin/plugins holds the first-party plug-ins and nothing else: no sample, no test plug-in.
  auto names = [](const fs::path& dir) {
    std::set<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) found.insert(entry.path().filename().string());
    return found;
  };
  EXPECT_EQ(names(prefix / "bin/plugins"), names(fs::path(DVRCORE_BUILD_DIR) / "bundled-plugins"));

  const fs::path build = root_ / "outside";
  ExpectSuccess(RunProgram({DVRCORE_CMAKE, "-S", DVRCORE_SDK_PROJECT, "-B", build.string(),
                            "-DCMAKE_PREFIX_PATH=" + prefix.string(), "-DCMAKE_BUILD_TYPE=Release"},
                           kLimit),
                "configuring the outside project");
  ExpectSuccess(RunProgram({DVRCORE_CMAKE, "--build", build.string()}, kLimit), "building the outside project");
  const fs::path plugin = build / "filelog.so";
  ASSERT_TRUE(fs::is_regular_file(plugin));

  const ProgramResult inspected = RunProgram({(prefix / "bin/dvrcore-plugin-info").string(), plugin.string()}, kLimit);
  EXPECT_EQ(inspected.exitCode, 0) << inspected.out << inspected.err;
  EXPECT_NE(inspected.out.find("ID               0x00200000"), std::string::npos) << inspected.out;

  // The installed samples build from the prefix with the build file installed
  // beside them, which finds the package in its own prefix, and every one of
  // them runs its whole life cycle in the installed inspector.
  const fs::path samples = root_ / "samples";
  ExpectSuccess(RunProgram({DVRCORE_CMAKE, "-S", (prefix / "share/dvrcore/examples").string(), "-B", samples.string(),
                            "-DCMAKE_BUILD_TYPE=Release"},
                           kLimit),
                "configuring the installed samples");
  ExpectSuccess(RunProgram({DVRCORE_CMAKE, "--build", samples.string(), "-j2"}, kLimit),
                "building the installed samples");
  for (const char* sample : {"filelog", "control", "democam", "recorder", "motion"}) {
    const fs::path built = samples / (std::string(sample) + ".so");
    ASSERT_TRUE(fs::is_regular_file(built)) << built;
    const ProgramResult run = RunProgram({(prefix / "bin/dvrcore-plugin-info").string(), built.string(), "--lifecycle"},
                                         kLimit, root_.string());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("not reached"), std::string::npos) << run.out;
  }

  const ProgramResult flags = RunProgram(
      {DVRCORE_PKG_CONFIG, "--with-path=" + (prefix / "lib/pkgconfig").string(), "--cflags", "dvrcore-plugin"}, kLimit);
  ASSERT_EQ(flags.exitCode, 0) << flags.err;
  ASSERT_EQ(flags.out.rfind("-I", 0), 0u) << flags.out;
  const std::string include = flags.out.substr(2, flags.out.find_first_of(" \n") - 2);
  EXPECT_TRUE(fs::is_regular_file(fs::path(include) / "dvrcore_plugin.h")) << include;
}

}  // namespace
}  // namespace dvrtest
