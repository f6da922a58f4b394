// dvrcore-bench-host: the baseline of the start-up row. A minimal plug-in host
// that does only what any host must: scan and sort the two plug-in
// directories beside its executable, dlopen each candidate (RTLD_NOW |
// RTLD_LOCAL), resolve the eight entry points, call Load and Open of each;
// then, when a packet arrives on the socket named by its one argument, Close,
// Unload and dlclose each. No threads, no logging, no documents.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/start_protocol.h"
#include "dvrcore_plugin.h"

namespace {

struct Plugin {
  void* handle;
  void* entries[8];  // Load, Unload, Open, Close, Read, Write, Seek, IOCTL
};

constexpr const char* kEntryNames[8] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};

int32_t IgnoreEvent(_EventParmsIn*, _EventParmsOut* out) {
  out->result = 0;
  return 0;
}

// Appends the ".so" files of `directory`, sorted by name.
void Scan(const std::string& directory, std::vector<std::string>& paths) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::size_t length = std::strlen(entry->d_name);
    if (length > 3 && std::strcmp(entry->d_name + length - 3, ".so") == 0) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) paths.push_back(directory + "/" + name);
}

template <typename Fn>
Fn Entry(const Plugin& plugin, int slot) {
  return reinterpret_cast<Fn>(plugin.entries[slot]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const int link = std::atoi(argv[1]);

  char self[4096];
  const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLength <= 0) return 1;
  std::string home(self, static_cast<std::size_t>(selfLength));
  home.erase(home.rfind('/'));

  std::vector<std::string> paths;
  Scan(home + "/plugins", paths);
  Scan(home + "/protected-plugins", paths);

  std::vector<Plugin> plugins;
  plugins.reserve(paths.size());
  for (const std::string& path : paths) {
    Plugin plugin{};
    plugin.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin.handle == nullptr) continue;
    for (int i = 0; i < 8; ++i) plugin.entries[i] = dlsym(plugin.handle, kEntryNames[i]);
    _LoadParmsIn in;
    InitLoadParmsIn(&in);
    in.eventCallback = IgnoreEvent;
    _LoadParmsOut out;
    InitLoadParmsOut(&out);
    if (plugin.entries[0] == nullptr || Entry<PluginLoadFn>(plugin, 0)(&in, &out) != 0 || out.error != 0) {
      dlclose(plugin.handle);
      continue;
    }
    plugins.push_back(plugin);
  }
  for (const Plugin& plugin : plugins) {
    if (plugin.entries[2] == nullptr) continue;
    _OpenParmsIn in;
    InitOpenParmsIn(&in);
    _OpenParmsOut out;
    InitOpenParmsOut(&out);
    Entry<PluginOpenFn>(plugin, 2)(&in, &out);
  }
  if (const char* fd = std::getenv(BENCH_START_FD_VARIABLE)) {
    const BenchStartMark running{BENCH_MARK_RUNNING, 0, 0};
    if (write(std::atoi(fd), &running, sizeof running) != sizeof running) return 1;
  }

  // Runs until the supervisor's next packet (its stop) or the end of the link.
  char packet[IPC_MAX_PACKET];
  if (recv(link, packet, sizeof packet, 0) < 0) return 1;

  for (const Plugin& plugin : plugins) {
    if (plugin.entries[3] == nullptr) continue;
    _CloseParmsIn in;
    InitCloseParmsIn(&in);
    _CloseParmsOut out;
    InitCloseParmsOut(&out);
    Entry<PluginCloseFn>(plugin, 3)(&in, &out);
  }
  for (const Plugin& plugin : plugins) {
    if (plugin.entries[1] != nullptr) {
      _UnloadParmsIn in;
      InitUnloadParmsIn(&in);
      _UnloadParmsOut out;
      InitUnloadParmsOut(&out);
      Entry<PluginUnloadFn>(plugin, 1)(&in, &out);
    }
    dlclose(plugin.handle);
  }
  return 0;
}
