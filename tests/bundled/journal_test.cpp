// The journal plug-in in a real core: the fields and priority of every level
// band, the names taken from the status document (also for records raised
// before it arrived, and for a camera's source ID), and the syslog fallback.
//
// What the core talks to: a real systemd-journald where one can run here. It
// runs in a mount namespace of its own (a fresh /run and /var/log) with its
// socket directory and its journal files in directories of the test, and the
// test reads the entries back with journalctl. Where journald cannot run,
// a datagram socket of the test stands in for its socket and the test reads
// each datagram's native-protocol fields; the test says which on stderr.
// libsystemd sends to the fixed path /run/systemd/journal/socket, so the core
// too runs in a mount namespace of its own, with the socket's directory bound
// over that path. The fallback test leaves the journal out and puts a socket
// of its own on /dev/log (a tmpfs on /dev with the usual device nodes bound
// back). Mount namespaces need CAP_SYS_ADMIN; without it the tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/examples/run_program.h"
#include "tests/harness/harness.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

using Fields = std::map<std::string, std::string>;

// A bound datagram socket that reads what the core sends. Test thread only.
class DatagramStandIn {
 public:
  explicit DatagramStandIn(const fs::path& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.native().size() >= sizeof address.sun_path) throw std::runtime_error("stand-in socket");
    std::strcpy(address.sun_path, path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
    chmod(path.c_str(), 0666);
  }
  ~DatagramStandIn() { close(fd_); }

  // Every datagram read until `done` holds for one of them or the limit passes.
  std::vector<std::string> ReadUntil(const std::function<bool(const std::string&)>& done) {
    std::vector<std::string> got;
    std::vector<char> buffer(1 << 16);
    const auto deadline = Clock::now() + kWaitLimit;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      got.emplace_back(buffer.data(), static_cast<size_t>(n));
      if (done(got.back())) break;
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// The journal's native protocol: "KEY=value\n", or for a value with a line
// break "KEY\n", its length as 64-bit little-endian, the value and "\n".
Fields ParseNative(const std::string& datagram) {
  Fields fields;
  size_t at = 0;
  while (at < datagram.size()) {
    const size_t end = datagram.find('\n', at);
    const size_t equals = datagram.find('=', at);
    if (end == std::string::npos) break;
    if (equals != std::string::npos && equals < end) {
      fields[datagram.substr(at, equals - at)] = datagram.substr(equals + 1, end - equals - 1);
      at = end + 1;
      continue;
    }
    uint64_t length = 0;
    if (end + 1 + sizeof length > datagram.size()) break;
    std::memcpy(&length, datagram.data() + end + 1, sizeof length);
    fields[datagram.substr(at, end - at)] = datagram.substr(end + 1 + sizeof length, length);
    at = end + 1 + sizeof length + length + 1;
  }
  return fields;
}

// A systemd-journald of the test's own: its sockets appear in `runDir`, its
// journal files in `logDir`, both bound into a mount namespace that only it
// sees, so the machine's journal is never touched. Test thread only.
class RealJournald {
 public:
  RealJournald(const fs::path& runDir, const fs::path& logDir) : logDir_(logDir) {
    const std::string run = runDir.string(), log = logDir.string(),
                      out = (logDir.parent_path() / "journald.out").string();
    pid_ = fork();
    if (pid_ == 0) {
      // Plain system calls only until exec.
      const bool ready = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 && mkdir("/run/systemd", 0755) == 0 &&
                         mkdir("/run/systemd/journal", 0755) == 0 && mkdir("/run/log", 0755) == 0 &&
                         mkdir("/run/log/journal", 0755) == 0 &&
                         mount(run.c_str(), "/run/systemd/journal", nullptr, MS_BIND, nullptr) == 0 &&
                         mount(log.c_str(), "/run/log/journal", nullptr, MS_BIND, nullptr) == 0 &&
                         mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") == 0 &&
                         mkdir("/var/log/journal", 0755) == 0 &&
                         mount(log.c_str(), "/var/log/journal", nullptr, MS_BIND, nullptr) == 0;
      if (!ready) _exit(126);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
      execl(DVRCORE_JOURNALD, DVRCORE_JOURNALD, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return;
    const fs::path socket = runDir / "socket";
    WaitUntil([&] { return Ended() || fs::is_socket(socket); }, kWaitLimit);
    running_ = !Ended() && fs::is_socket(socket);
  }
  ~RealJournald() {
    if (pid_ <= 0 || Ended()) return;
    kill(pid_, SIGTERM);
    if (!WaitUntil([&] { return Ended(); }, kWaitLimit)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return running_; }

  // The entries with SYSLOG_IDENTIFIER=dvrcore, read until one has a MESSAGE
  // containing `last` or the limit passes.
  std::vector<Fields> ReadUntil(const std::string& last) const {
    std::vector<Fields> entries;
    WaitUntil(
        [&] {
          entries.clear();
          const auto read = RunProgram(
              {DVRCORE_JOURNALCTL, "-D", logDir_.string(), "-o", "json", "--no-pager", "SYSLOG_IDENTIFIER=dvrcore"},
              kWaitLimit);
          std::istringstream lines(read.out);
          bool seen = false;
          for (std::string line; std::getline(lines, line);) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_object()) continue;
            Fields fields;
            for (const auto& [key, value] : entry.items()) {
              if (value.is_string()) fields[key] = value.get<std::string>();
            }
            seen = seen || fields["MESSAGE"].find(last) != std::string::npos;
            entries.push_back(std::move(fields));
          }
          return seen;
        },
        kWaitLimit);
    return entries;
  }

 private:
  bool Ended() {
    if (ended_) return true;
    ended_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended_;
  }

  fs::path logDir_;
  pid_t pid_ = -1;
  bool running_ = false;
  bool ended_ = false;
};

// Paths prepared before fork: the pre-exec hook may not allocate.
struct Namespace {
  std::string journalDir;  // bound over /run/systemd/journal; empty: left empty
  std::string devLog;      // bound over /dev/log; empty: no /dev/log
  std::string oldDev;      // where the real /dev is kept while a tmpfs covers it
};

// In the child, before exec: a mount namespace with a fresh /run (and /dev).
// Plain system calls only. Returns 0 or an errno value.
int EnterNamespace(const Namespace& ns) {
  if (unshare(CLONE_NEWNS) != 0) return errno;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return errno;
  if (mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0) return errno;
  if (!ns.journalDir.empty() && mount(ns.journalDir.c_str(), "/run/systemd/journal", nullptr, MS_BIND, nullptr) != 0) {
    return errno;
  }
  if (ns.devLog.empty()) return 0;
  if (mount("/dev", ns.oldDev.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return errno;
  static const char* const kNodes[] = {"null", "zero", "full", "random", "urandom", "tty", "log"};
  for (const char* node : kNodes) {
    char target[64] = "/dev/";
    std::strcat(target, node);
    const int fd = open(target, O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    close(fd);
    char source[512];
    if (std::strcmp(node, "log") == 0) {
      if (ns.devLog.size() >= sizeof source) return ENAMETOOLONG;
      std::strcpy(source, ns.devLog.c_str());
    } else {
      if (ns.oldDev.size() + 8 >= sizeof source) return ENAMETOOLONG;
      std::strcpy(source, ns.oldDev.c_str());
      std::strcat(source, "/");
      std::strcat(source, node);
    }
    if (mount(source, target, nullptr, MS_BIND, nullptr) != 0 && std::strcmp(node, "log") == 0) return errno;
  }
  return 0;
}

// A plug-in (index 96) that logs one line per level band while it loads, and
// one under a camera's source ID; the core's own index at level 0, so that
// its routine lines are handed to logging plug-ins too.
void StageTalker(const StagedCore& stage) {
  fs::copy_file(DVRCORE_PLUGIN_JOURNAL, stage.Plugins() / "journal.so");
  stage.WriteFile("journal.xml", "<Journal Enabled=\"1\"/>\n");
  stage.WriteFile("core.xml",
                  "<Qorv Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\"/><Modules>"
                  "<Module ID=\"-2147483648\"><Plugin ID=\"-2147483648\" LogLevel=\"0\"/></Module>"
                  "</Modules></Qorv>\n");
  stage.AddProbe("talker.so",
                 "id=0x600000\n"
                 "log_level=10\nload_log=band debug\n"
                 "log_level=30\nload_log=band info\n"
                 "log_level=60\nload_log=band warning\n"
                 "log_level=80\nload_log=band error\n"
                 "log_level=100\nload_log=band critical\n"
                 "log_level=50\nlog_source=0x600003\nload_log=camera three\n");
}

// Runs the staged core in `ns`; `read` returns once what the core sent has
// come, then the core is stopped. Sets `skipped` when the namespace cannot be
// had here.
template <typename Read>
auto RunAndRead(const StagedCore& stage, const Namespace& ns, Read read, bool& skipped) -> decltype(read()) {
  CoreOptions options;
  options.preExec = [ns] { return EnterNamespace(ns); };
  CoreProcess core(stage, options);
  // The hook's outcome is known when the constructor returns.
  skipped = core.PreExecError() == EPERM;
  if (core.PreExecError() != 0) {
    EXPECT_TRUE(skipped) << "pre-exec: " << std::strerror(core.PreExecError());
    return {};
  }
  auto got = read();
  EXPECT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  return got;
}

constexpr const char* kStartLine = "successfully started core version";

TEST(JournalPlugin, SendsEveryBandWithItsPriorityAndTheSourceFields) {
  StagedCore stage;
  StageTalker(stage);
  const fs::path runDir = stage.Root() / "journal-run", logDir = stage.Root() / "journal-log";
  fs::create_directories(runDir);
  fs::create_directories(logDir);
  const Namespace ns{runDir.string(), "", ""};
  bool skipped = false;
  std::vector<Fields> entries;
  RealJournald journald(runDir, logDir);
  if (journald.Running()) {
    std::fprintf(stderr, "[journal] a real systemd-journald, read back with journalctl\n");
    entries = RunAndRead(
        stage, ns, [&] { return journald.ReadUntil(kStartLine); }, skipped);
  } else {
    std::fprintf(stderr, "[journal] no systemd-journald here: a stand-in socket, read as the native protocol\n");
    fs::remove(runDir / "socket");  // a journald that started but never got ready may have left it
    DatagramStandIn standIn(runDir / "socket");
    const auto datagrams = RunAndRead(
        stage, ns,
        [&] { return standIn.ReadUntil([](const std::string& d) { return d.find(kStartLine) != std::string::npos; }); },
        skipped);
    for (const std::string& d : datagrams) entries.push_back(ParseNative(d));
  }
  if (skipped) GTEST_SKIP() << "a mount namespace needs CAP_SYS_ADMIN";

  std::map<std::string, Fields> byMessage;
  for (Fields& f : entries) {
    EXPECT_EQ(f["SYSLOG_IDENTIFIER"], "dvrcore");
    byMessage[f["MESSAGE"]] = f;
  }
  struct Expected {
    const char* message;
    const char* priority;
    const char* level;
    const char* source;
    const char* plugin;
    const char* index;
  };
  // Load-time lines come before the status document that names the plug-ins:
  // they are still named.
  const Expected expected[] = {
      {"Core: Loaded plugin: talker.so", "7", "0", "0x80000000", "core", "0"},
      {"band debug", "7", "10", "0x00600000", "talker", "96"},
      {"band info", "6", "30", "0x00600000", "talker", "96"},
      {"band warning", "4", "60", "0x00600000", "talker", "96"},
      {"band error", "3", "80", "0x00600000", "talker", "96"},
      {"band critical", "2", "100", "0x00600000", "talker", "96"},
      {"camera three", "4", "50", "0x00600003", "talker", "96"},
      {"successfully started core version 19.12.6.0", "6", "25", "0x80000000", "core", "0"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.message);
    ASSERT_EQ(byMessage.count(e.message), 1u);
    Fields& f = byMessage[e.message];
    EXPECT_EQ(f["PRIORITY"], e.priority);
    EXPECT_EQ(f["DVRCORE_LEVEL"], e.level);
    EXPECT_EQ(f["DVRCORE_SOURCE"], e.source);
    EXPECT_EQ(f["DVRCORE_PLUGIN"], e.plugin);
    EXPECT_EQ(f["DVRCORE_INDEX"], e.index);
  }
}

TEST(JournalPlugin, FallsBackToSyslogWithTheSamePrioritiesWhereNoJournalListens) {
  StagedCore stage;
  StageTalker(stage);
  fs::create_directories(stage.Root() / "old-dev");
  DatagramStandIn syslog(stage.Root() / "log");
  bool skipped = false;
  const auto datagrams = RunAndRead(
      stage, {"", (stage.Root() / "log").string(), (stage.Root() / "old-dev").string()},
      [&] { return syslog.ReadUntil([](const std::string& d) { return d.find(kStartLine) != std::string::npos; }); },
      skipped);
  if (skipped) GTEST_SKIP() << "a mount namespace needs CAP_SYS_ADMIN";

  // "<facility*8+priority>time ident: text"; the default facility is user (1).
  auto find = [&](const std::string& text) -> std::optional<std::string> {
    for (const std::string& d : datagrams) {
      if (d.size() > text.size() && d.compare(d.size() - text.size(), text.size(), text) == 0) return d;
    }
    return std::nullopt;
  };
  const std::pair<const char*, const char*> expected[] = {
      {"96 00600000 talker: band debug", "<15>"},
      {"96 00600000 talker: band info", "<14>"},
      {"96 00600000 talker: band warning", "<12>"},
      {"96 00600000 talker: band error", "<11>"},
      {"96 00600000 talker: band critical", "<10>"},
      {"96 00600003 talker: camera three", "<12>"},
      {"0 80000000 core: Core: Loaded plugin: talker.so", "<15>"},
  };
  for (const auto& [text, priority] : expected) {
    const auto line = find(text);
    ASSERT_TRUE(line) << text;
    EXPECT_EQ(line->rfind(priority, 0), 0u) << *line;
  }
}

}  // namespace
}  // namespace dvrtest
