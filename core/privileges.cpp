// Privilege reduction. Runs on the main thread only: ReducePrivileges from
// Initialize while it is the process's only thread, SetCapabilities from there
// and from the start sequence once the plug-ins are open.
#include "core/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/dvrcore.h"
#include "event_bus/log.h"

namespace {

constexpr int kMaxGroups = 256;

// The real user ID of the parent process: the first number of the first line
// of its status text that reads "Uid: <number>". A file that cannot be read or
// has no such line gives 0.
uid_t ParentUserId() {
  const std::string path = "/proc/" + std::to_string(getppid()) + "/status";
  std::ifstream file(path);
  if (!file) return 0;
  std::ostringstream content;
  content << file.rdbuf();
  std::istringstream lines(content.str());
  std::string line;
  while (std::getline(lines, line)) {
    unsigned int uid = 0;
    if (sscanf(line.c_str(), "Uid: %u", &uid) == 1) return static_cast<uid_t>(uid);
  }
  return 0;
}

// Takes on the user and groups of `uid` for the whole process; false after
// logging the step that failed. The groups are changed first, while the process
// still runs as its original user, and the user ID last: that way no group
// call depends on capabilities being kept across the user switch, which would
// fail whenever the secure bits could not be set.
bool SwitchToUser(uid_t uid) {
  errno = 0;
  const passwd* account = getpwuid(uid);
  if (account == nullptr) {
    LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "getpwuid failed: %s", strerror(errno));
    return false;
  }
  // Copies: the account entry lives in static storage that later look-ups reuse.
  const uid_t userId = account->pw_uid;
  const gid_t groupId = account->pw_gid;
  const std::string name = account->pw_name;

  gid_t groups[kMaxGroups];
  int groupCount = kMaxGroups;
  if (getgrouplist(name.c_str(), groupId, groups, &groupCount) < 0 || groupCount > kMaxGroups) {
    LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "getgrouplist failed");
    return false;
  }
  if (setgid(groupId) != 0) {
    LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "setuid/gid failed: %s", strerror(errno));
    return false;
  }
  if (setgroups(static_cast<size_t>(groupCount), groups) != 0) {
    LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "setgroups failed: %s", strerror(errno));
    return false;
  }
  if (setuid(userId) != 0) {
    LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "setuid/gid failed: %s", strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool dvrcore::ReducePrivileges() {
  umask(077);
  // Keep the capability sets when the user ID changes from 0: without this the
  // kernel empties the permitted set at setuid() and the capabilities below
  // could no longer be granted. Without the right to set the bits the call
  // fails; the core goes on regardless.
  prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);

  const uid_t parentUid = ParentUserId();
  if (parentUid != getuid() && !SwitchToUser(parentUid)) return false;
  if (parentUid != 0) SetCapabilities(kCapabilitiesAtInit);
  return true;
}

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
