// Snapshot lookups of a file system: its snapshot items by name, id, the
// kernel's short local id and mount id; which snapshots are usable and
// which is the newest; the special files of a snapshot; and the entries of
// the snapshot link directory.  Each scan runs on the descriptor with its
// mutex held by the caller (the file system's "Change SG desc").
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupDesc.h"

constexpr int32_t ACTIVE_SNAP_ID = 0;
constexpr int32_t SNAPLINK_DIR_SNAP_ID = -2;    // the snapshot link directory
constexpr int32_t SNAPLINK_DIR_MOUNT_ID = 32;
constexpr int32_t LOCAL_SNAP_ID_MODULUS = 65536;
constexpr uint32_t SNAP_DIR_MODE = 0x4000;      // entries of the link directory are directories

// What the file system keeps beside its descriptor for the lookups: the
// snapshot link name (null: the link directory is not enabled) and its
// cache of the newest usable snapshot's id and mount id (-1: not known).
struct SnapLookupState {
  const char* snapLinkNameP;
  int32_t* latestSnapIdP;
  int32_t* latestSnapMountIdP;
};
// The file system's own.
inline SnapLookupState snapLookupState(StripeGroup* sgP)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  return {d.snaplinkEnabled ? d.snaplinkNameP : nullptr, &sgP->latestSnapId,
          &sgP->latestSnapMountId};
}

inline bool snapUsable(const SGSnapData& s)
{
  return s.snapStatus == SnapValid || s.snapStatus == SnapRestoring;
}

int getSnapIdViaName(const StripeGroupDesc& d, const char* name);
Errno getSnapItemViaId(const StripeGroupDesc& d, int id, SGSnapStatus* status,
                       RepDiskAddr* inodeDA, const char** name);
int getSnapIdFromLocalId(const StripeGroupDesc& d, int localId);
int getMountSnapId(const StripeGroupDesc& d, int id);
int getSnapIdFromMountId(const StripeGroupDesc& d, int mountId);
// The restore base of snapshot id: its snapshot id and file-system id as
// the restore recorded them (host order); *c is 0, since the item keeps no
// third value.
Errno getSnapBaseId(const StripeGroupDesc& d, int id, int64_t* a, DiskUID* b, int64_t* c);
bool isSnapshotValid(const StripeGroupDesc& d, int id);
// The last usable item whose id is at least minId; null when none.
const SGSnapData* getLatestSnapItem(const StripeGroupDesc& d, int minId);
// -1 when the link directory is not enabled; else the newest id, cached
// in st (with its mount id through mountIdP when given).
int getSnapDirLatestId(const StripeGroupDesc& d, const SnapLookupState& st, int* mountIdP);
// type 0 the user quota file, 1 the group quota file.
bool isSnapQuotaFile(const StripeGroupDesc& d, int inode, int id, int type);
bool isSnapQuotaFile(const StripeGroupDesc& d, int inode, int id);
bool isSnapXAttrFile(const StripeGroupDesc& d, int inode, int id);

// An entry of the snapshot link directory dirId (snapshot -2), whose
// parent is parentId: ".", "..", or a snapshot's name.
Errno lookupSnapLinkEntry(const StripeGroupDesc& d, const SnapLookupState& st, const char* name,
                          unsigned fold, FileUID dirId, FileUID parentId, FileUID* result,
                          unsigned* type, unsigned* isVolatile);
// A snapshot's name, or the link name for the newest one (volatile: it
// changes when a newer snapshot appears), as the directory that is that
// snapshot's view of rootId.
Errno lookupSnapDirEntry(const StripeGroupDesc& d, const SnapLookupState& st, const char* name,
                         unsigned fold, FileUID rootId, FileUID* result, unsigned* type,
                         unsigned* isVolatile);
