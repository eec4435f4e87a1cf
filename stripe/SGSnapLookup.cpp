// The scans of a file system's snapshot items and the snapshot link
// directory's entries.
#include "stripe/SGSnapLookup.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"

namespace {

// An inode number of all ones is no special file.
constexpr int NO_INODE = -1;

// Walks the items in use, in table order, and stops at the first one the test accepts, so table
// order decides between duplicates. The result points into the descriptor's own table, so it holds
// good no longer than the caller keeps the descriptor unchanged under its mutex. An empty table
// gives null.
template <class Match>
const SGSnapData* findItem(const StripeGroupDesc& d, Match m)
{
  for (int i = 0; i < d.nSGSnapItems; i++)
    if (m(d.snapDataP[i]))
      return &d.snapDataP[i];
  return nullptr;
}

const SGSnapData* itemOf(const StripeGroupDesc& d, int id)
{
  return findItem(d, [id](const SGSnapData& s) { return s.snapId == id; });
}

// Builds the directory FileUID of a snapshot: inode number and generation come from rootId, the
// snapshot id replaces rootId's own. Root {3, 11, 0} seen in snapshot 7 becomes {3, 11, 7}.
void snapDirResult(FileUID rootId, int snapId, FileUID* result, unsigned* type)
{
  result->inodeNum = rootId.inodeNum;
  result->gen = rootId.gen;
  result->snapId = snapId;
  *type = SNAP_DIR_MODE;
}

}  // namespace

int getSnapIdViaName(const StripeGroupDesc& d, const char* name)
{
  const SGSnapData* s = findItem(d, [name](const SGSnapData& s) {
    // An item may have no name, and strcmp must not be given null.
    return s.snapDirNameP != nullptr && std::strcmp(s.snapDirNameP, name) == 0;
  });
  return s != nullptr ? s->snapId : -1;
}

Errno getSnapItemViaId(const StripeGroupDesc& d, int id, SGSnapStatus* status,
                       RepDiskAddr* inodeDA, const char** name)
{
  // On E_NOENT the three outputs stay unwritten. On success *name is the item's own string, not a
  // copy, so it depends on the descriptor as the item does.
  const SGSnapData* s = itemOf(d, id);
  if (s == nullptr)
    return E_NOENT;
  *status = s->snapStatus;
  *inodeDA = s->snapInodeDA;
  *name = s->snapDirNameP;
  return E_OK;
}

int getSnapIdFromLocalId(const StripeGroupDesc& d, int localId)
{
  // Two snapshots can share a local id: 3 and 65539 both leave 3 when divided by 65536. The one
  // earlier in the table is returned.
  const SGSnapData* s = findItem(d, [localId](const SGSnapData& s) {
    return s.snapId % LOCAL_SNAP_ID_MODULUS == localId;
  });
  return s != nullptr ? s->snapId : -1;
}

int getMountSnapId(const StripeGroupDesc& d, int id)
{
  // The active file system and the link directory have no item, so their mount ids are answered
  // before the scan.
  if (id == ACTIVE_SNAP_ID)
    return 0;
  if (id == SNAPLINK_DIR_SNAP_ID)
    return SNAPLINK_DIR_MOUNT_ID;
  const SGSnapData* s = itemOf(d, id);
  return s != nullptr ? s->snapMountId : -1;
}

int getSnapIdFromMountId(const StripeGroupDesc& d, int mountId)
{
  // Looks through the items alone, so it does not turn back the two fixed answers of
  // getMountSnapId: mount id 0 matches no item in normal use and gives -1.
  const SGSnapData* s =
      findItem(d, [mountId](const SGSnapData& s) { return s.snapMountId == mountId; });
  return s != nullptr ? s->snapId : -1;
}

Errno getSnapBaseId(const StripeGroupDesc& d, int id, int64_t* a, DiskUID* b, int64_t* c)
{
  const SGSnapData* s = itemOf(d, id);
  // For an id without an item the outputs keep whatever the caller put there.
  if (s != nullptr) {
    *a = (int64_t)getBE64(s->resIdSnapId);
    *b = s->resIdStripeId;
    *c = (int64_t)getBE64(s->snapTime);
  }
  return E_OK;
}

bool isSnapshotValid(const StripeGroupDesc& d, int id)
{
  if (id == ACTIVE_SNAP_ID)
    return true;
  const SGSnapData* s = itemOf(d, id);
  return s != nullptr && snapUsable(*s);
}

const SGSnapData* getLatestSnapItem(const StripeGroupDesc& d, int minId)
{
  // Newest means last in the table, not largest id, so the scan runs from the end and relies on
  // newer snapshots standing behind older ones.
  for (int i = d.nSGSnapItems - 1; i >= 0; i--) {
    const SGSnapData& s = d.snapDataP[i];
    if (snapUsable(s) && s.snapId >= minId)
      return &s;
  }
  return nullptr;
}

int getSnapDirLatestId(const StripeGroupDesc& d, const SnapLookupState& st, int* mountIdP)
{
  if (st.snapLinkNameP == nullptr)
    return -1;
  // The scan runs just while the cache holds -1. After that the cached pair is returned without
  // looking at the items, so a change that makes another snapshot the newest must reset or refresh
  // the cache.
  if (*st.latestSnapIdP == -1) {
    const SGSnapData* s = getLatestSnapItem(d, 0);
    if (s != nullptr) {
      *st.latestSnapIdP = s->snapId;
      *st.latestSnapMountIdP = s->snapMountId;
    }
  }
  if (mountIdP != nullptr)
    *mountIdP = *st.latestSnapMountIdP;
  return *st.latestSnapIdP;
}

bool isSnapQuotaFile(const StripeGroupDesc& d, int inode, int id, int type)
{
  // NO_INODE is refused up front because an item can itself hold -1 for a file it lacks, and the
  // comparison would then succeed.
  if (id == ACTIVE_SNAP_ID || (type != 0 && type != 1) || inode == NO_INODE)
    return false;
  const SGSnapData* s = itemOf(d, id);
  return s != nullptr && inode == (type == 0 ? s->snapUserQFInode : s->snapGroupQFInode);
}

bool isSnapQuotaFile(const StripeGroupDesc& d, int inode, int id)
{
  return isSnapQuotaFile(d, inode, id, 0) || isSnapQuotaFile(d, inode, id, 1);
}

bool isSnapXAttrFile(const StripeGroupDesc& d, int inode, int id)
{
  if (id == ACTIVE_SNAP_ID || inode == NO_INODE)
    return false;
  const SGSnapData* s = itemOf(d, id);
  return s != nullptr && inode == s->snapXAttrFileInode;
}

Errno lookupSnapLinkEntry(const StripeGroupDesc& d, const SnapLookupState& st, const char* name,
                          unsigned fold, FileUID dirId, FileUID parentId, FileUID* result,
                          unsigned* type, unsigned* isVolatile)
{
  // Handled ahead of the item scan, so a snapshot's name cannot hide these two. "." keeps dirId's
  // snapshot id, -2.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    *result = name[1] == '\0' ? dirId : parentId;
    *type = SNAP_DIR_MODE;
    *isVolatile = 0;
    return E_OK;
  }
  return lookupSnapDirEntry(d, st, name, fold, parentId, result, type, isVolatile);
}

Errno lookupSnapDirEntry(const StripeGroupDesc& d, const SnapLookupState& st, const char* name,
                         unsigned, FileUID rootId, FileUID* result, unsigned* type,
                         unsigned* isVolatile)
{
  const SGSnapData* s = findItem(d, [name](const SGSnapData& s) {
    return snapUsable(s) && s.snapDirNameP != nullptr && std::strcmp(s.snapDirNameP, name) == 0;
  });
  if (s != nullptr) {
    snapDirResult(rootId, s->snapId, result, type);
    *isVolatile = 0;
    return E_OK;
  }
  // Reached once no usable snapshot bears the name, so a snapshot called like the link name takes
  // precedence over the link.
  if (st.snapLinkNameP == nullptr || std::strcmp(name, st.snapLinkNameP) != 0)
    return E_NOENT;
  int latest = getSnapDirLatestId(d, st, nullptr);
  if (latest == -1)
    return E_NOENT;
  snapDirResult(rootId, latest, result, type);
  *isVolatile = 1;
  return E_OK;
}
