// Which files are plug-in candidates, and in which order they load.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "plugin_manager/plugin_candidates.h"
#include "tests/harness/staged_core.h"

namespace {

namespace fs = std::filesystem;

struct OrderCase {
  const char* first;
  const char* second;
};

TEST(ComparePluginPaths, OrdersByTokenThenElementWiseBytes) {
  const OrderCase cases[] = {
      // plugins/ before protected-plugins/, whatever the file names.
      {"/d/bin/plugins/z.so", "/d/bin/protected-plugins/0.so"},
      // The token anywhere in the path, and only in its exact case.
      {"/d/bin/protected-plugins/x-vomlet.so", "/d/bin/plugins/a.so"},
      {"/vomlet/bin/plugins/z.so", "/a/bin/plugins/a.so"},
      {"/d/bin/plugins/b.so", "/d/bin/plugins/c-VOMLET.so"},
      // Among token paths the same element-wise order.
      {"/d/bin/plugins/b-vomlet.so", "/d/bin/protected-plugins/a-vomlet.so"},
      // Element by element: "plugins" is a prefix of "plugins-x" and goes first,
      // although '/' sorts after '-' in the whole text.
      {"/d/plugins/a.so", "/d/plugins-x/a.so"},
      // Bytes compare unsigned: 'z' (0x7a) before 0xc3.
      {"/d/bin/plugins/z.so", "/d/bin/plugins/\xc3\xa9.so"},
      {"/d/bin/plugins/B.so", "/d/bin/plugins/a.so"},
      {"/d/bin/plugins/a.so", "/d/bin/plugins/a.so.so"},
  };
  for (const OrderCase& c : cases) {
    EXPECT_TRUE(dvr::ComparePluginPaths(c.first, c.second)) << c.first << " before " << c.second;
    EXPECT_FALSE(dvr::ComparePluginPaths(c.second, c.first)) << c.second << " not before " << c.first;
  }
  EXPECT_FALSE(dvr::ComparePluginPaths("/d/plugins/a.so", "/d/plugins/a.so"));
  EXPECT_FALSE(dvr::ComparePluginPaths("/d/x-vomlet.so", "/d/x-vomlet.so"));
}

TEST(ScanPluginDirectory, TakesRegularFilesEndingInDotSoFollowingLinks) {
  dvrtest::StagedCore stage;
  const fs::path dir = stage.Plugins();
  const auto touch = [](const fs::path& path) { std::ofstream(path) << "x"; };
  touch(stage.Root() / "target");
  touch(dir / "a.so");
  touch(dir / ".so");  // the extension is everything from the last dot on
  touch(dir / "w.so.1");
  touch(dir / "x.SO");
  touch(dir / "libx.so.1");
  touch(dir / "so");
  fs::create_symlink(stage.Root() / "target", dir / "y.so");
  fs::create_symlink(stage.Root() / "missing", dir / "dangling.so");
  fs::create_directory(dir / "z.so");
  fs::create_directory_symlink(stage.Root() / "work", dir / "linked-dir.so");
  fs::create_directory(dir / "sub");
  touch(dir / "sub" / "nested.so");  // not recursive

  std::vector<fs::path> candidates{"/already/there.so"};
  dvr::ScanPluginDirectory(dir, ".so", candidates);
  std::sort(candidates.begin() + 1, candidates.end());
  EXPECT_EQ(candidates, (std::vector<fs::path>{"/already/there.so", dir / ".so", dir / "a.so", dir / "y.so"}));
}

TEST(ScanPluginDirectory, MissingOrNonDirectoryContributesNothing) {
  dvrtest::StagedCore stage;
  std::ofstream(stage.Root() / "file.so") << "x";
  std::vector<fs::path> candidates;
  dvr::ScanPluginDirectory(stage.Root() / "missing", ".so", candidates);
  dvr::ScanPluginDirectory(stage.Root() / "file.so", ".so", candidates);
  EXPECT_TRUE(candidates.empty());
}

}  // namespace
