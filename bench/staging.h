// The end-to-end rows' helpers: a staged installation of the real executable,
// the supervisor's end of a core process, and packets.
//
// Stage: a fresh temporary tree, removed on destruction:
//   <root>/bin/dvrcore               a copy of the built executable (the core
//                                    finds its plug-ins beside its canonical path)
//   <root>/bin/plugins/, <root>/bin/protected-plugins/
//   <root>/work/                     the working directory of what runs there
//
// LinkedProcess: a program started on one end of a fresh
// socketpair(AF_UNIX, SOCK_SEQPACKET), given that end's descriptor number as
// its one argument, with its standard output on /dev/null (so the core prints
// no log lines) and its working directory in the stage. The bench keeps the
// other end, for blocking sends and receives, as the supervisor does.
//
// Main thread only.
#ifndef DVRCORE_BENCH_STAGING_H
#define DVRCORE_BENCH_STAGING_H

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dvrbench {

class Stage {
 public:
  Stage();
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  std::filesystem::path Bin() const { return root_ / "bin"; }
  std::filesystem::path Core() const { return Bin() / "dvrcore"; }
  std::filesystem::path Plugins() const { return Bin() / "plugins"; }
  std::filesystem::path ProtectedPlugins() const { return Bin() / "protected-plugins"; }
  std::filesystem::path Work() const { return root_ / "work"; }
  // Copies `file` to `directory` / `name`; returns the copy's path.
  std::filesystem::path Add(const std::filesystem::path& file, const std::filesystem::path& directory,
                            const std::string& name) const;

 private:
  std::filesystem::path root_;
};

class LinkedProcess {
 public:
  // Starts `executable` from `workDir`, on `cpus` if given. Failures throw
  // std::runtime_error.
  LinkedProcess(const std::filesystem::path& executable, const std::filesystem::path& workDir,
                const cpu_set_t* cpus = nullptr);
  // Kills and reaps the process if it still runs.
  ~LinkedProcess();
  LinkedProcess(const LinkedProcess&) = delete;
  LinkedProcess& operator=(const LinkedProcess&) = delete;

  int Link() const { return link_; }
  pid_t Pid() const { return pid_; }
  // Waits for the process to end; its exit code, or -1 when it did not exit.
  int Wait();

 private:
  pid_t pid_ = -1;
  int link_ = -1;
};

// A forked copy of this process on the other end of a fresh socket pair,
// running `body(its end)` (on `cpus` if given) and then _exit(0). The bench
// keeps Link().
class ForkedPeer {
 public:
  explicit ForkedPeer(void (*body)(int link), const cpu_set_t* cpus = nullptr);
  ~ForkedPeer();
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;
  int Link() const { return link_; }
  // Closes the bench's end and reaps the peer; its exit code or -1.
  int Finish();

 private:
  pid_t pid_ = -1;
  int link_ = -1;
};

// A packet: the supervisor header, then `payloadBytes` bytes of `fill`.
std::vector<uint8_t> Packet(uint32_t target, uint32_t command, uint32_t aux, std::size_t payloadBytes,
                            uint8_t fill = 0);
// The identity packet a supervisor sends first.
std::vector<uint8_t> IdentityPacket();
std::vector<uint8_t> StopPacket();
// Blocking whole-packet send; false on failure.
bool SendPacket(int link, const void* data, std::size_t length);
// Blocking receive of one packet into `buffer` (one call); its length, or -1
// on failure or when nothing arrived for 30 seconds.
long ReceivePacket(int link, std::vector<uint8_t>& buffer);

// Opens the pipe on which the bench plug-ins of the next process started
// write to the bench: the write end is inherited across exec, its descriptor
// number put in the environment variable `variable`; the read end is
// close-on-exec. False when no pipe could be made. The caller closes the
// write end once the process has started, and the read end when done.
bool OpenPluginPipe(const char* variable, int ends[2]);

// This machine's online processors.
long CoreCount();

}  // namespace dvrbench

#endif  // DVRCORE_BENCH_STAGING_H
