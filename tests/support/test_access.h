// White-box access to the core object for tests: the members and operations
// that the in-process tests and the fuzz harnesses read, set or drive, and
// nothing more. The core's own locks stay inside: what a lock guards is
// reached under WithQueueLock. Test code only; each accessor on the thread
// that the core's own rules name for the member or operation.
#ifndef DVRCORE_TESTS_SUPPORT_TEST_ACCESS_H
#define DVRCORE_TESTS_SUPPORT_TEST_ACCESS_H

#include <cstdlib>
#include <string>

#include "core/dvrcore.h"

struct DvrcoreTestAccess {
  // Members.
  static auto& loadedPlugins(dvrcore& core) { return core.loadedPlugins; }
  static auto& sourceNames(dvrcore& core) { return core.sourceNames; }
  static auto& failedPlugins(dvrcore& core) { return core.failedPlugins; }
  static auto& ioService(dvrcore& core) { return core.ioService; }
  static auto& monitorTimer(dvrcore& core) { return core.monitorTimer; }
  static auto& ipcSocket(dvrcore& core) { return core.ipcSocket; }
  static auto& ipcOpen(dvrcore& core) { return core.ipcOpen; }
  static auto& ipcUnwatched(dvrcore& core) { return core.ipcUnwatched; }
  static auto& sendQueue(dvrcore& core) { return core.sendQueue; }
  static auto& sendStalled(dvrcore& core) { return core.sendStalled; }
  static auto& sendHeldBytes(dvrcore& core) { return core.sendHeldBytes; }
  static auto& receiveBuffer(dvrcore& core) { return core.receiveBuffer; }
  static auto& receiveFill(dvrcore& core) { return core.receiveFill; }
  static auto& bufferHolders(dvrcore& core) { return core.bufferHolders; }
  static auto& requests(dvrcore& core) { return core.requests; }
  static auto& streamAdmissions(dvrcore& core) { return core.streamAdmissions; }
  static auto& productFamily(dvrcore& core) { return core.productFamily; }
  static auto& coreVersion(dvrcore& core) { return core.coreVersion; }
  // These four under WithQueueLock once another thread may run.
  static auto& eventQueue(dvrcore& core) { return core.eventQueue; }
  static auto& supervisorFileName(dvrcore& core) { return core.supervisorFileName; }
  static auto& supervisorVersion(dvrcore& core) { return core.supervisorVersion; }
  static auto& identityReceived(dvrcore& core) { return core.identityReceived; }
  static auto& stopRequested(dvrcore& core) { return core.stopRequested; }
  static auto& supervisorDisconnected(dvrcore& core) { return core.supervisorDisconnected; }
  static auto& throttlingEnabled(dvrcore& core) { return core.throttlingEnabled; }
  static auto& throttled(dvrcore& core) { return core.throttled; }
  static auto& monitorSeams(dvrcore& core) { return core.monitorSeams; }
  static auto& monitorState(dvrcore& core) { return core.monitorState; }
  static auto& logLevels(dvrcore& core) { return core.logLevels; }
  static auto& defaultLogLevels(dvrcore& core) { return core.defaultLogLevels; }
  // Runs f() with queueMutex held and returns what it returns.
  template <typename F>
  static auto WithQueueLock(dvrcore& core, F f) {
    dvr::MutexLock lock(core.queueMutex);
    return f();
  }
  // Frees the payloads of the records still queued (no broadcast loop will
  // take them) and empties the queue.
  static void DiscardQueuedEvents(dvrcore& core) {
    dvr::MutexLock lock(core.queueMutex);
    for (; !core.eventQueue.empty(); core.eventQueue.pop_front()) std::free(core.eventQueue.front().data);
  }
  // Operations.
  static auto ReadSettings(dvrcore& core) { return core.ReadSettings(); }
  static auto SaveCoreSettings(dvrcore& core) { return core.SaveCoreSettings(); }
  static auto LoadPlugins(dvrcore& core) { return core.LoadPlugins(); }
  static auto OpenPlugins(dvrcore& core) { return core.OpenPlugins(); }
  static auto ClosePlugins(dvrcore& core) { return core.ClosePlugins(); }
  static auto UnloadPlugins(dvrcore& core) { return core.UnloadPlugins(); }
  static auto StartReaderThreads(dvrcore& core) { return core.StartReaderThreads(); }
  static auto WritePluginStatus(dvrcore& core) { return core.WritePluginStatus(); }
  static auto BroadcastEvents(dvrcore& core) { return core.BroadcastEvents(); }
  static auto ReportLeaks(dvrcore& core) { return core.ReportLeaks(); }
  static auto ReadIpc(dvrcore& core) { return core.ReadIpc(); }
  static auto FreeUnsentIpc(dvrcore& core) { return core.FreeUnsentIpc(); }
  static void RequestStop(dvrcore& core, bool disconnected) { core.RequestStop(disconnected); }
  static void ApplySettingsUpdate(dvrcore& core, const std::string& text) { core.ApplySettingsUpdate(text); }
  // Charged first, as the event entry charges a message before posting it;
  // one queued behind a stalled link stands for a message posted before the
  // stall (and a stalled link never writes, so never discharges, it).
  static void QueueIpc(dvrcore& core, void* data, std::size_t length) {
    if (!core.sendStalled.load()) core.ChargeIpc(length);
    core.QueueIpc(data, length);
  }
  static void OnIpcRead(dvrcore& core, const boost::system::error_code& e, std::size_t n) { core.OnIpcRead(e, n); }
  static void ContinueIpcRead(dvrcore& core, bool burst) { core.ContinueIpcRead(burst); }
  static void OnMonitorTimer(dvrcore& core, const boost::system::error_code& e) { core.OnMonitorTimer(e); }
  static bool LogGate(dvrcore& core, const _EventParmsIn& in, _EventParmsOut* out) { return core.LogGate(in, out); }
};

#endif  // DVRCORE_TESTS_SUPPORT_TEST_ACCESS_H
