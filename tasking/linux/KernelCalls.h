// The kernel-call wrappers: the one place that knows the control device's
// request codes and how their arguments are packed.  Each wrapper tests that
// the device is open, packs its arguments as a plain word or a block of five
// pointer-sized words, and returns what the kernel module returns.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

// The device: -1 until kxOpenZELT succeeds.
extern int kxDeviceFd;
extern int kxKeepOpen;

// Every wrapper below tests that the device is open, so this call has to succeed before the kernel
// module can receive anything. That includes start-up: CreateMsgQueue calls kxSetCommState, which
// reaches the module only if the device was opened earlier.
int kxOpenZELT();
// Wrappers called after this find the device closed. A thread that still uses the sleeping mutexes
// or condition variables then gets KX_NO_DEVICE instead of a wait or a grant, so such threads
// should be finished first.
void kxCloseZELT();

// With the device closed, the sleeping mutex and condition-variable calls
// must never look granted: they return KX_NO_DEVICE (errno ENODEV).
constexpr int KX_NO_DEVICE = -1;

// The number at the end of a line belongs to the kernel call. The numbers have gaps (36 is
// followed by 38, 69 by 72) and two of them appear twice, so take a number from its own line and
// never by counting declarations.
int kxRegisterKARVDaemon(int pid);                                // 1
// Test the result before relying on the wake-up: KX_NO_DEVICE means that the thread did not sleep
// at all, so the awaited condition may still be false.
int kxWaitCondvar(const void* cond);                              // 2
int kxThreadInitOrTerm(int op);                                   // 3
int kxSignalOrBroadcastCondvar(const void* cond, int all, Errno err);  // 4
int kxGetCondWaiters(int block, void** buffer);                   // 5
// Parameters named w0, w1 and so on are raw words. Linux makes long as wide as a pointer, so an
// address fits when cast, but the compiler cannot notice two swapped words or an address given
// where a count belongs.
int kxAllocEventWords(long w0, long w1);                          // 6
int kxInitKernelMailboxes();                                      // 7
int kxEnableIO(int enable);                                       // 8
int kxTerminateMailboxes();                                       // 9
// The thread id comes back through tidP, apart from the int result. Test the result before using
// *tidP.
int kxStackAddrToThreadID(uintptr_t stackAddr, int* tidP);        // 10
int kxTrace(int option);                                          // 11
int kxGetDiskInfo(long w0, long w1);                              // 12
int kxRegisterKARVSessionId(long sessionId);                      // 13
int kxRecLockReset();                                             // 14
// CreateMsgQueue passes 1 once the queue exists and its id is recorded. When no queue can be made
// the process exits with 106 before this call, so the module is not told of a queue that is
// missing. The result is not examined there.
int kxSetCommState(int exists);                                   // 15
// A caller may enter the critical section only on a granted result. Taking KX_NO_DEVICE (-1) for a
// grant would let two threads in at once.
int kxAcquireMutex(const void* mutex, uintptr_t myWord);          // 16
int kxReleaseMutex(const void* mutex);                            // 17
int kxRegisterNodeAddr(const void* nodeAddr);                     // 18
// There is no result, so the caller cannot learn from this call whether the device was closed or
// the module refused. The same holds for kxRegisterObjType.
void kxInitializeRevokeTab(const void* revokeTabs);               // 19
void kxRegisterObjType(int objType, int objClass, long flags1, long flags2);  // 20
int kxSetTraceLevel(int traceClass, int level);                   // 21
// The attribute makes the compiler check the arguments from the second on against the printf
// format in the first. A long therefore needs %ld, as %d draws a warning.
int ktrace(const char* format, ...) __attribute__((format(printf, 1, 2)));  // 22
int kxPoll(const void* fds, long nfds, long timeout);             // 23
int kxGetLocalSGIdCounter(const char* name);                      // 24
int kxQueueCompletedIO(long w0, long w1);                         // 25
int kxAwaitIOCompletion(long w0, long w1);                        // 26
int kxStartIO(long w0, long w1);                                  // 27
int kxGetSimpleLock(long w0, long w1);                            // 28
int kxMapPrivate(long w0, long w1, long w2, long w3);             // 29
// Five words fill the argument block exactly, as in kxXmemXfer. A sixth would not fit.
int kxSetMountInfoByID(long w0, long w1, long w2, long w3, long w4);  // 30
int kxFreeMailboxStorage();                                       // 31
int kxRegisterKARVSeg(int map);                                   // 32
int kxBreakOplockM(long w0, long w1, long w2, long w3);           // 33
int kxGetStructSize(int structure);                               // 34
int kxGetMapCount();                                              // 35
int kxDefineShSeg(long w0, long w1);                              // 36
int kxSendFlock(long w0, long w1, long w2, long w3);              // 38
int kxWaitForFlock(long w0, long w1, long w2, long w3);           // 39
// Eight arguments exceed the block's five words, so they cannot each have a word of their own in
// one block as the arguments of the shorter calls can.
int kxCommonReclock(long a1, long a2, long a3, long a4, long a5, long a6, long a7,
                    long a8);                                     // 40
int kxDoTraceDump(long w0);                                       // 41
int kxSetNPagesAvailable(long pages);                             // 42
int kxCoreDump(long w0, long w1, long w2, long w3);               // 43
int kxPinKernelIOBuffer(long w0, long w1, long w2);               // 44
int kxUnpinKernelIOBuffer(long handle);                           // 45
int kxUnpinAllKernelIOBuffers();                                  // 48
int kxRLlockRevoke(long w0);                                      // 49
int kxRLunLockRevoke(long w0);                                    // 50
int kxSetPageoutThread();                                         // 51
int kxClearPageoutThread();                                       // 52
int kxFattr(long w0, long w1, long w2, long w3);                  // 53
int kxFsattr(long w0, long w1);                                   // 54
int kxAttr(long w0, long w1, long w2, long w3);                   // 55
// No separate size goes with buffer, so the caller must know how much room the result needs.
// kxCatalogGetMounts is the same, while kxBlockingMutexStatsCtl does take a size.
int kxGetACL(const void* file, int aclType, void* buffer);        // 56
int kxPutACL(const void* file, int aclType, const void* buffer);  // 57
int kxFstat(long w0, long w1);                                    // 58
int kxStat(long w0, long w1);                                     // 59
int kxAtomvarInit(const void* avP);                               // 60
int kxVFSStatCtl(long w0, long w1, long w2);                      // 61
int kxMmapControl(long w0, long w1);                              // 62
int kxMmapInfo(long w0, long w1, long w2, long w3);               // 63
int kxCatalogGetMounts(void* buffer);                             // 64
int kxGetMountInfoByID(long w0, long w1);                         // 65
int kxuvmount(long w0, long w1, long w2);                         // 66
int kxSaveThreadInfo(int kernelThreadId, void* regs);                          // 67
int kxMmapFlush(long w0);                                         // 68
int kxInvalidateOSNode(long w0, long w1, long w2);                // 69
int kxAllocVinfo(long w);                                         // 72
int kxCleanupVinfo(long w0, long w1);                             // 73
int kxMadvise(void* addr, long len, long advice);                 // 74
int kxUpdateOSNode(long w0, long w1);                             // 75
// Shares number 75 with kxUpdateOSNode, so a change to that request's arguments concerns both
// wrappers.
int kxHoldUpdateOSNode(long w0, long w1);                         // 75, sent later
int kxCalcMaxSharedSegment(long w0, long w1);                     // 82
int kxAllocSharedMemory(long w0, long w1, long w2);               // 83
int kxFreeSharedMemory(long w0, long w1);                         // 84
int kxFreeAllSharedMemory();                                      // 85
int kxInitializeNodeHashTab(const void* hashTab);                 // 87
int kxNoOp(long w0, long w1);                                     // 91
int kxInvalidateSnapshot(long w0, long w1);                       // 92
int kxCleanupStaleNFS();                                          // 93
// The boundary is returned through resultP because an int result is too narrow for a 64-bit
// address.
int kxGetKernelBoundary(uintptr_t* resultP);                      // 94
int kxSetMultiNode(long multiNode, long clusterType);             // 95
int kxBlockingMutexStatsCtl(int op, void* buffer, int size);      // 96
int kxFindCloseNFS(long w0);                                      // 97
// Despite its different prefix this is a numbered kernel call like its neighbours, and so is
// ktrace.
int cxiGetPrivLevel();                                            // 99
int kxInvalidateVolatileOSNodes(long w0, long w1);                // 100
int kxThreadPtrToThreadID(long w0, long w1);                      // 101
int kxDmRemoveSession(long w0);                                   // 103
int kxDmGetSessions(long w0, long w1, long w2);                   // 104
int kxDmUpdateSessions(long w0, long w1, long w2);                // 105
int kxAttachSharedMemory(long w0, long w1);                       // 106
int kxDetachSharedMemory(long w0, long w1);                       // 107
int kxXmemXfer(long w0, long w1, long w2, long w3, long w4);      // 108
int kxStartDMS(long delay);                                       // 109
// Start and stop share number 109, so the number alone does not tell them apart and the arguments
// sent with it have to.
int kxStopDMS();                                                  // 109
int kxQuiesceOperations(long w0);                                 // 110
int kxResumeOperations(long w0);                                  // 111
int kxOplockInit();                                               // 115
int kxOplockTerm();                                               // 116
int kxOplockNotify(long w0);                                      // 117
int kxGetThreadID();                                              // 119

// Calls of the same group that make no kernel call.
int kxRetryRecover();
// With no kernel call made, the result of this and the other calls in this group does not come
// from the kernel module and says nothing about whether the device is open.
int kxSetMaxspin(int spin);
int kxSetDumpInfo(long w0, long w1);
int kxVfsUseTransition();
int socket_aio_dequeue(long w0, long w1, long w2);
