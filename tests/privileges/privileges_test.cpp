// Privilege reduction of the real executable, run as root (as CI does): the
// core takes on the user and groups of its parent, keeps network
// administration, raw network and raw I/O until the plug-ins are open and only
// the first two afterwards, refuses to start for a user in too many groups,
// changes nothing under a root parent, refuses to start when, running as
// another user, it is asked to become root, and goes on without capabilities
// when it runs as its parent's unprivileged user. The cap_probe plug-in
// reports what its worker and reader threads hold.
//
// Accounts are created on first use: "dvrcoretest" (with the supplementary
// group "dvrcoretestgrp") stays for later runs; "dvrcoremany" and its 257
// groups are removed again by their test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

namespace dvrtest {
namespace {

constexpr int kManyGroups = 257;  // one more than the core's group list holds

struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // every group of the account, sorted
};

bool Shell(const std::string& script) { return std::system(script.c_str()) == 0; }

// Creates the user (no home, system account) and its supplementary groups
// where they are missing, and returns the account as the system now sees it.
std::optional<Account> EnsureAccount(const std::string& name, const std::vector<std::string>& groups) {
  std::string script = "set -e; id -u " + name + " >/dev/null 2>&1 || useradd -M -r -s /usr/sbin/nologin " + name;
  std::string list;
  for (const std::string& group : groups) {
    script += "; getent group " + group + " >/dev/null || groupadd " + group;
    if (!list.empty()) list += ',';
    list += group;
  }
  if (!list.empty()) script += "; usermod -a -G " + list + " " + name;
  if (!Shell("(" + script + ") >/dev/null 2>&1")) return std::nullopt;

  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  Account account{entry->pw_uid, entry->pw_gid, {}};
  int count = 0;
  getgrouplist(entry->pw_name, entry->pw_gid, nullptr, &count);
  account.groups.resize(static_cast<size_t>(count));
  if (getgrouplist(entry->pw_name, entry->pw_gid, account.groups.data(), &count) < 0) return std::nullopt;
  account.groups.resize(static_cast<size_t>(count));
  std::sort(account.groups.begin(), account.groups.end());
  account.groups.erase(std::unique(account.groups.begin(), account.groups.end()), account.groups.end());
  return account;
}

// Pre-exec hooks (the harness's child, async-signal-safe calls only).

// Forks: the child returns 0 and goes on to exec the core; this process stays
// as the core's parent until the core ends and exits with the core's exit
// code, so the harness sees the core's outcome.
int ForkCoreBelowThisProcess() {
  const pid_t core = fork();
  if (core < 0) return errno;
  if (core == 0) return 0;
  // Let go of the harness's status pipe, whose end of file tells it that exec happened.
  close_range(3, ~0U, 0);
  int status = 0;
  while (waitpid(core, &status, 0) < 0) {
    if (errno != EINTR) _exit(126);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// This process becomes the core's parent with real user ID `uid` and saved
// user ID 0; its child, back to root, execs the core.
int BecomeParentOfCore(uid_t uid) {
  if (setresuid(uid, uid, 0) != 0) return errno;
  if (const int error = ForkCoreBelowThisProcess(); error != 0) return error;
  return setresuid(0, 0, 0) == 0 ? 0 : errno;
}

// In a private mount namespace, a tmpfs over the parent's /proc directory,
// holding `status` as the parent's status file unless `status` is null.
int ReplaceParentStatus(const std::string& parentDir, const std::string& statusPath, const std::string* status) {
  if (unshare(CLONE_NEWNS) != 0) return errno;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (mount("none", parentDir.c_str(), "tmpfs", 0, nullptr) != 0) return errno;
  if (status == nullptr) return 0;
  const int fd = open(statusPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
  if (fd < 0) return errno;
  const bool written = write(fd, status->data(), status->size()) == static_cast<ssize_t>(status->size());
  const int error = errno;
  close(fd);
  return written ? 0 : error;
}

// This process drops to the account for good: its only group, group ID, user ID.
int DropTo(uid_t uid, gid_t gid) {
  if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return errno;
  return 0;
}

// This process drops to the account for good and becomes the core's parent;
// the core starts as the same account.
int BecomeUserAndParentOfCore(uid_t uid, gid_t gid) {
  const int error = DropTo(uid, gid);
  return error != 0 ? error : ForkCoreBelowThisProcess();
}

// Options that start the core through BecomeParentOfCore(uid).
CoreOptions AsParentOfCore(uid_t uid) {
  CoreOptions options;
  options.preExec = [uid] { return BecomeParentOfCore(uid); };
  return options;
}

// Options that start the core through BecomeUserAndParentOfCore: parent and
// core run as `account`.
CoreOptions AsUserAndParentOfCore(const Account& account) {
  CoreOptions options;
  options.preExec = [uid = account.uid, gid = account.gid] { return BecomeUserAndParentOfCore(uid, gid); };
  return options;
}

// The core started below `parent` by BecomeParentOfCore; -1 if none appears.
pid_t ChildOf(pid_t parent) {
  pid_t child = -1;
  WaitUntil(
      [&] {
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        return static_cast<bool>(children >> child);
      },
      kWaitLimit);
  return child;
}

// Kills the core below an intermediate parent if a test ends early; declared
// after the CoreProcess, so it runs first.
struct CoreGuard {
  const CoreProcess& parent;
  pid_t core;
  ~CoreGuard() {
    if (core > 0 && parent.Status() == ExitStatus::Running()) kill(core, SIGKILL);
  }
};

std::string TraceLine(const StagedCore& stage, const std::string& prefix) {
  for (const std::string& line : CompleteLines(stage.ReadFile("cap_probe.trace"))) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return {};
}

bool ProbeReported(const StagedCore& stage) {
  return !TraceLine(stage, "worker ").empty() && !TraceLine(stage, "reader ").empty() &&
         !TraceLine(stage, "ids ").empty();
}

// Runs the core started below `parent` until it has started and the probe
// has reported, calls whileRunning (if any) with the core's process ID, then
// stops it with SIGTERM; the parent ends with the core's exit code, 0. Call
// through ASSERT_NO_FATAL_FAILURE.
void RunCoreBelowUntilProbed(CoreProcess& parent, const StagedCore& stage,
                             const std::function<void(pid_t)>& whileRunning = {}) {
  CoreGuard guard{parent, ChildOf(parent.Pid())};
  ASSERT_GT(guard.core, 0) << parent.Transcript();

  ASSERT_TRUE(parent.WaitForLine("successfully started core version", kWaitLimit)) << parent.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return ProbeReported(stage); }, kWaitLimit)) << parent.Transcript();
  if (whileRunning) whileRunning(guard.core);
  // Under ThreadSanitizer a signal is handled only when the receiving thread
  // next passes through the sanitizer runtime, and once (in a slow, loaded
  // run) that took longer than the wait. Further SIGTERMs are harmless: the
  // core takes only the first one. So the signal is repeated until the core
  // has gone, within the same overall limit.
  ExitStatus status = ExitStatus::Running();
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (status == ExitStatus::Running() && std::chrono::steady_clock::now() < deadline) {
    kill(guard.core, SIGTERM);
    status = parent.WaitForExit(std::chrono::seconds(5));
  }
  EXPECT_EQ(status, ExitStatus::Code(0)) << parent.Transcript();
}

std::string Caps(const char* inh, const char* prm, const char* eff) {
  return std::string("CapInh=") + inh + " CapPrm=" + prm + " CapEff=" + eff;
}

// The capability sets of this test process, in the probe's format.
std::string OwnCaps() {
  std::ifstream status("/proc/self/status");
  std::string line, inh, prm, eff;
  while (std::getline(status, line)) {
    const auto value = [&line] { return line.substr(line.find_first_not_of(" \t", 7)); };
    if (line.rfind("CapInh:", 0) == 0) inh = value();
    if (line.rfind("CapPrm:", 0) == 0) prm = value();
    if (line.rfind("CapEff:", 0) == 0) eff = value();
  }
  return Caps(inh.c_str(), prm.c_str(), eff.c_str());
}

std::string IdsLine(const Account& account) {
  const std::string u = std::to_string(account.uid);
  const std::string g = std::to_string(account.gid);
  std::string line = "ids uid=" + u + "," + u + "," + u + " gid=" + g + "," + g + "," + g + " groups=";
  for (size_t i = 0; i < account.groups.size(); ++i) {
    if (i != 0) line += ',';
    line += std::to_string(account.groups[i]);
  }
  return line;
}

// The probe lists the groups in the kernel's order; compare them sorted.
std::string SortedIds(const std::string& line) {
  const size_t at = line.find("groups=");
  if (at == std::string::npos) return line;
  std::vector<long> groups;
  std::stringstream list(line.substr(at + 7));
  for (std::string item; std::getline(list, item, ',');) groups.push_back(std::stol(item));
  std::sort(groups.begin(), groups.end());
  std::string sorted = line.substr(0, at + 7);
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i != 0) sorted += ',';
    sorted += std::to_string(groups[i]);
  }
  return sorted;
}

// Files the core and its plug-ins write after initialisation are private to their owner.
void ExpectPrivateFiles(const StagedCore& stage, uid_t owner) {
  for (const char* name : {"cap_probe.trace", "core.xml", "plugins.xml"}) {
    struct stat info {};
    ASSERT_EQ(stat(stage.WorkFile(name).c_str(), &info), 0) << name << " was not written";
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(info.st_uid, owner) << name;
  }
}

bool Logged(const CoreProcess& core, const std::string& text) {
  const std::vector<std::string> lines = core.TextLines();
  return std::any_of(lines.begin(), lines.end(),
                     [&text](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The console lines (escapes kept) that contain text. A line's first colour
// tells its level band: "\033[33m" for 50, "\033[31m" for 100.
std::vector<std::string> RawLinesWith(const CoreProcess& core, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : core.Lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

const std::string kLevel50 = "\033[33m";
const std::string kLevel100 = "\033[31m";

class PrivilegesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the core is started as root below a parent of another user";
    stage.AddPlugin("cap_probe", "cap_probe.so");
  }

  StagedCore stage;
};

TEST_F(PrivilegesTest, CoreTakesOnTheParentsUserAndNarrowsItsCapabilities) {
  const std::optional<Account> account = EnsureAccount("dvrcoretest", {"dvrcoretestgrp"});
  ASSERT_TRUE(account) << "cannot create the test account";
  ASSERT_GE(account->groups.size(), 2u);
  ASSERT_EQ(chown(stage.WorkDir().c_str(), account->uid, account->gid), 0);

  CoreProcess parent(stage, AsParentOfCore(account->uid));
  ASSERT_NO_FATAL_FAILURE(RunCoreBelowUntilProbed(parent, stage));

  EXPECT_EQ(SortedIds(TraceLine(stage, "ids ")), IdsLine(*account));
  // The worker thread was started after initialisation, the reader thread
  // after the narrowing that follows the open pass.
  EXPECT_EQ(TraceLine(stage, "worker "), "worker " + Caps("0000000000000000", "0000000000023000", "0000000000023000"));
  EXPECT_EQ(TraceLine(stage, "reader "), "reader " + Caps("0000000000000000", "0000000000003000", "0000000000003000"));
  EXPECT_FALSE(Logged(parent, "capset failed")) << parent.Transcript();
  ExpectPrivateFiles(stage, account->uid);
}

TEST_F(PrivilegesTest, UserInMoreThan256GroupsRefusesTheStart) {
  std::vector<std::string> groups;
  for (int i = 0; i < kManyGroups; ++i) groups.push_back("dvrcoremany" + std::to_string(i));
  struct Cleanup {
    const std::vector<std::string>& groups;
    ~Cleanup() {
      std::string script = "userdel dvrcoremany";
      for (const std::string& group : groups) script += "; groupdel " + group;
      Shell("(" + script + ") >/dev/null 2>&1");
    }
  } cleanup{groups};
  const std::optional<Account> account = EnsureAccount("dvrcoremany", groups);
  ASSERT_TRUE(account) << "cannot create the test account";
  ASSERT_GT(account->groups.size(), 256u);

  CoreProcess parent(stage, AsParentOfCore(account->uid));
  CoreGuard guard{parent, -1};

  EXPECT_EQ(parent.WaitForExit(kWaitLimit), ExitStatus::Code(2)) << parent.Transcript();
  const std::vector<std::string> failed = RawLinesWith(parent, "getgrouplist failed");
  ASSERT_EQ(failed.size(), 1u) << parent.Transcript();
  EXPECT_EQ(failed.front().rfind(kLevel100, 0), 0u) << failed.front();
  EXPECT_TRUE(StripAnsi(failed.front()).ends_with(" core   getgrouplist failed")) << failed.front();
  EXPECT_EQ(CompleteLines(parent.StderrRaw()), std::vector<std::string>{"failed to initialize core"});
  EXPECT_FALSE(stage.FileExists("cap_probe.trace")) << "a plug-in was loaded";
}

// The parent runs as root and the core as another user: asked to become root,
// the core cannot, and refuses the start.
TEST_F(PrivilegesTest, CoreOfAnotherUserBelowARootParentRefusesTheStart) {
  const std::optional<Account> account = EnsureAccount("dvrcoretest", {"dvrcoretestgrp"});
  ASSERT_TRUE(account) << "cannot create the test account";
  CoreOptions options;
  const uid_t uid = account->uid;
  const gid_t gid = account->gid;
  options.preExec = [uid, gid] { return DropTo(uid, gid); };
  CoreProcess core(stage, options);

  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(2)) << core.Transcript();
  const std::vector<std::string> failed = RawLinesWith(core, "setuid/gid failed: Operation not permitted");
  ASSERT_EQ(failed.size(), 1u) << core.Transcript();
  EXPECT_EQ(failed.front().rfind(kLevel100, 0), 0u) << failed.front();
  EXPECT_EQ(CompleteLines(core.StderrRaw()), std::vector<std::string>{"failed to initialize core"});
  EXPECT_FALSE(stage.FileExists("cap_probe.trace")) << "a plug-in was loaded";
}

// Core and parent run as the same user, who holds no capabilities: the core
// keeps its user and groups, and both capability calls fail at level 50
// without stopping it.
TEST_F(PrivilegesTest, CoreOfTheParentsUnprivilegedUserRunsWithoutCapabilities) {
  const std::optional<Account> account = EnsureAccount("dvrcoretest", {"dvrcoretestgrp"});
  ASSERT_TRUE(account) << "cannot create the test account";
  ASSERT_EQ(chown(stage.WorkDir().c_str(), account->uid, account->gid), 0);
  CoreProcess parent(stage, AsUserAndParentOfCore(*account));
  ASSERT_NO_FATAL_FAILURE(RunCoreBelowUntilProbed(parent, stage));

  const std::vector<std::string> failed = RawLinesWith(parent, "capset failed: Operation not permitted");
  ASSERT_EQ(failed.size(), 2u) << parent.Transcript();  // at initialisation and after the open pass
  for (const std::string& line : failed) EXPECT_EQ(line.rfind(kLevel50, 0), 0u) << line;
  EXPECT_EQ(SortedIds(TraceLine(stage, "ids ")), IdsLine(Account{account->uid, account->gid, {account->gid}}));
  const std::string none = Caps("0000000000000000", "0000000000000000", "0000000000000000");
  EXPECT_EQ(TraceLine(stage, "worker "), "worker " + none);
  EXPECT_EQ(TraceLine(stage, "reader "), "reader " + none);
  ExpectPrivateFiles(stage, account->uid);
}

TEST_F(PrivilegesTest, RootParentLeavesUserGroupsAndCapabilitiesUnchanged) {
  CoreProcess core(stage);
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return ProbeReported(stage); }, kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();

  const std::string own = OwnCaps();
  EXPECT_EQ(TraceLine(stage, "worker "), "worker " + own);
  EXPECT_EQ(TraceLine(stage, "reader "), "reader " + own);
  EXPECT_EQ(TraceLine(stage, "ids ").rfind("ids uid=0,0,0 gid=0,0,0 ", 0), 0u) << TraceLine(stage, "ids ");
  EXPECT_FALSE(Logged(core, "capset failed")) << core.Transcript();
  ExpectPrivateFiles(stage, 0);
}

struct ParentStatus {
  const char* name;
  const char* status;   // "{U}" stands for the test user's ID; nullptr: no status file
  const char* refusal;  // the level-100 line's reason ("{P}": the status path); nullptr: becomes the test user
};

void PrintTo(const ParentStatus& row, std::ostream* out) { *out << row.name; }

class ParentStatusTest : public PrivilegesTest, public ::testing::WithParamInterface<ParentStatus> {};

// The parent's user ID is the first number of the first line that reads
// "Uid: <number>" in its status file; a parent whose user cannot be told so
// refuses the start rather than counting as root.
TEST_P(ParentStatusTest, GivesTheUserToSwitchTo) {
  const std::optional<Account> account = EnsureAccount("dvrcoretest", {"dvrcoretestgrp"});
  ASSERT_TRUE(account) << "cannot create the test account";
  ASSERT_EQ(chown(stage.WorkDir().c_str(), account->uid, account->gid), 0);
  std::optional<std::string> status;
  if (GetParam().status != nullptr) {
    status = GetParam().status;
    for (size_t at; (at = status->find("{U}")) != std::string::npos;) {
      status->replace(at, 3, std::to_string(account->uid));
    }
  }
  const std::string parentDir = "/proc/" + std::to_string(getpid());
  const std::string statusPath = parentDir + "/status";
  CoreOptions options;
  options.preExec = [&parentDir, &statusPath, &status] {
    return ReplaceParentStatus(parentDir, statusPath, status ? &*status : nullptr);
  };
  CoreProcess core(stage, options);
  if (core.PreExecError() != 0) {
    GTEST_SKIP() << "cannot mount over the parent's /proc directory here: " << strerror(core.PreExecError());
  }

  if (GetParam().refusal != nullptr) {
    std::string reason = GetParam().refusal;
    reason.replace(reason.find("{P}"), 3, statusPath);
    EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(2)) << core.Transcript();
    const std::vector<std::string> failed = RawLinesWith(core, "failed to determine the parent's user: " + reason);
    ASSERT_EQ(failed.size(), 1u) << core.Transcript();
    EXPECT_EQ(failed.front().rfind(kLevel100, 0), 0u) << failed.front();
    EXPECT_EQ(CompleteLines(core.StderrRaw()), std::vector<std::string>{"failed to initialize core"});
    EXPECT_FALSE(stage.FileExists("cap_probe.trace")) << "a plug-in was loaded";
    return;
  }
  ASSERT_TRUE(core.WaitForLine("successfully started core version", kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return ProbeReported(stage); }, kWaitLimit)) << core.Transcript();
  ASSERT_TRUE(core.Signal(SIGTERM));
  EXPECT_EQ(core.WaitForExit(kWaitLimit), ExitStatus::Code(0)) << core.Transcript();
  EXPECT_EQ(SortedIds(TraceLine(stage, "ids ")), IdsLine(*account));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ParentStatusTest,
    ::testing::Values(ParentStatus{"tab_separated", "Name:\tkestruned\nUid:\t{U}\t{U}\t{U}\t{U}\nGid:\t0\t0\t0\t0\n",
                                   nullptr},
                      ParentStatus{"first_number_is_the_real_id", "Uid:\t{U}\t0\t0\t0\n", nullptr},
                      ParentStatus{"first_matching_line_counts", "Uid:\tnone\nUid: {U}\nUid:\t0\n", nullptr},
                      ParentStatus{"no_uid_line", "Name:\tkestruned\nGid:\t0\t0\t0\t0\n", "no Uid: line in {P}"},
                      ParentStatus{"no_status_file", nullptr, "cannot read {P}: No such file or directory"}),
    [](const auto& test) { return std::string(test.param.name); });

// The four user IDs (real, effective, saved, file system) of every thread of
// process `pid`, one "Uid:" line's numbers per thread.
std::vector<std::vector<unsigned long>> ThreadUserIds(pid_t pid) {
  std::vector<std::vector<unsigned long>> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream numbers(line.substr(4));
      threads.emplace_back(std::istream_iterator<unsigned long>(numbers), std::istream_iterator<unsigned long>());
    }
  }
  return threads;
}

// A set-user-ID-root copy of the core started by the daemon's user: real ID
// of that user, effective and saved ID root. The core drops root from every
// ID of every thread, so nothing a plug-in runs can regain it.
TEST_F(PrivilegesTest, SetUserIdRootCopyGivesUpRootInEveryIdOfEveryThread) {
  const std::optional<Account> account = EnsureAccount("dvrcoretest", {"dvrcoretestgrp"});
  ASSERT_TRUE(account) << "cannot create the test account";
  struct statvfs filesystem {};
  ASSERT_EQ(statvfs(stage.Root().c_str(), &filesystem), 0);
  if ((filesystem.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << "the stage's file system ignores set-user-ID bits";
  ASSERT_EQ(chmod(stage.Executable().c_str(), 04755), 0);
  ASSERT_EQ(chown(stage.WorkDir().c_str(), account->uid, account->gid), 0);

  CoreProcess parent(stage, AsUserAndParentOfCore(*account));
  std::vector<std::vector<unsigned long>> threads;
  ASSERT_NO_FATAL_FAILURE(
      RunCoreBelowUntilProbed(parent, stage, [&threads](pid_t core) { threads = ThreadUserIds(core); }));

  ASSERT_GE(threads.size(), 2u) << "the main and the I/O service thread at least";
  for (const auto& ids : threads) {
    EXPECT_EQ(ids, std::vector<unsigned long>(4, account->uid));
  }
  EXPECT_EQ(SortedIds(TraceLine(stage, "ids ")), IdsLine(*account));
  EXPECT_EQ(TraceLine(stage, "worker "), "worker " + Caps("0000000000000000", "0000000000023000", "0000000000023000"));
}

TEST_F(PrivilegesTest, ParentUserWithoutAnAccountIsNamedInTheRefusal) {
  uid_t uid = 3000000;
  while (getpwuid(uid) != nullptr) ++uid;
  CoreProcess parent(stage, AsParentOfCore(uid));
  CoreGuard guard{parent, -1};

  EXPECT_EQ(parent.WaitForExit(kWaitLimit), ExitStatus::Code(2)) << parent.Transcript();
  const std::vector<std::string> failed =
      RawLinesWith(parent, "getpwuid failed: no account exists for uid " + std::to_string(uid));
  ASSERT_EQ(failed.size(), 1u) << parent.Transcript();
  EXPECT_EQ(failed.front().rfind(kLevel100, 0), 0u) << failed.front();
  EXPECT_FALSE(stage.FileExists("cap_probe.trace")) << "a plug-in was loaded";
}

constexpr int kLinkFd = 100;

// Pre-exec hook: this process (the harness's child) plays a daemon of user
// `uid` that makes the supervisor link, forks the core's process and dies at
// once. The core's process waits until it has been reparented, keeps both
// ends of the link (kLinkFd is its own; the other stays open beside it, with
// `identity` queued, so the link is never lost), writes its process ID to
// `pidFile` and execs the core as root.
int MakeLinkAndDie(uid_t uid, const std::string& identity, const char* pidFile) {
  if (setresuid(uid, uid, 0) != 0) return errno;
  int link[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, link) != 0) return errno;
  if (setresuid(0, 0, 0) != 0) return errno;
  const pid_t daemon = getpid();
  const pid_t core = fork();
  if (core < 0) return errno;
  if (core > 0) _exit(0);
  for (int waited = 0; getppid() == daemon; ++waited) {
    if (waited == 20000) return ETIMEDOUT;
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (dup2(link[0], kLinkFd) < 0) return errno;
  if (write(link[1], identity.data(), identity.size()) != static_cast<ssize_t>(identity.size())) return errno;
  char digits[16];
  int at = sizeof digits;
  for (pid_t self = getpid(); self > 0; self /= 10) digits[--at] = static_cast<char>('0' + self % 10);
  const int fd = open(pidFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  const bool written = write(fd, digits + at, sizeof digits - at) == static_cast<ssize_t>(sizeof digits - at);
  close(fd);
  return written ? 0 : EIO;
}

// The daemon died before the core read its parent's status: the core, now
// below a reaper running as root, takes the user of the link's maker instead.
TEST_F(PrivilegesTest, ReparentedCoreTakesTheUserOfItsLinksMaker) {
  const std::optional<Account> account = EnsureAccount("dvrcoretest", {"dvrcoretestgrp"});
  ASSERT_TRUE(account) << "cannot create the test account";
  ASSERT_EQ(chown(stage.WorkDir().c_str(), account->uid, account->gid), 0);
  // The orphaned core comes to this process, which can then wait for it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unreaper {
    ~Unreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unreaper;

  const std::string pidFile = (stage.Root() / "core.pid").string();
  const std::string identity = BuildIpcPacket(0, IPC_COMMAND_IDENTITY, 0,
                                              std::string("kestruned\0"
                                                          "1.0",
                                                          13));
  CoreOptions options = CoreOptions::WithArguments({std::to_string(kLinkFd)});
  const uid_t uid = account->uid;
  options.preExec = [uid, &identity, &pidFile] { return MakeLinkAndDie(uid, identity, pidFile.c_str()); };
  CoreProcess daemon(stage, options);
  ASSERT_EQ(daemon.PreExecError(), 0);

  pid_t core = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::ifstream(pidFile) >> core;
        return core > 0;
      },
      kWaitLimit));
  struct Reaper {
    pid_t core;
    int status = -1;
    bool Reap() { return waitpid(core, &status, WNOHANG) == core; }
    ~Reaper() {
      if (status == -1 && kill(core, SIGKILL) == 0) waitpid(core, nullptr, 0);
    }
  } reaper{core};

  ASSERT_TRUE(daemon.WaitForLine("successfully started core version", kWaitLimit)) << daemon.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return ProbeReported(stage); }, kWaitLimit)) << daemon.Transcript();
  EXPECT_EQ(SortedIds(TraceLine(stage, "ids ")), IdsLine(*account));
  const std::vector<std::string> taken = RawLinesWith(
      daemon, "did not make the supervisor link; taking the user of its maker, uid " + std::to_string(uid));
  ASSERT_EQ(taken.size(), 1u) << daemon.Transcript();
  EXPECT_EQ(taken.front().rfind(kLevel50, 0), 0u) << taken.front();

  // Repeated as RunCoreBelowUntilProbed does, for a slow sanitizer runtime.
  ASSERT_TRUE(WaitUntil(
      [&] {
        kill(core, SIGTERM);
        return WaitUntil([&] { return reaper.Reap(); }, std::chrono::seconds(5));
      },
      kWaitLimit))
      << daemon.Transcript();
  EXPECT_TRUE(WIFEXITED(reaper.status) && WEXITSTATUS(reaper.status) == 0) << reaper.status;
}

}  // namespace
}  // namespace dvrtest
