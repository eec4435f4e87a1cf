// An ownership change moves the file's whole charge (its blocks and one
// inode) from the old user and group to the new ones: the new owner's share
// is reserved first, so that an owner change beyond the new owner's quota
// is refused before anything changes.
#include <ctime>

#include "fs/cache/FsOpenCalls.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/quota/QuotaCharge.h"
#include "fs/quota/QuotaClient.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"

namespace {

constexpr int CHOWN_KEEP_OWNER = 0x4, CHOWN_KEEP_GROUP = 0x20, CHOWN_FLUSH = 0x190;
constexpr uint32_t SET_ID_BITS = 0xC00, MODE_WAS_CHANGED = 0x2000000;

}  // namespace

int64_t quotaFileCharge(OpenFile* of)
{
  const InodeHeader& h = of->metadata.inode.h;
  bool dir = (h.mode & S_TYPEMASK) == S_TYPEDIR;
  int replicas = dir ? h.bytes32to39[1] : h.bytes32to39[5];
  int64_t charge = quotaInodeCharge(h.nFullBlocks, FileBlockSizes[h.fblockSize() & 7],
                                    h.lastBlockSubblocks, replicas);
  long long assigned = 0, synched = 0;
  if (of->FindAllocDiffs(&assigned, &synched) == E_OK)
    charge += assigned;
  return charge;
}

namespace {

// The new owners' reservations: 0, or the refusal (nothing reserved).
Errno reserveNewOwners(QuotaClient* c, OpenFile* of, bool user, uint32_t uid, bool group,
                       uint32_t gid, int64_t charge, bool held[2])
{
  int inodeNum = of->metadata.inodeNum(), snapId = of->metadata.snapId();
  held[0] = held[1] = false;
  if (user) {
    Errno e = c->GetLocalQuota(uid, 0, charge, 1, inodeNum, snapId);
    if (e == E_NOT_COUNTED)
      return E_OK;   // neither type is counted for this inode
    if (e != E_OK)
      return e;
    held[0] = true;
  }
  if (group) {
    Errno e = c->GetLocalQuota(gid, 1, charge, 1, inodeNum, snapId);
    if (e != E_OK && e != E_NOT_COUNTED) {
      if (held[0])
        c->FixLocalQuota(uid, 0, charge, 1, 0);
      return e;
    }
    held[1] = e == E_OK;
  }
  return E_OK;
}

// A file the running online check has already counted under its old owners:
// the check's shadow counts move with the charge.
void moveShadowCharge(QuotaClient* c, OpenFile* of, const bool held[2], const uint32_t from[2],
                      const uint32_t to[2], int64_t charge)
{
  int r, s, i;
  if (!__atomic_load_n(&c->onlineQuotacheckRunning, __ATOMIC_ACQUIRE) || !(held[0] || held[1]) ||
      !quotaInodePlace(of->sgP, of->metadata.inodeNum(), &r, &s, &i))
    return;
  c->onlineQuotacheckCltMutex.acquire();
  unsigned notYet = 1;
  if (c->onlineQuotacheckRunning && c->beforeCurrentQuotacheckPos(r, s, i, &notYet, 1) == E_OK &&
      !notYet && c->onlineQuotacheckRunning)
    for (int t = 0; t < QUOTA_TYPES; t++)
      if (held[t]) {
        (void)c->AddToShadowTable(to[t], t, charge, 1);
        (void)c->AddToShadowTable(from[t], t, -charge, -1);
      }
  c->onlineQuotacheckCltMutex.release();
}

}  // namespace

int64_t quotaInodeCharge(int64_t fullBlocks, int subblocksPerBlock, int lastSubblocks, int replicas)
{
  int64_t charge = fullBlocks * subblocksPerBlock;
  if (lastSubblocks != subblocksPerBlock)
    charge += (int64_t)lastSubblocks * replicas;
  return charge;
}

Errno KVLChown(StripeGroup* sg, uint32_t, OpenFile* of, int flags, uint32_t newUid,
               uint32_t newGid, ext_cred_t* cred)
{
  int inodeNum = of->metadata.inodeNum(), snapId = of->metadata.snapId();
  if (snapId != 0 || sgIsActiveQuotaFile(sg, inodeNum, 0))
    return E_PERM;
  InodeHeader& h = of->metadata.inode.h;
  uint32_t oldUid = h.uid, oldGid = h.gid;
  bool user = !(flags & CHOWN_KEEP_OWNER) && newUid != oldUid;
  bool group = !(flags & CHOWN_KEEP_GROUP) && newGid != oldGid;
  QuotaClient* c = sg->quotaClientP;
  int64_t charge = 0;
  bool held[2] = {false, false};
  bool flushHeld = false;
  if (c != nullptr) {
    flushHeld = of->AcquireFlushFlag(0, 0) == E_OK;
    charge = quotaFileCharge(of);
    Errno e = reserveNewOwners(c, of, user, newUid, group, newGid, charge, held);
    if (e != E_OK) {
      if (flushHeld)
        of->ReleaseFlushFlag(0);
      return e;
    }
  }
  if (cred != nullptr && cred->uid != 0)
    h.mode = (h.mode & ~SET_ID_BITS) | MODE_WAS_CHANGED;
  if (user)
    h.uid = newUid;
  if (group)
    h.gid = newGid;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  h.ctime = InodeTime{(uint32_t)now.tv_sec, (uint32_t)now.tv_nsec};
  __atomic_add_fetch(&of->metadata.inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
  if (flags & CHOWN_FLUSH)
    of->metadata.flushFile(flushHeld ? 0x8008 : 0x8000, 0, FLUSH_TO_END);
  if (flushHeld)
    of->ReleaseFlushFlag(0);
  // The old owners' credit; what cannot be given back stays with them
  // until the client's next sync.
  if (c != nullptr)
    c->beginUsageChange();
  if (held[0]) {
    c->FreeLocalQuota(oldUid, 0, charge, 1, inodeNum, snapId);
    c->FixLocalQuota(newUid, 0, charge, 1, 1, false);
  }
  if (held[1]) {
    c->FreeLocalQuota(oldGid, 1, charge, 1, inodeNum, snapId);
    c->FixLocalQuota(newGid, 1, charge, 1, 1, false);
  }
  if (c != nullptr) {
    const uint32_t from[2] = {oldUid, oldGid}, to[2] = {newUid, newGid};
    moveShadowCharge(c, of, held, from, to, charge);
    c->endUsageChange();
    if (held[0])
      c->PrefetchAfterCharge(newUid, 0);
    if (held[1])
      c->PrefetchAfterCharge(newGid, 1);
  }
  return E_OK;
}
