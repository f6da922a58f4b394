// The core object's construction, initialisation, start and stop sequence and
// destruction. Everything here runs on the main thread unless noted.
#include "core/dvrcore.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "base/log.h"
#include "base/monitor_tick.h"
#include "core/directory_lock.h"
#include "core/privileges.h"

dvrcore* g_core = nullptr;

int32_t PluginEventCallback(_EventParmsIn* in, _EventParmsOut* out) { return g_core->PluginEvent(in, out); }

namespace {

constexpr auto kStartupWait = std::chrono::seconds(10);
constexpr int kDisconnectPauseSeconds = 60;

// Sleeps the whole span even when signals interrupt the sleep.
void SleepFully(int seconds) {
  timespec remaining{seconds, 0};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

}  // namespace

dvrcore::dvrcore(std::string path)
    : monitorTimer(ioService, dvr::NextMonitorTick()),
      ipcSocket(ioService),
      executablePath(std::move(path)),
      productFamily("Kestrune") {
  receiveBuffer.fill(0);
  g_core = this;
  dvr::SetLevelQueryShortcut(PluginEventCallback, [](uint64_t source) { return g_core->ConfiguredLogLevel(source); });
  for (auto& level : defaultLogLevels) level.store(-1);
  for (auto& level : logLevels) level.store(-1);
}

dvrcore::~dvrcore() {
  // A close pass without its unload pass (a test driving the passes) leaves
  // the watch thread of the stop; it logs through this object.
  stopWaits.Stop();
  // The leak report runs first, while every member it needs (the level tables,
  // sourceNames, OutputLog) is still intact; members are released afterwards in
  // reverse declaration order: the socket and the timer before the I/O service.
  ReportLeaks();
  // A stop that came in the middle of a burst of reads leaves the socket
  // released from the I/O service; ipcSocket would not close it.
  if (ipcUnwatched != -1) close(ipcUnwatched);
  // Records still queued were never broadcast (a start refused by Initialize
  // leaves its log lines here); their payloads are the core's own copies.
  for (const _EventParmsIn& record : eventQueue) free(record.data);
  eventQueue.clear();
  if (workingDirectoryLock != -1) close(workingDirectoryLock);
  dvr::SetLevelQueryShortcut(nullptr, nullptr);
  g_core = nullptr;
}

int64_t dvrcore::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool dvrcore::Initialize(int32_t socketNumber) {
  dvr::kMainThread.AssertOnRole();
  // No I/O service thread runs yet: the socket it will own is set up here.
  dvr::kIoThread.AssertOnRole();
  sourceNames.Set(CORE_SOURCE_ID, "core");
  if (!ReducePrivileges(socketNumber)) return false;
  if (socketNumber == -1) return true;

  // The inherited descriptor is taken over, not duplicated. It must be what
  // the daemon hands over, a sequenced-packet socket: anything else (a
  // terminal or a pipe on standard input, for an argument without digits)
  // would fail its first read and take the lost link's stop with its pause.
  int type = 0;
  socklen_t typeSize = sizeof type;
  if (getsockopt(socketNumber, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0) {
    const char* reason = errno == ENOTSOCK ? "not a socket" : errno == EBADF ? "not open" : strerror(errno);
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "failed to open ipc pipe: descriptor %d is %s",
                    static_cast<int>(socketNumber), reason);
    return false;
  }
  if (type != SOCK_SEQPACKET) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100,
                    "failed to open ipc pipe: descriptor %d is a socket of type %d, not a sequenced-packet socket",
                    static_cast<int>(socketNumber), type);
    return false;
  }
  // If the I/O service cannot register it, it stays untouched.
  boost::system::error_code error;
  ipcSocket.assign(boost::asio::generic::seq_packet_protocol(AF_UNIX, 0), socketNumber, error);
  if (error) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "failed to open ipc pipe: %s", error.message().c_str());
    return false;
  }
  ipcOpen.store(true);
  return true;
}

void dvrcore::RequestStop(bool disconnected) {
  {
    dvr::MutexLock lock(queueMutex);
    if (disconnected) supervisorDisconnected.store(true);
    stopRequested.store(true);
  }
  queueCondition.NotifyOne();
}

void dvrcore::OnSignal(const boost::system::error_code&, int) { RequestStop(false); }

bool dvrcore::LockWorkingDirectory() {
  bool heldElsewhere = false;
  std::string reason;
  workingDirectoryLock = dvr::LockDirectory(".", heldElsewhere, reason);
  if (workingDirectoryLock != -1) return true;
  char path[4096];
  const char* where = getcwd(path, sizeof path) != nullptr ? path : ".";
  if (heldElsewhere) {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "another core holds the working directory %s", where);
  } else {
    dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "cannot lock the working directory %s: %s", where,
                    reason.c_str());
  }
  return false;
}

bool dvrcore::Start() {
  dvr::kMainThread.AssertOnRole();
  if (!LockDirectoryAndReadSettings()) return false;
  // The stop signals are the set's until it goes out of scope at the end of
  // the stop sequence: default dispositions come back then, and its pending
  // wait, if any, is discarded without running OnSignal.
  boost::asio::signal_set signals(ioService);
  InstallStopSignals(signals);
  const bool haveChannel = LoadPluginsAndStartLink();
  std::thread ioThread = StartIoThread();
  if (haveChannel) AwaitSupervisorIdentity();
  OpenPluginsAndStartMonitor();
  RunBroadcastLoop();
  RunStopSequence(ioThread);
  return true;
}

bool dvrcore::LockDirectoryAndReadSettings() {
  // The working directory is the core's alone from before the first file is
  // read until the process ends: two cores there would interleave their saves.
  // A refusal here has touched nothing.
  coreVersion = dvr::kBuiltInVersion;
  return LockWorkingDirectory() && ReadSettings();
}

void dvrcore::InstallStopSignals(boost::asio::signal_set& signals) {
  // From here on SIGINT, SIGTERM and SIGQUIT are taken by the set; only the
  // first one reaches OnSignal.
  boost::system::error_code signalError;
  for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT}) {
    signals.add(signalNumber, signalError);
    if (signalError) {
      // Without its stop signals the core could never be stopped cleanly when it
      // has no supervisor: refuse to go on, before any plug-in is touched.
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "failed to install signal %d: %s", signalNumber,
                      signalError.message().c_str());
      std::exit(3);
    }
  }
  signals.async_wait([this](const boost::system::error_code& error, int number) { OnSignal(error, number); });
}

bool dvrcore::LoadPluginsAndStartLink() {
  // The plug-ins' worker threads start at once, while they load.
  LoadPlugins();
  // The I/O service thread starts only after this: until then its members are ours.
  dvr::ScopedThreadRole beforeIoThread(dvr::kIoThread);
  const bool haveChannel = ipcSocket.is_open();
  if (haveChannel) ReadIpc();
  return haveChannel;
}

std::thread dvrcore::StartIoThread() {
  return std::thread([this] {
    pthread_setname_np(pthread_self(), "dvrcore-io");
    try {
      ioService.run();
    } catch (const std::exception& e) {
      // The core cannot work without its I/O service: end the process.
      dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 100, "I/O service failed: %s", e.what());
      std::abort();
    }
  });
}

void dvrcore::AwaitSupervisorIdentity() {
  // Events queued meanwhile (plug-in threads log while they start) notify the
  // same condition and must not end the wait, or an identity sent a moment
  // later would miss the status document for the whole run. Both are set under
  // queueMutex, so one that arrived before this point is seen here.
  const auto deadline = std::chrono::steady_clock::now() + kStartupWait;
  dvr::MutexLock lock(queueMutex);
  while (!identityReceived && !stopRequested.load() && queueCondition.WaitUntil(queueMutex, deadline)) {
  }
}

void dvrcore::OpenPluginsAndStartMonitor() {
  OpenPlugins();
  if (getuid() != 0) dvr::SetCapabilities(dvr::kCapabilitiesAfterOpen);
  StartReaderThreads();
  {
    // The I/O service thread touches the timer only in the completion of a
    // wait on it, so the first wait may be started here while it runs.
    dvr::ScopedThreadRole armedBeforeItsFirstTick(dvr::kIoThread);
    monitorTimer.async_wait([this](const boost::system::error_code& error) { OnMonitorTimer(error); });
  }
  SaveCoreSettings();
}

void dvrcore::RunBroadcastLoop() {
  dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 25, "successfully started core version %s", coreVersion.c_str());
  BroadcastEvents();
}

void dvrcore::RunStopSequence(std::thread& ioThread) {
  dvr::LogMessage(CORE_SOURCE_ID, PluginEventCallback, 25, "stopping core version %s...", coreVersion.c_str());
  // The timer belongs to the I/O service thread (an asio timer is not safe for
  // concurrent use): cancel it there, after any tick that is running now. A
  // tick whose completion is already queued when the cancel runs still re-arms
  // the timer; the monitor then ticks on until the I/O service stops.
  boost::asio::post(ioService, [this] {
    dvr::kIoThread.AssertOnRole();
    monitorTimer.cancel();
  });
  if (supervisorDisconnected.load()) SleepFully(kDisconnectPauseSeconds);
  ClosePlugins();
  ioService.stop();
  ioThread.join();
  FreeUnsentIpc();
  UnloadPlugins();
}
