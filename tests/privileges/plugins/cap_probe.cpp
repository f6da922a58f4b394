// cap_probe: a test plug-in that reports the credentials its threads run with.
//
// Its worker thread (started while the core loads plug-ins) and its reader
// thread (started once the plug-ins are open) each read their own task's
// capability sets and return at once; the worker also reports the process's
// user and group IDs. Lines go to cap_probe.trace in the working directory,
// flushed at once:
//   worker CapInh=<hex> CapPrm=<hex> CapEff=<hex>
//   reader CapInh=<hex> CapPrm=<hex> CapEff=<hex>
//   ids uid=<r>,<e>,<s> gid=<r>,<e>,<s> groups=<g1>,<g2>,...
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dvrcore_plugin.h"
#include "tests/plugins/plugin_kit.h"

namespace {

constexpr uint64_t kPluginId = 0x7B0000;

dvrtest::TraceFile trace;

// "CapInh=... CapPrm=... CapEff=..." of the calling thread.
std::string ThreadCapabilities() {
  std::ifstream status("/proc/self/task/" + std::to_string(gettid()) + "/status");
  std::string line;
  std::string inh = "?", prm = "?", eff = "?";
  while (std::getline(status, line)) {
    const auto value = [&line] { return line.substr(line.find_first_not_of(" \t", 7)); };
    if (line.rfind("CapInh:", 0) == 0) inh = value();
    if (line.rfind("CapPrm:", 0) == 0) prm = value();
    if (line.rfind("CapEff:", 0) == 0) eff = value();
  }
  return "CapInh=" + inh + " CapPrm=" + prm + " CapEff=" + eff;
}

std::string Ids() {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  getresuid(&ru, &eu, &su);
  getresgid(&rg, &eg, &sg);
  gid_t groups[1024];
  const int count = getgroups(1024, groups);
  std::string line = "ids uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) +
                     " gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) + " groups=";
  for (int i = 0; i < count; ++i) {
    if (i != 0) line += ',';
    line += std::to_string(groups[i]);
  }
  return line;
}

}  // namespace

int32_t Load(_LoadParmsIn*, _LoadParmsOut* out) {
  trace.Open("cap_probe.trace");
  out->id = kPluginId;
  out->wantsWorkerThread = 1;
  out->wantsReader = 1;
  return 0;
}

int32_t Unload(_UnloadParmsIn*, _UnloadParmsOut* out) {
  trace.Close();
  out->error = 0;
  return 0;
}

int32_t Read(_ReadParmsIn* in, _ReadParmsOut*) {
  if (in->request == 0) trace.Line("reader %s", ThreadCapabilities().c_str());
  return 0;
}

int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out) {
  if (in->code == IOCTL_WORKER_THREAD) {
    trace.Line("worker %s", ThreadCapabilities().c_str());
    trace.Line("%s", Ids().c_str());
  }
  out->error = 0;
  return 0;
}
