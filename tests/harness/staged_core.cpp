/*
 * Creates the temporary tree of one staged core, fills it with copies of the built executable and
 * test plug-ins, and removes it at the end. The paths inside it derive from root_, which is set
 * once in the constructor. AddProbe() builds on AddPlugin() and adds a configuration that points
 * the probe at the stage's shared trace.
 */
#include "tests/harness/staged_core.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace dvrtest {

fs::path BuiltExecutable() { return DVRCORE_TEST_EXECUTABLE; }

fs::path TestPlugin(std::string_view name) { return fs::path(DVRCORE_TEST_PLUGIN_DIR) / (std::string(name) + ".so"); }

namespace {

// rwxr-xr-x
constexpr fs::perms kOpenToRead = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

}  // namespace

StagedCore::StagedCore() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dvrcore-stage-XXXXXX";
  // mkdtemp() replaces the X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = pattern;
  // No destructor runs for an object whose constructor throws, so a half-built tree has to be
  // removed here.
  try {
    // mkdtemp() creates the directory with mode 0700, which would shut out a core running as
    // another user.
    fs::permissions(root_, kOpenToRead);
    // Whatever the umask: a core running as root refuses plug-in
    // directories and files that group or others may write.
    for (const fs::path& directory : {Plugins(), ProtectedPlugins()}) {
      fs::create_directories(directory);
      fs::permissions(directory, kOpenToRead);
    }
    fs::create_directories(WorkDir());
    fs::copy_file(BuiltExecutable(), Executable());
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    throw;
  }
  if (const char* keep = getenv("DVRCORE_KEEP_STAGE"); keep != nullptr && *keep != '\0') {
    fprintf(stderr, "[harness] stage kept at %s\n", root_.c_str());
  }
}

StagedCore::~StagedCore() {
  if (const char* keep = getenv("DVRCORE_KEEP_STAGE"); keep != nullptr && *keep != '\0') return;
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which would terminate the
  // program from a destructor.
  fs::remove_all(root_, ignored);
}

fs::path StagedCore::AddPlugin(std::string_view plugin, std::string_view fileName, PluginDir dir) const {
  const fs::path target = (dir == PluginDir::kPlugins ? Plugins() : ProtectedPlugins()) / fileName;
  // Adding the same fileName to the same directory again replaces the earlier copy.
  fs::copy_file(TestPlugin(plugin), target, fs::copy_options::overwrite_existing);
  fs::permissions(target, kOpenToRead);
  return target;
}

fs::path StagedCore::AddProbe(std::string_view fileName, std::string_view config, PluginDir dir,
                              std::string_view plugin) const {
  const fs::path copy = AddPlugin(plugin, fileName, dir);
  // For a.so this writes a.so.conf. The newline before trace= ends the last line of config, so
  // callers need not. The temporary stream closes at the end of the statement, so the file is
  // written out before the path is returned.
  std::ofstream(copy.string() + ".conf") << config << "\ntrace=" << ProbeTrace().string() << "\n";
  return copy;
}

void StagedCore::WriteFile(std::string_view relative, std::string_view content) const {
  // The name must be relative: joining an absolute path would discard WorkDir().
  const fs::path path = WorkFile(relative);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool StagedCore::FileExists(std::string_view relative) const {
  std::error_code ignored;
  // A path that cannot be examined counts as absent instead of throwing.
  return fs::exists(WorkFile(relative), ignored);
}

std::string StagedCore::ReadFile(std::string_view relative) const {
  std::ifstream in(WorkFile(relative), std::ios::binary);
  // An absent file and an empty one give the same result; FileExists() tells them apart.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dvrtest
