// White-box access to the core object for tests. Test code only.
#ifndef DVRCORE_TESTS_SUPPORT_TEST_ACCESS_H
#define DVRCORE_TESTS_SUPPORT_TEST_ACCESS_H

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
  static auto& sendHeldMessages(dvrcore& core) { return core.sendHeldMessages; }
  static auto& receiveBuffer(dvrcore& core) { return core.receiveBuffer; }
  static auto& receiveFill(dvrcore& core) { return core.receiveFill; }
  static auto& queueMutex(dvrcore& core) { return core.queueMutex; }
  static auto& queueCondition(dvrcore& core) { return core.queueCondition; }
  static auto& eventQueue(dvrcore& core) { return core.eventQueue; }
  static auto& bufferHolders(dvrcore& core) { return core.bufferHolders; }
  static auto& requests(dvrcore& core) { return core.requests; }
  static auto& admissionMutex(dvrcore& core) { return core.admissionMutex; }
  static auto& streamAdmissions(dvrcore& core) { return core.streamAdmissions; }
  static auto& executablePath(dvrcore& core) { return core.executablePath; }
  static auto& productFamily(dvrcore& core) { return core.productFamily; }
  static auto& coreVersion(dvrcore& core) { return core.coreVersion; }
  static auto& supervisorFileName(dvrcore& core) { return core.supervisorFileName; }
  static auto& supervisorVersion(dvrcore& core) { return core.supervisorVersion; }
  static auto& identityReceived(dvrcore& core) { return core.identityReceived; }
  static auto& stopRequested(dvrcore& core) { return core.stopRequested; }
  static auto& supervisorDisconnected(dvrcore& core) { return core.supervisorDisconnected; }
  static auto& throttlingEnabled(dvrcore& core) { return core.throttlingEnabled; }
  static auto& throttled(dvrcore& core) { return core.throttled; }
  static auto& lowMemorySince(dvrcore& core) { return core.lowMemorySince; }
  static auto& logLevels(dvrcore& core) { return core.logLevels; }
  static auto& defaultLogLevels(dvrcore& core) { return core.defaultLogLevels; }
  // Operations.
  static auto ReducePrivileges(dvrcore& core, int32_t socketNumber) { return core.ReducePrivileges(socketNumber); }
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
