// Module start and teardown in phases, and the module's symbol table.
#include "kernext/ModulePhase.h"
#include "kernext/NfsOpenCache.h"
#include "kernext/KernelSynch.h"
#include "kernext/KernelOperation.h"

#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelState.h"
#include "kernext/MemPool.h"
#include "kernext/MemoryMap.h"
#include "kernext/ModuleLocks.h"
#include "kernext/MountRecord.h"
#include "kernext/SharedMemory.h"
#include "kernext/RecLocks.h"
#include "kernext/Vinfo.h"
#include "logger/Assert.h"

#include <cstring>

// Brings the module up in levels and takes it down again, with karvInitState recording the level
// reached. karv(1) clears the mapping table, starts the base parts and then the services, raising
// the state after each; karv(2) enters its switch at the recorded state and falls through to 0. A
// service step that fails makes phase 1 run phase 2 itself. The symbol table is emptied at the
// start of phase 1, so that parts can add their own entries as they start.
SymbolTable Symbol_table;
int karvInitState = 0;
int AssertedTh = 0;

namespace {

int failingStep = 0;
Errno failingCode = 0;

// An armed step returns its code without calling start and disarms itself, so the next attempt
// runs normally. After karvFailServiceStep(2, 5) the NFS watcher starts, step 2 returns 5 and step
// 3 is skipped.
Errno serviceStep(int step, Errno (*start)())
{
  if (failingStep == step) {
    failingStep = 0;
    return failingCode;
  }
  return start();
}

// The portability layer's file-system registration.
Errno initVFS() { return cxiInitVFS(nullptr); }
// Direct I/O keeps no state across requests: each takes its own bounce
// buffer in the shared segment and frees it, so there is nothing to start
// or stop.
void dioInitModule() {}
void dioTermModule() {}

void trace(int phase, int step)
{
  KTRACE(TRACE_CLEANUP, 0, (phase == 1 ? TRC_PHASE1_STEP : TRC_PHASE2_STEP) + step, 0, 1);
}

void fillSymbolTable()
{
  std::memset(&Symbol_table, 0, sizeof Symbol_table);
  addSymbol("TraceFlags", TraceFlagsP);
  addSymbol("DaemonPID", &DaemonPID);
  addSymbol("SessionId", &KARVSessionId);
  addSymbol("myNodeAddr", &myNodeAddr);
  addSymbol("multiNode", &multiNode);
  addSymbol("CanMapShrSeg", &CanMapSharedSeg);
  addSymbol("NeedToUnmap", &NeedToUnmapSharedSeg);
  addSymbol("SegHoldCount", &SegmentHoldCount);
  addSymbol("mount_list", &karv_mount_list);
  addSymbol("AddrSpace", &KARVAddrSpace);
  addSymbol("kxMapping", kxMapping);
  addSymbol("kxMappingCount", &kxMappingCount);
  addSymbol("mounts_lock", &pelor_mounts_lock);
  addSymbol("SegmentLock", &SegmentLock);
  addSymbol("nfs_lock", &pelor_nfs_lock);
  addSymbol("ArchInfo", &ArchInfo);
  addSymbol("AssertedTh", &AssertedTh);
  addSymbol("mem_pool", &pool);
}

void startBaseParts()
{
  // The module-wide locks come first here and go last in stopBaseParts, so that they outlast the
  // other base parts.
  karv_lock_init();
  DiskSched_initModule();
  Thread_initModule();
  kxQuiesceInit();
  RecLocModuleInit();
  zeltNode_t::classInit();
  trace(1, 1);
  karv_mount_list = nullptr;
  pool.Init();
  trace(1, 2);
}

void stopBaseParts()
{
  trace(2, 2);
  pool.Cleanup();
  cleanupVinfos(nullptr, -1);
  zeltNode_t::classHashTerm();
  trace(2, 1);
  RecLocModuleTerm();
  Thread_termModule();
  DiskSched_termModule();
  karv_lock_term();
}

void stopServiceParts()
{
  trace(2, 3);
  cxiShutdownDMS();
  zeltSwapdSignal(1);
  dioTermModule();
  mmTermModule();
  NFSWatchKprocTerm();
}

Errno phase1()
{
  fillSymbolTable();
  karvInitState = 0;
  kxInitMappingTable();
  karvInitState = 1;
  startBaseParts();
  karvInitState = 2;

  Errno rc = serviceStep(1, NFSWatchKprocInit);
  if (rc == 0)
    rc = serviceStep(2, initVFS);
  if (rc == 0)
    rc = serviceStep(3, mmInitModule);
  if (rc) {
    // Undo the service steps that did start, so that nothing of the module
    // keeps running after a failed start.
    NFSWatchKprocTerm();
    // The state is still 2, so phase 2 skips stopServiceParts and undoes only the base parts and
    // the mapping table. The caller gets the step's error, not this call's result.
    karv(2);
    return rc;
  }
  dioInitModule();
  zeltSwapdInit();
  cxiInitDMS();
  trace(1, 3);
  karvInitState = 3;
  return 0;
}

Errno phase2()
{
  if (KARVSessionId != -1 || karv_mount_list != nullptr) {
    logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr,
                    "Module use count messed up!");
  }
  // Each case lowers the state once its stops are done, so a repeated karv(2) finds 0 and stops
  // nothing twice.
  switch (karvInitState) {
    case 3:
      stopServiceParts();
      karvInitState = 2;
      [[fallthrough]];
    case 2:
      stopBaseParts();
      karvInitState = 1;
      [[fallthrough]];
    case 1:
      kxFreeAllMappings();
      karvInitState = 0;
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

void addSymbol(const char* name, const void* address)
{
  // A full table drops further symbols without telling the caller.
  if (Symbol_table.count >= SYMBOL_TABLE_MAX)
    return;
  SymbolTableEntry& e = Symbol_table.entries[Symbol_table.count++];
  // Longer names are cut to the field: kxMappingCount is stored as kxMappingCou, with no NUL, so a
  // reader must stop at 12 characters.
  std::strncpy(e.name, name, sizeof e.name);
  e.address = reinterpret_cast<uint64_t>(address);
}

void karvFailServiceStep(int step, Errno code)
{
  failingStep = step;
  failingCode = code;
}

Errno karv(int cmd)
{
  if (cmd == 1)
    return phase1();
  if (cmd == 2)
    return phase2();
  return E_INVAL;
}
