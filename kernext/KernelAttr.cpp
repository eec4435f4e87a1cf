// The module's attribute records: from a full or compacted cached inode to
// the OS's record and OS inode, the inode number shown to the OS, and the
// snapshot-link directory's attributes.
#include "kernext/KernelAttr.h"

#include <cstddef>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/Inode.h"
#include "fs/names/XAttrFormat.h"
#include "fs/cache/KernelRequestParms.h"
#include "fs/cache/OpenFile.h"
#include "kernext/KernelAccess.h"
#include "kernext/KernelLookup.h"
#include "kernext/KernelNode.h"
#include "tasking/Mailbox.h"
#include "lockmgr/CompactHeaderMap.h"
#include "lockmgr/CompactOpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/SharedSeg.h"

// A snapshot's root directory id that is a multiple of 65536 would show the
// snapshot-link directory's number; it gets the number just below the range
// of snapshot roots instead.
constexpr uint32_t WRAPPED_SNAP_ROOT_INO = 0xFFFEFFFF;

// Among a snapshot's inodes only the root gets a made-up number; the others keep their own.
// Snapshot 5 gives 5 - 65536, which is 0xFFFF0005 unsigned. Only the remainder counts, so snapshot
// 65541 shows the same root number.
uint32_t makeExternalInodeNum(int inode, int snapId)
{
  if (snapId == 0)
    return (uint32_t)inode;
  if (snapId == SNAPID_SNAPLINK)
    return SNAPLINK_EXT_INO;
  if (inode != ROOT_INODE)
    return (uint32_t)inode;
  int rem = snapId % 65536;
  if (rem == 0)
    return WRAPPED_SNAP_ROOT_INO;
  return (uint32_t)(rem - 65536);
}

namespace {

bool isDevice(uint32_t mode)
{
  uint32_t t = mode & S_TYPEMASK;
  return t == S_TYPEBLK || t == S_TYPECHR;
}

// Total subblocks of the file: full blocks plus the last block's fragment.
int64_t totalSubblocks(const InodeHeader& h, int subblocksPerFileBlock)
{
  // A last block that is full adds no fragment. Otherwise the fragment is multiplied by the data
  // replicas, while nFullBlocks is taken as it stands: 3 full blocks of 32 subblocks and a
  // fragment of 5 with two replicas give 96 + 10 = 106.
  int frag = h.lastBlockSubblocks == subblocksPerFileBlock
                 ? 0
                 : h.lastBlockSubblocks * h.bytes32to39[inode_off::currentDataReplicas - 32];
  return h.nFullBlocks * subblocksPerFileBlock + frag;
}

// The inode's fields that the daemon guards with its atomic-variable lock.
// The module is given no such lock: x86-64 reads each aligned 64-bit word
// whole, and a time's seconds and nanoseconds are one such word.
struct AtomicFields {
  InodeTime atime, mtime, ctime;
  int64_t fileSize, nFullBlocks;
};
// readTime's single load depends on this layout: a time that straddled an 8-byte boundary could be
// read half old and half new.
static_assert(sizeof(InodeTime) == 8 && offsetof(InodeHeader, atime) % 8 == 0 &&
              offsetof(InodeHeader, mtime) % 8 == 0 && offsetof(InodeHeader, ctime) % 8 == 0);
InodeTime readTime(const InodeTime& t)
{
  uint64_t w = __atomic_load_n(reinterpret_cast<const uint64_t*>(&t), __ATOMIC_RELAXED);
  InodeTime r;
  std::memcpy(&r, &w, sizeof r);
  return r;
}
// Each word is whole, but the five together are not one consistent picture: the size and a time
// may come from different updates.
AtomicFields readAtomic(const InodeHeader& h)
{
  return {readTime(h.atime), readTime(h.mtime), readTime(h.ctime),
          __atomic_load_n(&h.fileSize, __ATOMIC_RELAXED),
          __atomic_load_n(&h.nFullBlocks, __ATOMIC_RELAXED)};
}

}  // namespace

// Counts 512-byte units, rounded up. With the shared-segment setting on, two or more data replicas
// are shown as one copy: 106 subblocks of 8192 bytes give 1696 units, or 848 with two replicas
// divided out.
int64_t statBlocks(const InodeHeader& h, int subblocksPerFileBlock, int subblockSize)
{
  int64_t t = totalSubblocks(h, subblocksPerFileBlock);
  int dataReplicas = h.bytes32to39[inode_off::currentDataReplicas - 32];
  if (SharedSegmentBase != nullptr && SharedSegmentBase->ignorereplicaspaceonstat != 0 &&
      dataReplicas >= 2)
    t /= dataReplicas;
  return (t * subblockSize + 511) / 512;
}

// A directory shows the space of one metadata copy, rounded up to whole subblocks, instead of its
// stored size. With 5 subblocks of 8192 bytes and two metadata replicas that is 3 subblocks, or
// 24576.
int64_t statSize(const InodeHeader& h, int subblocksPerFileBlock, int subblockSize)
{
  if (isDevice(h.mode))
    return 0;
  if ((h.mode & S_TYPEMASK) != S_TYPEDIR)
    return h.fileSize;
  int metaReplicas = h.bytes32to39[inode_off::currentMetadataReplicas - 32];
  if (metaReplicas <= 0)
    metaReplicas = 1;
  int64_t t = totalSubblocks(h, subblocksPerFileBlock);
  return (t + metaReplicas - 1) / metaReplicas * subblockSize;
}

void statFromHeader(const InodeHeader& hIn, const uint8_t* ptrArea, const StatGeometry& g,
                    cxiVattr_t* va)
{
  AtomicFields a = readAtomic(hIn);
  // A plain structure copy gives no promise of whole-word reads, so the size and full-block count
  // are replaced by those from readAtomic. The times are taken from a directly, not from this
  // copy.
  InodeHeader h = hIn;
  h.fileSize = a.fileSize;
  h.nFullBlocks = a.nFullBlocks;
  std::memset(va, 0, sizeof *va);
  va->va_type = modeToNodeType(h.mode);
  va->va_mode = h.mode;
  va->va_uid = h.uid;
  va->va_gid = h.gid;
  va->va_serialno = makeExternalInodeNum(g.inodeNum, g.snapId);
  va->va_nlink = h.nlink;
  va->va_size = statSize(h, g.subblocksPerFileBlock, g.subblockSize);
  va->va_blocksize = g.blockSize;
  va->va_blocks = (int32_t)statBlocks(h, g.subblocksPerFileBlock, g.subblockSize);
  // With the nanoseconds, which the inode keeps: two changes within one
  // second show apart (a modification time never repeats), as make and
  // tar's comparison need.
  va->va_atime[0] = a.atime.sec;
  va->va_atime[1] = a.atime.nsec;
  va->va_mtime[0] = a.mtime.sec;
  va->va_mtime[1] = a.mtime.nsec;
  va->va_ctime[0] = a.ctime.sec;
  va->va_ctime[1] = a.ctime.nsec;
  if (isDevice(h.mode)) {
    // A device's number lies big-endian in the first four bytes of ptrArea. A stored 0x00080001
    // (major 8, minor 1) becomes 0x0801.
    va->va_rdev[0] = osDeviceNumber(getBE32(ptrArea));
  }
  va->va_aclInd = h.extendedAcl != 0 ? 1 : 0;
  // The sense is inverted: the record's flag is set when the inode's summary bit is clear.
  if (!(h.bytes32to39[XATTR_INODE_BITS] & XATTR_SUMMARY_BIT))
    va->va_xinfo[0] |= VA_NO_NAMED_ATTRS;
  va->va_gen = h.generation.value();
}

// The block geometry must already be set, since sizes worked out from -1 would be meaningless.
// Words 2 and 3 of the file's key supply the inode number and the snapshot id.
void fileMetadataStat(const FileMetadata* md, const OpenFile* of, cxiVattr_t* va)
{
  ASSERT_TEXT(md->subblocksPerFileBlock != -1, "metadata.getSubblocksPerFileBlock() != -1");
  ASSERT_TEXT(md->dataBytesPerFileBlock != -1, "metadata.getDataBytesPerFileBlock() != -1");
  StatGeometry g{md->subblocksPerFileBlock, md->dataBytesPerFileBlock,
                 of->sgP->sgDesc.subblockSize, (int)of->key.w[2], (int)of->key.w[3]};
  statFromHeader(md->inode.h, md->inode.ptrArea, g, va);
}

void compactOpenFileStat(const CompactOpenFile* c, cxiVattr_t* va)
{
  CachedInodeHeader ch;
  compactHeaderExpand(c->compactBytes(), reinterpret_cast<uint8_t*>(&ch));
  // The low three bits of fblockSize are a power of two: 5 means 32 subblocks per block, which
  // with subblocks of 8192 bytes makes a block size of 262144.
  int perBlock = 1 << (ch.h.fblockSize() & 7);
  int subblockSize = c->sgP->sgDesc.subblockSize;
  StatGeometry g{perBlock, perBlock * subblockSize, subblockSize, (int)c->key.w[2],
                 (int)c->key.w[3]};
  statFromHeader(ch.h, ch.ptrArea, g, va);
}

// The record is built without any inode. Mode 0x416D is octal 040555, a directory that all may
// read and search and that has no write bits. Three snapshot items give a link count of 5.
void snapLinkGetattr(StripeGroup* sg, FileUID, cxiVattr_t* va)
{
  std::memset(va, 0, sizeof *va);
  int subblockSize = sg->sgDesc.subblockSize;
  va->va_type = cxiVDIR;
  va->va_mode = 0x416D;
  va->va_serialno = SNAPLINK_EXT_INO;
  va->va_nlink = (uint16_t)(sg->sgDesc.nSGSnapItems + 2);
  va->va_size = subblockSize;
  va->va_blocksize = sg->sgDesc.subblocksPerFullBlock * subblockSize;
  va->va_blocks = 1;
  va->va_atime[0] = va->va_mtime[0] = va->va_ctime[0] = sg->creationTime.seconds;
  va->va_aclInd = 2;
  va->va_gen = 1;
}

void statUpdateOSNode(const FileMetadata* md, const OpenFile* of, zeltNode_t* node, int what)
{
  cxiVattr_t full;
  fileMetadataStat(md, of, &full);
  // The layer copies only the selected fields out of the record.
  if (what & SU_NLINK) {
    // The bit is only set here, never cleared. The atomic OR keeps changes that others make to the
    // remaining node bits at the same time.
    if (full.va_nlink == 0)
      __atomic_or_fetch(&node->nodeBits, NB_DESTROYED, __ATOMIC_SEQ_CST);
  }
  // SU_ATIME overrides the other selections: 0x60 is passed on as 0x40, so only the access time is
  // selected.
  cxiUpdateInode(node, &full, (what & SU_ATIME) ? SU_ATIME : what);
}

namespace {

constexpr Errno E_IS_METANODE = (Errno)223;
constexpr uint32_t MTIME_RECENT_SECS = 10, MTIME_STALE_SECS = 300;

}  // namespace

bool IamMnode(const OpenFile* of) { return of->mnodeLk.mnode_addr == mnodeMyNodeAddr(); }

// The caller must hold of->mutex. It is given up while the daemon is asked and held again on
// return, except with E_DAEMON_DEATH, when the caller must not release it. A modification time 60
// seconds old is left alone if recent is 0; otherwise the daemon is asked, unless mtimeUpdate is
// within 10 seconds.
Errno kKVLUpdateMtime(KernelOperation* kop, OpenFile* of, unsigned recent)
{
  uint32_t threshold = recent ? MTIME_RECENT_SECS : MTIME_STALE_SECS;
  if (IamMnode(of))
    return E_OK;
  uint32_t now, ns;
  cxiGetTOD(&now, &ns);
  if (now - of->metadata.inode.h.mtime.sec <= threshold ||
      now - of->metadata.mtimeUpdate <= threshold)
    return E_OK;
  of->mutex.release();
  KernelMailbox* mbP = nullptr;
  Errno rc = KernelMailbox::getFree(kop, MBKernelWorker, 1, &mbP);
  if (rc == E_OK) {
    mbP->msgType = MBUpdateMtime;
    auto* p = mbP->parms<MBUpdateMtimeParms>();
    p->ofP = of;
    p->result = 0;
    rc = mbP->sendToDaemonWithReply();
    if (rc == E_OK)
      rc = p->result;
    // The result lies in the mailbox's parameters, so it is copied out before the mailbox is
    // freed.
    mbP->kFree();
  }
  if (rc == E_DAEMON_DEATH)
    return rc;
  if (of->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  return rc == E_IS_METANODE ? E_OK : rc;
}

namespace {

// The command's flag word from the cached inode's five flag bits (exposed
// in bit 4 down to metadata-update-missed in bit 0).
int replicationFlags(int inodeFlags)
{
  // Indexed by the inode's bit number: inode flags 0x11 give VRF_META_MISS and VRF_EXPOSED,
  // together 0x44000000. Higher inode bits are ignored.
  static constexpr int bits[5] = {VRF_META_MISS, VRF_DATA_MISS, VRF_UNBALANCED,
                                  VRF_ILL_REPLICATED, VRF_EXPOSED};
  int f = 0;
  for (int i = 0; i < 5; i++)
    if (inodeFlags & (1 << i))
      f |= bits[i];
  return f;
}

}  // namespace

// The outputs are written only for GET_REPL_FACTORS. Another command still locks and unlocks the
// file, then returns E_INVAL with the outputs untouched.
Errno kKVLGetVRfattr(KernelOperation* kop, FileUID fid, int cmd, int* dataReplicas,
                     int* maxDataReplicas, int* metaReplicas, int* maxMetaReplicas, int* flags)
{
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(kop, olmRead, fid, LockModes::ro, &of, &wl, LF_GETATTR_RECENT);
  if (rc != E_OK)
    return rc;
  if (cmd == GET_REPL_FACTORS) {
    ASSERT_TEXT(of->inodeLk.status == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
    const InodeHeader& h = of->metadata.inode.h;
    *dataReplicas = h.bytes32to39[inode_off::currentDataReplicas - 32];
    *maxDataReplicas = h.maxDataReplicas();
    *metaReplicas = h.bytes32to39[inode_off::currentMetadataReplicas - 32];
    *maxMetaReplicas = h.maxMetadataReplicas();
    *flags = replicationFlags(h.inodeFlags());
  } else {
    rc = E_INVAL;
  }
  unlockFile(of, wl);
  return rc;
}

namespace {

InodeTime inodeTime(const cxiTimeStruc_t* t) { return InodeTime{t->tv_sec, t->tv_nsec}; }

// Sets the times given (null pointers leave theirs), the atomic-variable
// words one by one as the module has no such lock, and counts the change
// for the daemon's next inode write.
void setCachedTimes(OpenFile* of, const InodeTime* a, const InodeTime* m, const InodeTime* c)
{
  InodeHeader& h = of->metadata.inode.h;
  if (a != nullptr)
    h.atime = *a;
  if (m != nullptr)
    h.mtime = *m;
  if (c != nullptr)
    h.ctime = *c;
  // One call counts as one change however many times it sets. The increment follows the stores
  // with release ordering, so a reader that acquires the new count also sees the new times.
  __atomic_add_fetch(&of->metadata.inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
}

// Runs with the file locked by kKVLSettime. ST_CMD_NOW wins if ST_CMD_GIVEN is set too; with
// neither, V_STIME must be set and the given times, the change time included, are stored with no
// permission check.
Errno settimeLocked(KernelOperation* kop, zeltVfsData_t* vfs, long cmd, cxiTimeStruc_t* atimeP,
                    cxiTimeStruc_t* mtimeP, cxiTimeStruc_t* ctimeP, const ext_cred_t* cred,
                    OpenFile* of)
{
  bool isRoot = cred != nullptr && cred->uid == 0;
  const InodeHeader& h = of->metadata.inode.h;
  uint32_t sec, nsec;
  cxiGetTOD(&sec, &nsec);
  InodeTime now{sec, nsec};
  if (!(cmd & (ST_CMD_GIVEN | ST_CMD_NOW))) {
    ASSERT_TEXT(cmd & V_STIME, "cmd & V_STIME");
    InodeTime a, m, c;
    if (atimeP != nullptr)
      a = inodeTime(atimeP);
    if (mtimeP != nullptr)
      m = inodeTime(mtimeP);
    if (ctimeP != nullptr)
      c = inodeTime(ctimeP);
    setCachedTimes(of, atimeP ? &a : nullptr, mtimeP ? &m : nullptr, ctimeP ? &c : nullptr);
    return E_OK;
  }
  if (!(cmd & ST_CMD_NOW)) {
    ASSERT_TEXT(cred != nullptr, "credP != NULL");
    if (!isRoot && cred->uid != h.uid)
      return E_PERM;
    ASSERT_TEXT(ctimeP == nullptr, "ctimeP == __null");
    InodeTime a, m;
    if (atimeP != nullptr)
      a = inodeTime(atimeP);
    if (mtimeP != nullptr)
      m = inodeTime(mtimeP);
    // Setting either time also moves the change time to now. With neither given, nothing is stored
    // and the dirty count stays as it was.
    if (atimeP != nullptr || mtimeP != nullptr)
      setCachedTimes(of, atimeP ? &a : nullptr, mtimeP ? &m : nullptr, &now);
    return E_OK;
  }
  // Setting the times to now needs only write permission, where explicit times need the owner or
  // root. A failure of the check, even an error in reading the ACL, reaches the caller as E_ACCES.
  if (!isRoot && (cred == nullptr || cred->uid != h.uid)) {
    Errno rc = h.extendedAcl == 0
                   ? IaccessNoAcl(h.mode, h.uid, h.gid, PERM_WRITE, cred)
                   : IaccessAcl(kop, vfs, h.mode, h.uid, h.gid, h.extendedAcl, 0,
                                (int)of->key.w[2], PERM_WRITE, 0x100, cred);
    if (rc != E_OK)
      return E_ACCES;
  }
  setCachedTimes(of, &now, &now, &now);
  return E_OK;
}

}  // namespace

// Files in snapshots are refused before any lock is taken. The OS node is refreshed while the file
// is still locked, so it receives the times just stored; a null node skips that step.
Errno kKVLSettime(KernelOperation* kop, zeltVfsData_t* vfs, FileUID fid, long cmd,
                  cxiTimeStruc_t* atimeP, cxiTimeStruc_t* mtimeP, cxiTimeStruc_t* ctimeP,
                  const ext_cred_t* cred, cxiNode_t* node)
{
  if (fid.snapId != 0)
    return E_PERM;
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(kop, olmWrite, fid, LockModes::xw, &of, &wl, 0x9000000);
  if (rc != E_OK)
    return rc;
  rc = settimeLocked(kop, vfs, cmd, atimeP, mtimeP, ctimeP, cred, of);
  if (rc == E_OK && node != nullptr)
    statUpdateOSNode(&of->metadata, of, static_cast<zeltNode_t*>(node), SU_TIMES);
  unlockFile(of, wl);
  return rc;
}
