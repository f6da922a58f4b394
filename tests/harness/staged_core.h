// StagedCore: a fresh temporary installation of the core for one test:
//
//   <root>/bin/dvrcore               a copy of the built executable (a copy, not
//                                    a link: the core finds its plug-in
//                                    directories beside its canonical path)
//   <root>/bin/plugins/              created empty
//   <root>/bin/protected-plugins/    created empty
//   <root>/work/                     the core's working directory
//   <root>/probe.trace               the probes' trace (AddProbe)
//
// The whole tree is removed on destruction, unless the environment variable
// DVRCORE_KEEP_STAGE is set (non-empty): then its path is printed on stderr and
// it is left for inspection. The root is mode 0755 so that a core whose
// credentials a test changes can still reach its executable.
//
// Failures to set the stage throw std::runtime_error. Test threads only.
#ifndef DVRCORE_TESTS_HARNESS_STAGED_CORE_H
#define DVRCORE_TESTS_HARNESS_STAGED_CORE_H

#include <filesystem>
#include <string>
#include <string_view>

namespace dvrtest {

// The built executable that every stage copies.
std::filesystem::path BuiltExecutable();
// A test plug-in as built, by target name: TestPlugin("probe") is
// <build>/test-plugins/probe.so.
std::filesystem::path TestPlugin(std::string_view name);

enum class PluginDir { kPlugins, kProtected };

class StagedCore {
 public:
  StagedCore();
  StagedCore(const StagedCore&) = delete;
  StagedCore& operator=(const StagedCore&) = delete;
  ~StagedCore();

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Executable() const { return root_ / "bin" / "dvrcore"; }
  std::filesystem::path Plugins() const { return root_ / "bin" / "plugins"; }
  std::filesystem::path ProtectedPlugins() const { return root_ / "bin" / "protected-plugins"; }
  std::filesystem::path WorkDir() const { return root_ / "work"; }

  // Copies the built test plug-in `plugin` (target name, e.g. "probe") into
  // the plug-in directory under fileName (e.g. "a.so", "My.Plugin.so");
  // returns the copy's path.
  std::filesystem::path AddPlugin(std::string_view plugin, std::string_view fileName,
                                  PluginDir dir = PluginDir::kPlugins) const;
  // Adds a probe plug-in (built target `plugin`, "probe" or "probe_minimal")
  // under fileName and writes its configuration beside it (<copy>.conf, see
  // tests/plugins/probe.c), the stage's probe trace added.
  std::filesystem::path AddProbe(std::string_view fileName, std::string_view config,
                                 PluginDir dir = PluginDir::kPlugins, std::string_view plugin = "probe") const;
  // The one trace file that every probe of the stage appends to (outside the
  // working directory, whose contents the core owns).
  std::filesystem::path ProbeTrace() const { return root_ / "probe.trace"; }

  // Files in the working directory, by path relative to it.
  std::filesystem::path WorkFile(std::string_view relative) const { return WorkDir() / relative; }
  void WriteFile(std::string_view relative, std::string_view content) const;
  bool FileExists(std::string_view relative) const;
  // The whole file; empty when it does not exist.
  std::string ReadFile(std::string_view relative) const;

 private:
  std::filesystem::path root_;
};

}  // namespace dvrtest

#endif  // DVRCORE_TESTS_HARNESS_STAGED_CORE_H
