// Privilege reduction. Runs on the main thread only: ReducePrivileges from
// Initialize while it is the process's only thread, SetCapabilities from there
// and from the start sequence once the plug-ins are open.
#include "core/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/log.h"
#include "core/dvrcore.h"

namespace {

constexpr int kMaxGroups = 256;
// Ancestors looked at when telling whether the link's maker is above the parent.
constexpr int kMaxAncestors = 64;

// The first number of the first line of /proc/<pid>/status that reads
// "<key> <number>" (key with its colon, e.g. "Uid:"), or nothing with `why`
// set when the file cannot be read or has no such line.
std::optional<unsigned int> StatusNumber(pid_t pid, const char* key, std::string& why) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::ifstream file(path);
  if (!file) {
    why = "cannot read " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::istringstream lines(content.str());
  const std::string pattern = std::string(key) + " %u";
  std::string line;
  while (std::getline(lines, line)) {
    unsigned int number = 0;
    if (sscanf(line.c_str(), pattern.c_str(), &number) == 1) return number;
  }
  why = "no " + std::string(key) + " line in " + path;
  return std::nullopt;
}

// True when `maker` is `pid` or one of its ancestors.
bool IsSelfOrAncestor(pid_t maker, pid_t pid) {
  for (int step = 0; step < kMaxAncestors && pid > 0; ++step) {
    if (pid == maker) return true;
    if (pid == 1) return false;
    std::string ignored;
    const std::optional<unsigned int> parent = StatusNumber(pid, "PPid:", ignored);
    if (!parent) return false;
    pid = static_cast<pid_t>(*parent);
  }
  return false;
}

// The user to switch to: the real user ID of the parent process, read from
// its status text, or nothing (after logging why) when it cannot be told.
//
// A parent that is not the daemon that launched the core must not decide:
// once the daemon has died the core is reparented to init (or a subreaper)
// and would take on its root. With a supervisor link, the link's peer
// credentials name the process that made it; when that process is neither
// the parent nor above it, the core no longer sits below its daemon, and the
// link's user is taken instead. Without usable peer credentials a core below
// init cannot tell, and refuses. A core without a link stays with its parent.
std::optional<uid_t> TargetUserId(int32_t socketNumber) {
  const pid_t parent = getppid();
  if (socketNumber != -1) {
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known =
        getsockopt(socketNumber, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer && peer.pid > 0;
    if (known && !IsSelfOrAncestor(peer.pid, parent)) {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50,
                      "parent process %d did not make the supervisor link; taking the user of its maker, uid %u",
                      static_cast<int>(parent), static_cast<unsigned>(peer.uid));
      return peer.uid;
    }
    if (!known && parent == 1) {
      dvr::LogMessage(
          CORE_SOURCE_ID, PluginEventCallback, 100,
          "failed to determine the parent's user: the parent is gone and the supervisor link names no peer");
      return std::nullopt;
    }
  }
  std::string why;
  const std::optional<unsigned int> uid = StatusNumber(parent, "Uid:", why);
  if (!uid) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "failed to determine the parent's user: %s", why.c_str());
    return std::nullopt;
  }
  return static_cast<uid_t>(*uid);
}

// Takes on the user and groups of `uid` for the whole process, real,
// effective and saved IDs alike; false after logging the step that failed.
// The groups are changed first, while the process still runs as its original
// user, and the user IDs last: that way no group call depends on capabilities
// being kept across the user switch, which would fail whenever the secure bits
// could not be set.
bool SwitchToUser(uid_t uid) {
  errno = 0;
  const passwd* account = getpwuid(uid);
  if (account == nullptr) {
    // No entry and no error (some name services say ENOENT): there is no such account.
    if (errno == 0 || errno == ENOENT) {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "getpwuid failed: no account exists for uid %u",
                      static_cast<unsigned>(uid));
    } else {
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "getpwuid failed: %s", strerror(errno));
    }
    return false;
  }
  // Copies: the account entry lives in static storage that later look-ups reuse.
  const uid_t userId = account->pw_uid;
  const gid_t groupId = account->pw_gid;
  const std::string name = account->pw_name;

  gid_t groups[kMaxGroups];
  int groupCount = kMaxGroups;
  if (getgrouplist(name.c_str(), groupId, groups, &groupCount) < 0 || groupCount > kMaxGroups) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "getgrouplist failed");
    return false;
  }
  if (setresgid(groupId, groupId, groupId) != 0) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "setuid/gid failed: %s", strerror(errno));
    return false;
  }
  if (setgroups(static_cast<size_t>(groupCount), groups) != 0) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "setgroups failed: %s", strerror(errno));
    return false;
  }
  if (setresuid(userId, userId, userId) != 0) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "setuid/gid failed: %s", strerror(errno));
    return false;
  }
  return true;
}

// True when the process already is `uid` in its real, effective and saved
// user IDs and carries no group of a set-group-ID start (its three group IDs
// agree): then there is nothing to switch.
bool AlreadyUser(uid_t uid) {
  uid_t real, effective, saved;
  gid_t realGroup, effectiveGroup, savedGroup;
  getresuid(&real, &effective, &saved);
  getresgid(&realGroup, &effectiveGroup, &savedGroup);
  return real == uid && effective == uid && saved == uid && realGroup == effectiveGroup && effectiveGroup == savedGroup;
}

}  // namespace

bool dvrcore::ReducePrivileges(int32_t socketNumber) {
  umask(077);
  // Keep the capability sets when the user ID changes from 0: without this the
  // kernel empties the permitted set at setuid() and the capabilities below
  // could no longer be granted. Without the right to set the bits the call
  // fails; the core goes on regardless.
  prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);

  const std::optional<uid_t> target = TargetUserId(socketNumber);
  if (!target) return false;
  // Comparing the real user ID alone would leave a set-user-ID-root start
  // with effective and saved ID 0.
  if (!AlreadyUser(*target) && !SwitchToUser(*target)) return false;
  if (*target != 0) dvr::SetCapabilities(dvr::kCapabilitiesAtInit);
  return true;
}

namespace dvr {

void SetCapabilities(uint32_t mask) {
  // The raw call acts on the calling thread only (thread ID 0), which is
  // exactly the scope wanted here; capabilities 32 to 63 stay cleared.
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  data[0].effective = mask;
  data[0].permitted = mask;
  data[0].inheritable = 0;
  if (syscall(SYS_capset, &header, data) != 0) {
    LogMessage(CORE_SOURCE_ID, PluginEventCallback, 50, "capset failed: %s", strerror(errno));
  }
}

}  // namespace dvr
