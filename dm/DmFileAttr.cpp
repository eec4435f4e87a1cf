// dm_set_fileattr: a file's owner, mode and times set by a data-management
// application, on the file's metanode, with the owner changed as the
// super-user changes it (quota charges move with it).
#include "classes/basic/Atomvar.h"
#include "dm/Dm.h"
#include "dm/DmFile.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/KernelRequests.h"
#include "fs/meta/FileMetadata.h"
#include "tasking/Mailbox.h"

namespace {

constexpr int CHOWN_KEEP_OWNER = 0x4, CHOWN_KEEP_GROUP = 0x20;
constexpr uint32_t PERMISSION_BITS = 07777;
// The mode word's change flag, which an owner change sets too.
constexpr uint32_t MODE_WAS_CHANGED = 0x2000000;
// What the kernel takes again of a changed file: mode, owner and times.
constexpr int OS_NODE_ATTRS = 0x26;

InodeTime secondsOf(int64_t t) { return InodeTime{(uint32_t)t, 0}; }

// Mode and times under the atomic-variable lock: the module reads them
// in place.
void setModeAndTimes(FileMetadata* md, const dm_fileattr64& a, uint32_t mask)
{
  InodeHeader& h = md->inode.h;
  AVLock l;
  if (mask & DM_AT_MODE) {
    h.mode = (h.mode & ~PERMISSION_BITS) | (a.fa_mode & PERMISSION_BITS) | MODE_WAS_CHANGED;
    HiResTime now = HiResTime::now();
    h.ctime = InodeTime{now.seconds, now.nanoseconds};
  }
  if (mask & DM_AT_ATIME)
    h.atime = secondsOf(a.fa_atime);
  if (mask & DM_AT_MTIME) {
    h.mtime = secondsOf(a.fa_mtime);
    md->mtimeUpdate = h.mtime.sec;
    md->mtimeDirty = 1;
  }
  if (mask & DM_AT_CTIME)
    h.ctime = secondsOf(a.fa_ctime);
  else if (mask & DM_AT_DTIME)
    h.ctime = secondsOf(a.fa_dtime);
}

}  // namespace

Errno KVLdmSetFileattr(dm_sessid_t sid, dmFileHandle handle, dm_scalar128 token,
                       const dm_fileattr64& attr, uint32_t mask, unsigned shipped)
{
  DmShipCall ship(DMF_SET_FILEATTR, sid, token, handle);
  ship.record.u32(attr.fa_mode);
  ship.record.u32(attr.fa_uid);
  ship.record.u32(attr.fa_gid);
  ship.record.u32(0);
  for (int64_t t : {attr.fa_atime, attr.fa_mtime, attr.fa_ctime, attr.fa_dtime, attr.fa_size})
    ship.record.u64((uint64_t)t);
  ship.record.u32(mask);
  ship.close();
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_EXCL,
                          DmLockAs{olmWrite, LkObj::xw, true, E_BADF}, shipped, &pf, &ship);
  if (e != E_OK || ship.sent)
    return e;
  FileMetadata* md = &pf.of->metadata;
  if (mask & (DM_AT_UID | DM_AT_GID)) {
    alignas(8) char area[CRED_INLINE_BYTES] = {};   // the super-user's
    const int keep = (mask & DM_AT_UID ? 0 : CHOWN_KEEP_OWNER) |
                     (mask & DM_AT_GID ? 0 : CHOWN_KEEP_GROUP);
    e = KVLChown(pf.sg, 0, pf.of, keep, attr.fa_uid, attr.fa_gid,
                 reinterpret_cast<ext_cred_t*>(area));
  }
  // The owner's refusal leaves the other changes to be made.
  const uint32_t rest = DM_AT_MODE | DM_AT_ATIME | DM_AT_MTIME | DM_AT_CTIME | DM_AT_DTIME;
  if (mask & rest) {
    setModeAndTimes(md, attr, mask);
    md->setInodeDirtyAndVerify(1);
    Errno f = md->flushFile(0, 0, FLUSH_TO_END);
    if (e == E_OK)
      e = f;
  }
  // No request of this node's kernel made the change: its copy of the
  // attributes is told, as a change on another node would be.
  kernelUpdateOSNode(pf.of, OS_NODE_ATTRS);
  dmReleaseFile(&pf);
  return e;
}
