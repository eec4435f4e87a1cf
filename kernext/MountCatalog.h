// The mount catalogue over the kernel's mount records: lookups by the file
// system's unique id and by name, and the daemon's binding of a mount to
// its file-system object (kxSetMountInfoByID, declared with the other
// control-device calls) and its unbinding.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/MountRecord.h"

class KernelOperation;
class StripeGroup;
struct ext_cred_t;
struct zeltNode_t;

// The device id that names no device: the unbinding.
constexpr uint64_t MOUNT_DEVICE_NONE = 0x00000000FFFFFFFFull;

// The binding record that the daemon hands over (16 bytes).
struct MountBinding {
  int32_t localId;
  int32_t flags;       // bit 1: the data-management mount event is wanted
  int32_t passOn;      // handed to the portability layer unchanged
  uint32_t sgWord;     // the StripeGroup's address in the shared segment
};
constexpr int32_t MOUNT_BIND_DM_EVENT = 0x2;
// Block-size information: the two words add up to the pages per operation.
struct BlockSizeInfo {
  int32_t words[2];
};

// 0 and the usable record; 116 when it is not usable (the record is still
// stored); 2 when no record has the id.  *errP is 0, or 14 on failure.
Errno getVfsBySgUid(uint64_t uid, zeltVfsData_t** vfsPP, int* errP);
// Whether a usable record is bound to the daemon's file system object sgP.
bool isServedStripeGroup(const void* sgP);
// The served mount whose file system is named name: 0, 2, or the error of
// a kernel operation that could not begin on a record.
Errno getVfsBySgName(const char* name, zeltVfsData_t** vfsPP);
// Binds the record to the daemon's file system.
Errno setMountInfo(zeltVfsData_t* vfs, uint64_t deviceId, uint64_t uid, int localId, StripeGroup* sg,
                   int passOn, const BlockSizeInfo* bsi, int flags);

// The kernel's remove and rename operations' entries: the remove tells the
// daemon whether the OS still has the file open; a rename of "." or ".."
// is refused, and one of a node onto itself succeeds at once.
Errno RemoveFile(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* fileNode, zeltNode_t* dirNode,
                 char* name, ext_cred_t* cred);
Errno RenameFile(KernelOperation* kop, zeltNode_t* srcNode, zeltNode_t* oldDirNode, char* oldName,
                 zeltNode_t* targetNode, zeltNode_t* newDirNode, char* newName, ext_cred_t* cred);

// The data-management mount event of a newly bound mount with its root
// node (the data-management interfaces', kernext/DmEvents.cpp): 0, or the
// error that the binding returns.
class KernelOperation;
struct zeltNode_t;
Errno dmGenerateMountEvent(KernelOperation* kop, int flags, zeltVfsData_t* vfs, zeltNode_t* root,
                           int* appErrP = nullptr);
// The pre-unmount and unmount events of a mount, to the session disposed
// for them on its file system (flags: 1 forced; retcode: the unmount's
// result, for the unmount event); 251 with the application's error for an
// aborted one.
Errno dmGenerateUnmountEvent(KernelOperation* kop, int event, unsigned flags, zeltVfsData_t* vfs,
                             int retcode, int* appErrP);
