// The control-device handlers of the module, by request code, and the
// operations of other parts of the module that they call.  Slot handlers take
// the caller's argument word; case handlers take the words of the caller's
// argument block (five pointer-sized words).
#pragma once

#include "classes/basic/Errno.h"

#include <cstdint>

// Mount information record copied out by code 65.
struct MountInfoRecord {
  uint32_t zero;
  uint32_t localId;
  char devName[1025];
  char options[1027];
};

int qd_ioctl(unsigned int code, unsigned long arg);  // slot 0

// ---- daemon registration and state -------------------------------------
int kxRegisterKARVDaemon(unsigned long pid);            // 1
int kxRegisterKARVSessionId(unsigned long id);          // 13
int kxSetCommState(unsigned long state);                // 15
int kxRegisterNodeAddr(unsigned long addrP);            // 18
int kxGetLocalSGIdCounter(unsigned long nameP);         // 24
int kxGetStructSize(unsigned long index);               // 34
int kxGetMapCount(unsigned long);                       // 35
int kxSetTraceLevel(long cls, long level);              // 21
int kxNoOp(long, long);                                 // 91
int kxSetMultiNode(long flag, long type);               // 95
void markAllDaemonUnmounted();

// ---- shared segment and memory -------------------------------------------
int kxRegisterKARVSeg(unsigned long flag);              // 32
int kxDefineShSeg(long segAddr, long wordP);            // 36
int kxPinKernelIOBuffer(long addr, long len, long wordP);  // 44
int kxUnpinKernelIOBuffer(unsigned long handle);        // 45
int kxUnpinAllKernelIOBuffers(unsigned long);           // 48
int kxSetPageoutThread(unsigned long);                  // 51
int kxClearPageoutThread(unsigned long);                // 52
int kxCatalogGetMounts(unsigned long recordP);          // 64
int kxGetMountInfoByID(long mountId, long recordP);     // 65
int kxuvmount(long mountId, long, long);                // 66
int kxCalcMaxSharedSegment(long limit, long wordP);     // 82
int kxAllocSharedMemory(long descP, long isSharedSegment, long record);  // 83
int kxFreeSharedMemory(long descP, long isSharedSegment);                // 84
int kxFreeAllSharedMemory();                                            // 85
int kxGetKernelBoundary(unsigned long wordP);           // 94
int kxBlockingMutexStatsCtl(long op, long bufP, long size);  // 96
int kxAttachSharedMemory(long descP, long isSharedSegment);  // 106
int kxDetachSharedMemory(long descP, long isSharedSegment);  // 107
int kxXmemXfer(long buffer, long length, long offset, long xmemP, long toUser);  // 108

// ---- the other handlers, by control-device number --------------------------
int kxWaitCondvar(unsigned long);                       // 2
int kxThreadInitOrTerm(unsigned long);                  // 3
int kxSignalOrBroadcastCondvar(long, long, long);       // 4
int kxGetCondWaiters(long, long);                       // 5
int kxAllocEventWords(long, long);                      // 6
int kxInitKernelMailboxes(unsigned long);               // 7
int kxEnableIO(unsigned long);                          // 8
int kxTerminateMailboxes(unsigned long);                // 9
int kxStackAddrToThreadID(long, long);                  // 10
int kxTrace(long);                                      // 11
int kxGetDiskInfo(long, long);                          // 12
int kxRecLockReset(unsigned long);                      // 14
int kxAcquireMutex(long, long);                         // 16
int kxReleaseMutex(unsigned long);                      // 17
int kxInitializeRevokeTab(unsigned long);               // 19
int kxRegisterObjType(long, long, long, long);          // 20
int kxQueueCompletedIO(long, long);                     // 25
int kxAwaitIOCompletion(long, long);                    // 26
int kxStartIO(long, long);                              // 27
int kxGetSimpleLock(long, long);                        // 28
int kxSetMountInfoByID(long, long, long, long, long);   // 30
int kxFreeMailboxStorage(unsigned long);                // 31
int kxBreakOplockM(long, long, long, long);             // 33
int kxSendFlock(long, long, long, long);                // 38
int kxWaitForFlock(long, long, long, long);             // 39
int kxCommonReclock(long, long, long, long);            // 40
int kxDoTraceDump(long);                                // 41
int kxSetNPagesAvailable(unsigned long);                // 42
int kxRLlockRevoke(long);                               // 49
int kxRLunLockRevoke(long);                             // 50
int kxAtomvarInit(unsigned long);                       // 60
int kxVFSStatCtl(long, long, long);                     // 61
int kxMmapControl(long, long, long);                    // 62
int kxMmapInfo(long, long, long, long);                 // 63
int kxMmapFlush(long);                                  // 68
int kxInvalidateOSNode(long, long, long);               // 69
int kxAllocVinfo(unsigned long);                        // 72
int kxCleanupVinfo(long, long);                         // 73
int kxUpdateOSNode(long, long);                         // 75
int kxInitializeNodeHashTab(unsigned long);             // 87
int kxInvalidateSnapshot(long, long);                   // 92
int kxCleanupStaleNFS(unsigned long);                   // 93
int kxFindCloseNFS(long);                               // 97
int kxInvalidateVolatileOSNodes(long, long);            // 100
int kxThreadPtrToThreadID(long, long);                  // 101
int kxDmApiCall(long, long);                            // 102
// The managed regions of a file as its metanode keeps them (at most
// DM_MAX_REGIONS), for the module's data events.
struct dmFileHandle;
struct dm_region;
Errno dmGetFileRegions(const dmFileHandle& h, dm_region* regions, uint32_t* nP);
// dm_send_msg's user event to the session at its node (DmEvents.cpp): a
// synchronous one waits for the answer (251 for an abort, the answer's
// code in *appErrP).
struct dmSessionLocator;
Errno dmSendUserEvent(const dmSessionLocator& loc, bool sync, const char* msg, uint32_t len,
                      int* appErrP);
int kxDmRemoveSession(long);                            // 103
int kxDmGetSessions(long, long, long);                  // 104
int kxDmUpdateSessions(long, long, long);               // 105
int kxStartDMS(long);                                   // 109
int kxStopDMS();                                        // 109
// The daemon's disk I/O in progress (the switch's count); -1 without the segment.
int kxGetNIOsInProgress();
// Test entry of the super-user: runs one kernel request (KernelRequest.cpp).
int kxTestKernelRequest(long op, long w1, long w2, long w3);   // 122
int kxQuiesceOperations(long);                          // 110
int kxResumeOperations(long);                           // 111
int kxOplockInit();                                     // 115
int kxOplockTerm();                                     // 116
int kxOplockNotify(long);                               // 117
int kxMevrolaApiCall(long, long);                       // 118

// Operations of other parts called by the handlers above.
void BaseMutexClass_disableMutexWaits();
// Wakes every sleeper on a shared mutex or condition variable with rc and
// makes later waits fail with rc (the daemon's death).
void BaseMutexClass_failAllWaits(Errno rc);
void RecLocModuleReset(int state);
void kxQuiesceCleanup();
// Waiters for a mailbox usage right look at the daemon's state again.
void wakeAllMBUseWaiters();
// Senders asleep for a mailbox's reply wake with 307 (waits disabled first).
void abandonAllReplyWaits();
void zeltNode_invalidateAllOSNode(int localId, int flags, int, int*);

// The module's operations table slots, by slot number (see ModuleLoad.cpp).
int zeltCleanup();                                      // 57
