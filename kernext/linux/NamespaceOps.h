// The module's namespace changes of a mounted file system: mkdir (slot 9),
// link (10), remove (16), rename (17), rmdir (18), symlink (20), create
// (34) and mknod (35).  The daemon makes every change; the module checks
// names, raises the data-management namespace events around the request
// and binds a new object to its node and OS inode.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"
#include "kernext/KernelNode.h"
#include "kernext/MountRecord.h"

class KernelOperation;
struct KARVVInfo;
struct ext_cred_t;

// The longest symbolic-link target.
constexpr int MAX_LINK_TARGET = 1023;
// Data-management event numbers of the namespace changes.
enum DmNamespaceEvent {
  DM_EV_NOSPACE = 5, DM_EV_CREATE = 7, DM_EV_POSTCREATE = 8, DM_EV_REMOVE = 9,
  DM_EV_POSTREMOVE = 10, DM_EV_RENAME = 11, DM_EV_POSTRENAME = 12, DM_EV_SYMLINK = 13,
  DM_EV_POSTSYMLINK = 14, DM_EV_LINK = 15, DM_EV_POSTLINK = 16, DM_EV_TRUNCATE = 19
};
constexpr int DM_N_EVENTS = 24;
// A data-management application's answer aborted the operation.
constexpr Errno E_DM_ABORTED = Errno(251);
// mknod's open flags: read-write, create, exclusive.
constexpr int MKNOD_OPEN_FLAGS = 0xC2;

int zeltMkdir(zeltVfsData_t* vfs, zeltNode_t* dirNode, void** osNodePP, zeltNode_t** nodePP,
              int64_t* inoP, void* dentryP, const char* name, unsigned mode, unsigned umask,
              ext_cred_t* cred);
int zeltLink(zeltVfsData_t* vfs, zeltNode_t* fileNode, zeltNode_t* dirNode, void* dentryP,
             const char* name, ext_cred_t* cred);
int zeltRemove(zeltVfsData_t* vfs, zeltNode_t* fileNode, zeltNode_t* dirNode, const char* name,
               ext_cred_t* cred);
int zeltRename(zeltVfsData_t* vfs, zeltNode_t* srcNode, zeltNode_t* srcDirNode,
               const char* srcName, zeltNode_t* targetNode, zeltNode_t* targetDirNode,
               const char* targetName, ext_cred_t* cred);
int zeltRmdir(zeltVfsData_t* vfs, zeltNode_t* node, zeltNode_t* parentNode, const char* name,
              ext_cred_t* cred);
int zeltSymlink(zeltVfsData_t* vfs, zeltNode_t* dirNode, void** osNodePP, zeltNode_t** nodePP,
                int64_t* inoP, void* dentryP, const char* name, const char* target,
                ext_cred_t* cred);
// *inoP: in, the inode number to create (-1 any); out, the new one or -1.
int zeltCreate(zeltVfsData_t* vfs, zeltNode_t* dirNode, void** osNodePP, zeltNode_t** nodePP,
               int64_t* inoP, uint32_t gen, int openFlags, void* dentryP, const char* name,
               unsigned mode, unsigned umask, KARVVInfo** vinfoPP, ext_cred_t* cred);
int zeltMknod(zeltVfsData_t* vfs, zeltNode_t* dirNode, void** osNodePP, zeltNode_t** nodePP,
              int64_t* inoP, void* dentryP, const char* name, unsigned mode, unsigned umask,
              uint64_t rdev, ext_cred_t* cred);

int createInternal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* dirNode,
                   void** osNodePP, zeltNode_t** nodePP, FileUID* uidP, int openFlags,
                   void* dentryP, const char* name, unsigned mode, unsigned umask,
                   KARVVInfo** vinfoPP, ext_cred_t* cred, uint64_t rdev);

// Whether event ev may be generated in the operation.
bool dmEventEnabled(KernelOperation* kop, int ev);
// The error of an operation that a data-management event aborted: the
// application's code when it is a plain error number, else 251.
Errno dmAbortError(int appErr);
// The open's record takes the mount's version (of the node's snapshot index).
void getMountVersion(zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vinfoP);

// The data-management services of the kernel (the data-management
// interfaces'): the events the module supports, one byte per event number,
// and the namespace events; 251 when the application's answer aborts the
// operation, with its error code in *appErrP.  The data and no-space events
// are declared with the read and write paths (ReadWrite.h).
extern unsigned char masterSupportedEvents[DM_N_EVENTS];
class OpenFile;
Errno kKVLdmCloseEvent(KernelOperation* kop, OpenFile* of);
Errno dmGenerateNamespaceEvent(int ev, KernelOperation* kop, int flags, zeltVfsData_t* vfs,
                               zeltNode_t* first, zeltNode_t* second, const char* name1,
                               const char* name2, unsigned mode, int* appErrP, int opResult,
                               int* outWordP, unsigned* outModeP, int inodeNum, int gen);
