// The module's changes of a file's extent and its syncs: truncate (slot 27)
// and clear (slot 26) with their internal forms, which callers that have
// begun an operation use (the attribute change, the hole punch), and fsync
// (slots 7, 21 and 8).  The daemon does the work; the module supplies an
// open instance, the mount-version check and the data-management events.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "dm/DmFormat.h"

class KernelOperation;
struct KARVVInfo;
struct cxiNode_t;
struct ext_cred_t;
struct zeltNode_t;
struct zeltVfsData_t;

// Open flags the truncate path reads or adds.
constexpr int TF_WRITE = 0x2, TF_NONBLOCK = 0x800, TF_SYNC = 0x1000;
// The event flag of a non-blocking caller (the event types are
// dm/DmFormat.h's).
constexpr int DM_FLAG_NONBLOCK = 2;
// The daemon's sync flag of an NFS commit.
constexpr int FSYNC_NFS = 0x8000;
// A data-management application aborted the change.
constexpr Errno E_DM_APP_ABORT = Errno(251);

int zeltFtrunc(zeltVfsData_t* vfs, zeltNode_t* node, int flags, int64_t newSize,
               KARVVInfo* vinfoP, ext_cred_t* cred, int dmEvents);
Errno ftruncInternal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, void* vinfoP,
                     int64_t newSize, int flags, ext_cred_t* cred);
int zeltFclear(zeltVfsData_t* vfs, zeltNode_t* node, int flags, int64_t offset, int64_t length,
               KARVVInfo* vinfoP, ext_cred_t* cred);
Errno fclearInternal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int flags,
                     int64_t offset, int64_t length, KARVVInfo* vinfoP, ext_cred_t* cred);
int zeltFsync(zeltVfsData_t* vfs, zeltNode_t* node, int flags, ext_cred_t* cred);
int zeltFsyncRange(zeltVfsData_t* vfs, zeltNode_t* node, int flags, int64_t offset,
                   int64_t length, ext_cred_t* cred);
int zeltSyncNFS(zeltVfsData_t* vfs, zeltNode_t* node, int flags, ext_cred_t* cred);

// Shared with the per-file commands: whether data-management events apply
// to the operation, an abort's error (the application's code when it is a
// plain error number), the no-space event after a change that answered 28,
// the write data event of a range, and whether an open record belongs to
// the mount's current incarnation (under the record's mutex).
bool dataEventsOn(KernelOperation* kop);
Errno abortError(Errno rc, int appErr, Errno otherwise);
Errno afterNoSpace(KernelOperation* kop, zeltVfsData_t* vfs, int evFlags, Errno rc);
Errno fileWriteEvent(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int evFlags,
                     int64_t offset, int64_t length);
bool mountCurrent(zeltVfsData_t* vfs, KARVVInfo* vi);

// What these paths need of other subsystems: the data-management event
// generators (251 when the application's answer aborts the change, its code
// in *appErrP), and opening a cached NFS record.
Errno dmGenerateDataEvent(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, int event,
                          int flags, int64_t offset, int64_t len, int* checkFileSizeP,
                          int64_t* fileSizeP, int* appErrorP);
Errno dmGenerateNospaceEvent(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP,
                             int flags, int* appErrorP);
Errno openNFS(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP,
              int oflags, ext_cred_t* credP);
