// The request codes of the control device: one per kernel call, each with
// the name the daemon's counter dump prints.  The daemon's wrappers, the
// module's dispatcher and table, and the host all take their codes from here.
#pragma once

// X(enumerator, code, name printed by the counter dump)
#define KX_REQUEST_CODES(X) \
  X(KX_REGISTER_KARV_DAEMON,           1, "RegisterKARVDaemon") \
  X(KX_WAIT_CONDVAR,                   2, "WaitCondvar") \
  X(KX_THREAD_INIT_OR_TERM,            3, "ThreadInitOrTerm") \
  X(KX_SIGNAL_OR_BROADCAST_CONDVAR,    4, "SignalOrBroadcastCondvar") \
  X(KX_GET_COND_WAITERS,               5, "GetCondWaiters") \
  X(KX_ALLOC_EVENT_WORDS,              6, "AllocEventWords") \
  X(KX_INIT_KERNEL_MAILBOXES,          7, "InitKernelMailboxes") \
  X(KX_ENABLE_IO,                      8, "EnableIO") \
  X(KX_TERMINATE_MAILBOXES,            9, "TerminateMailboxes") \
  X(KX_STACK_ADDR_TO_THREAD_ID,       10, "StackAddrToThreadID") \
  X(KX_TRACE,                         11, "kernelTrace") \
  X(KX_GET_DISK_INFO,                 12, "GetDiskInfo") \
  X(KX_REGISTER_KARV_SESSION_ID,      13, "RegisterKARVSessionId ") \
  X(KX_REC_LOCK_RESET,                14, "kernelRecLockReset") \
  X(KX_SET_COMM_STATE,                15, "SetCommState") \
  X(KX_ACQUIRE_MUTEX,                 16, "AcquireMutex") \
  X(KX_RELEASE_MUTEX,                 17, "ReleaseMutex") \
  X(KX_REGISTER_NODE_ADDR,            18, "RegisterNodeAddr") \
  X(KX_INITIALIZE_REVOKE_TAB,         19, "InitializeRevokeTab") \
  X(KX_REGISTER_OBJ_TYPE,             20, "RegisterObjType") \
  X(KX_SET_TRACE_LEVEL,               21, "SetTraceLevel") \
  X(KX_TRACEIT,                       22, "kxtraceit") \
  X(KX_POLL,                          23, "kPoll") \
  X(KX_GET_LOCAL_SG_ID_COUNTER,       24, "GetLocalSGIdCounter") \
  X(KX_QUEUE_COMPLETED_IO,            25, "QueueCompletedIO") \
  X(KX_AWAIT_IO_COMPLETION,           26, "AwaitIOCompletion") \
  X(KX_START_IO,                      27, "StartIO") \
  X(KX_GET_SIMPLE_LOCK,               28, "GetSimpleLock") \
  X(KX_MAP_PRIVATE,                   29, "MapPrivate") \
  X(KX_SET_MOUNT_INFO_BY_ID,          30, "SetMountInfoByID") \
  X(KX_FREE_MAILBOX_STORAGE,          31, "FreeMailboxStorage") \
  X(KX_REGISTER_KARV_SEG,             32, "RegisterKARVSeg") \
  X(KX_BREAK_OPLOCK,                  33, "BreakOplock") \
  X(KX_GET_STRUCT_SIZE,               34, "GetStructSize") \
  X(KX_GET_MAP_COUNT,                 35, "GetMapCount") \
  X(KX_DEFINE_SH_SEG,                 36, "DefineShSeg") \
  X(KX_SET_PRIV_LEVEL,                37, "SetPrivLevel") \
  X(KX_SEND_FLOCK,                    38, "kernelSendFlock") \
  X(KX_WAIT_FOR_FLOCK,                39, "kernelWaitForFlock") \
  X(KX_COMMON_RECLOCK,                40, "kernelCommonReclock") \
  X(KX_DO_TRACE_DUMP,                 41, "kernelDoTraceDump") \
  X(KX_SET_N_PAGES_AVAILABLE,         42, "SetNPagesAvailable") \
  X(KX_CORE_DUMP,                     43, "CoreDump") \
  X(KX_PIN_KERNEL_IO_BUFFER,          44, "PinKernelIOBuffer") \
  X(KX_UNPIN_KERNEL_IO_BUFFER,        45, "UnpinKernelIOBuffer") \
  X(KX_SPLIT_KERNEL_IO_BUFFER,        46, "SplitKernelIOBuffer") \
  X(KX_MERGE_KERNEL_IO_BUFFERS,       47, "MergeKernelIOBuffers") \
  X(KX_UNPIN_ALL_KERNEL_IO_BUFFERS,   48, "UnpinAllKernelIOBuffers") \
  X(KX_RL_REVOKE_LOCK,                49, "kernelRLRevokeLock") \
  X(KX_RL_REVOKE_UN_LOCK,             50, "kernelRLRevokeUnLock") \
  X(KX_SET_PAGEOUT_THREAD,            51, "SetPageoutThread") \
  X(KX_CLEAR_PAGEOUT_THREAD,          52, "ClearPageoutThread") \
  X(KX_FATTR,                         53, "Fattr") \
  X(KX_FS_ATTR,                       54, "FsAttr") \
  X(KX_ATTR,                          55, "Attr") \
  X(KX_GET_ACL,                       56, "GetACL") \
  X(KX_PUT_ACL,                       57, "PutACL") \
  X(KX_FSTAT,                         58, "Fstat") \
  X(KX_STAT,                          59, "Stat") \
  X(KX_ATOMVAR_INIT,                  60, "AtomvarInit") \
  X(KX_VFS_STAT_CTL,                  61, "VFSStatCtl") \
  X(KX_MMAP_CONTROL,                  62, "kernelMmapControl") \
  X(KX_MMAP_INFO,                     63, "kernelMmapInfo") \
  X(KX_CATALOG_GET_MOUNTS,            64, "CatalogGetMounts") \
  X(KX_GET_MOUNT_INFO_BY_ID,          65, "GetMountInfoByID") \
  X(KX_UVMOUNT,                       66, "uvmount") \
  X(KX_SAVE_THREAD_INFO,              67, "saveThreadInfo") \
  X(KX_MMAP_FLUSH,                    68, "kernelMmapFlush") \
  X(KX_INVALIDATE_OS_NODE,            69, "InvalidateOSNode") \
  X(KX_ALLOC_VINFO,                   72, "AllocVinfo") \
  X(KX_CLEANUP_VINFO,                 73, "CleanupVinfo") \
  X(KX_MADVISE,                       74, "kernelMadvise") \
  X(KX_UPDATE_OS_NODE,                75, "updateOSNode") \
  X(KX_GET_PAG,                       76, "GetPAG") \
  X(KX_SET_PAG,                       77, "SetPAG") \
  X(KX_GET_USER_MAP,                  78, "GetUserMap") \
  X(KX_SET_USER_MAP,                  79, "SetUserMap") \
  X(KX_GET_DOS_ATTR,                  80, "GetDosAttr") \
  X(KX_SET_DOS_ATTR,                  81, "SetDosAttr") \
  X(KX_CALC_MAX_SHARED_SEGMENT,       82, "CalcMaxSharedSegment") \
  X(KX_ALLOC_SHARED_MEMORY,           83, "AllocSharedMemory") \
  X(KX_FREE_SHARED_MEMORY,            84, "FreeSharedMemory") \
  X(KX_FREE_ALL_SHARED_MEMORY,        85, "FreeAllSharedMemory") \
  X(KX_SET_TAKE_OWNERSHIP,            86, "SetTakeOwnership") \
  X(KX_INITIALIZE_NODE_HASH_TAB,      87, "InitializeNodeHashTab") \
  X(KX_CLAMP_LOCKS,                   88, "ClampLocks") \
  X(KX_UN_CLAMP_LOCKS,                89, "UnClampLocks") \
  X(KX_CHECK_NT_ACCESS,               90, "CheckNTAccess") \
  X(KX_NO_OP,                         91, "noOp") \
  X(KX_INVALIDATE_SNAPSHOT,           92, "InvalidateSnapshot") \
  X(KX_CLEANUP_STALE_NFS,             93, "CleanupStaleNFS") \
  X(KX_GET_KERNEL_BOUNDARY,           94, "GetKernelBoundary") \
  X(KX_SET_MULTI_NODE,                95, "SetMultiNode") \
  X(KX_BLOCKING_MUTEX_STATS_CTL,      96, "BlockingMutexStatsCtl") \
  X(KX_FIND_CLOSE_NFS,                97, "FindCloseNFS") \
  X(KX_SET_MACHINE_SID,               98, "SetMachineSID") \
  X(KX_GET_PRIV_LEVEL,                99, "GetPrivLevel") \
  X(KX_INVALIDATE_VOLATILE_OS_NODES, 100, "InvalidateVolatileOSNodes") \
  X(KX_THREAD_PTR_TO_THREAD_ID,      101, "ThreadPtrToThreadID") \
  X(KX_DM_API_CALL,                  102, "DmApiCall") \
  X(KX_DM_REMOVE_SESSION,            103, "DmRemoveSession") \
  X(KX_DM_GET_SESSIONS,              104, "DmGetSessions") \
  X(KX_DM_UPDATE_SESSIONS,           105, "DmUpdateSessions") \
  X(KX_ATTACH_SHARED_MEMORY,         106, "AttachSharedMemory") \
  X(KX_DETACH_SHARED_MEMORY,         107, "DetachSharedMemory") \
  X(KX_XMEM_XFER,                    108, "XmemXfer") \
  X(KX_START_DMS,                    109, "startDMS") \
  X(KX_QUIESCE_OPERATIONS,           110, "QuiesceOperations") \
  X(KX_RESUME_OPERATIONS,            111, "ResumeOperations") \
  X(KX_GET_SHARE,                    112, "GetShare") \
  X(KX_GET_DELEGATION,               113, "GetDelegation") \
  X(KX_OPLOCK_INIT,                  115, "OplockInit") \
  X(KX_OPLOCK_TERM,                  116, "OplockTerm") \
  X(KX_OPLOCK_NOTIFY,                117, "OplockNotify") \
  X(KX_MEV_API_CALL,                 118, "MevApiCall") \
  X(KX_GET_THREAD_ID,                119, "GetThreadID") \
  X(KX_ALLOC_SHARED_MEMORY_SWIZ,     120, "AllocSharedMemorySwiz") \
  X(KX_ATTACH_SHARED_MEMORY_SWIZ,    121, "AttachSharedMemorySwiz") \
  X(KX_FREE_SHARED_MEMORY_SWIZ,      122, "FreeSharedMemorySwiz")

// Every request carries an explicit number, so adding or removing a row never shifts the others.
// The numbers are the contract between the daemon, the module and the host: renumbering a row
// changes what a request means to any side still built with the earlier list. The fixed unsigned
// base lets an enumerator pass directly as the unsigned code that kxRequestName() takes.
enum KxRequestCode : unsigned {
// Uses the first two columns of a row and ignores the text, so the row of KX_NO_OP becomes
// "KX_NO_OP = 91,". The comma belongs to the helper because the rows are joined by nothing but
// spaces, and it also separates the last row from the enumerator written by hand below.
#define KX_REQUEST_ENUM(name, code, text) name = code,
  // A repeated enumerator name fails to compile here, but a repeated number does not: an enum may
  // give two names one value, as KX_TEST_KERNEL_REQUEST does on purpose. Repeated numbers in the
  // list are caught by the switch in kxRequestName() instead.
  KX_REQUEST_CODES(KX_REQUEST_ENUM)
#undef KX_REQUEST_ENUM
  // No request of the system's own uses the last code, so the tests' entry
  // into the module's request paths takes it.
  KX_TEST_KERNEL_REQUEST = KX_FREE_SHARED_MEMORY_SWIZ,
};

// The highest code the counter dump asks about, and the number of slots of
// the module's table (codes 0 to KX_FREE_SHARED_MEMORY_SWIZ).
constexpr unsigned KX_LAST_COUNTED_CODE = KX_ATTACH_SHARED_MEMORY_SWIZ;
// One more than the highest code, because the code itself is the index and slot 0 exists: 122 + 1
// = 123 slots. They cover the 119 listed requests plus the codes 0, 70, 71 and 114, which have no
// row. The constant is tied to one named enumerator, so a request numbered above 122 needs this
// line changed too, or its code would lie past the end of the table.
constexpr unsigned KX_REQUEST_SLOTS = KX_FREE_SHARED_MEMORY_SWIZ + 1;

// The counter dump's name of a code: "UNUSED 0" for 0, "unused" for the
// gaps, "??" past the last code.
inline const char* kxRequestName(unsigned code)
{
  // Built from the same list as the enum, so a new row gets its name without a change here. Each
  // path returns a string literal: the result is never null, stays valid for the life of the
  // program and must not be freed. There is no array behind it, so any unsigned value may be
  // passed in.
  switch (code) {
// Takes the number and the text and leaves the enumerator name unused. The row with code 11
// becomes a case 11 that returns "kernelTrace", which shows that the printed name is the text
// column as written and is not derived from KX_TRACE.
#define KX_REQUEST_NAME(name, code, text) \
  case code: return text;
    // Two rows with the same number would produce two equal case labels, which the compiler
    // rejects. The same happens when a new row takes 0 or one of the gaps handled below, so a
    // request given code 70 also needs 70 removed from the "unused" line.
    KX_REQUEST_CODES(KX_REQUEST_NAME)
#undef KX_REQUEST_NAME
    case 0: return "UNUSED 0";
    // These are exactly the numbers between 1 and 122 that have no row; 114, for example, lies
    // between KX_GET_DELEGATION at 113 and KX_OPLOCK_INIT at 115. If a row is removed, its number
    // belongs here, otherwise it falls through to the default and reads as a code past the end.
    case 70: case 71: case 114: return "unused";
    // Reached from 123 upwards. Code 122 still gives "FreeSharedMemorySwiz", although it lies
    // above KX_LAST_COUNTED_CODE, because the names follow the list and not the range of the
    // counter dump.
    default: return "??";
  }
}
