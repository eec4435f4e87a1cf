// The kernel's record of a mounted file system (zeltVfsData_t) as far as the
// module core reads it, and the mount catalogue.  Mounts are made by the
// mount operations; until then the catalogue stays empty.
#pragma once

#include <cstdint>

constexpr int VFS_READONLY = 0x01;
constexpr int VFS_FRESH = 0x02;
constexpr int VFS_CARRIED = 0x04;
constexpr int VFS_FORCED = 0x08;
constexpr int VFS_MOUNTED = 0x10;       // mounted and served by the daemon
constexpr int VFS_UNMOUNTING = 0x20;
constexpr int VFS_MOUNTING = 0x40;
constexpr int VFS_LOCKS_CLAMPED = 0x2;  // in clampFlags
constexpr int VFS_KEPT_FLAG = 0x1;      // in clampFlags

struct zeltVfsData_t {
  zeltVfsData_t* next;
  void* osVfsP;                 // the layer's OS file-system handle
  void* gnRootP;
  int vfsFlags;
  uint64_t fsId;
  uint64_t uniqueId;            // DiskUID
  int localId;
  int mountId;
  void* sgPtr;                  // the daemon's StripeGroup
  uint32_t mountVersions[32];
  uint8_t clampFlags;           // bit 0 kept from the mount's last argument
  int pagesPerOperation;
  int syncVisited;              // visited by the sync since the last sync request
  char* devName;                // pinned copies; the catalogue's name of the mount
  char* options;
  // The session disposed for the unmount event, as the pre-unmount found
  // it: the daemon lets go of the file system before that event goes.
  uint64_t dmUnmountSid;
  int32_t dmUnmountNode;
};

extern zeltVfsData_t* karv_mount_list;   // newest first
// The list's links, for the walks of the layer's OS-node callbacks (a new
// OS inode, an inode let go): a leaf lock, taken inside the mounts lock by
// whoever links or unlinks a record and alone by those walks.  They cannot
// take the mounts lock itself: its holders may wait for a quiesce or a
// mailbox right (the look-up by name begins an operation on each record)
// that the releasing thread's own operation holds back.
void karv_mount_links_lock();
void karv_mount_links_unlock();

// Every mount version counter of the record goes up by one.
void incrAllMountVersions(zeltVfsData_t* vfsP);
// The record of a mount id: 0 and the record, or 2 when none has that id.
int getVfsByMountid(int mountId, zeltVfsData_t** vfsPP);
