// The module's access checks: the mode-bit check, the ACL check, and the
// retrieval of a stored ACL from its block in the buffer pool.
#include "kernext/KernelAccess.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/names/AclDataFile.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileSystem.h"
#include "fs/meta/Inode.h"
#include "kernext/KernelBlocks.h"
#include "kernext/MountRecord.h"
#include "bufmgr/Buffer.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr unsigned AMODE_CLASS_BITS = 0700;
constexpr uint32_t ACLF_GROUP_CONTROL = 2, ACLF_OTHER_CONTROL = 4, ACLF_MASK_CONTROL = 8;
constexpr uint8_t ACL_REC_FREE = 0x80, ACL_REC_FLAG = 0x40;
constexpr int ACL_REC_ROUND = 15;

// The directory rule: write on a directory carries the two directory rights.
unsigned dirRule(unsigned p, bool dirRuleOn)
{
  return dirRuleOn && (p & PERM_WRITE) ? p | PERM_DIR_WRITE_EXTRA : p;
}

unsigned classSet(unsigned mode, unsigned ext, int who)
{
  unsigned p;
  modeToPermset(mode, ext, &p, who);
  return p;
}

bool covers(unsigned p, unsigned want) { return (p & want) == want; }
Errno decide(bool granted) { return granted ? E_OK : E_ACCES; }

// A request must come as the bits of a single class, not in the owner's position: 04 is accepted,
// 0400 trips the assertion. Bits outside PERM_ALL are dropped before the comparison.
unsigned checkedRequest(unsigned amode)
{
  ASSERT_TEXT((amode & AMODE_CLASS_BITS) == 0, "(amode & 0700) == 0");
  return amode & PERM_ALL;
}

bool isDirMode(unsigned mode) { return (mode & S_TYPEMASK) == S_TYPEDIR; }

}  // namespace

// The first class that fits the caller decides alone, in the order owner, group, others. With mode
// 0077 a non-root owner is denied read although the group and others have it. PERM_X8 is the
// owner's whatever the mode says, and uid 0 is granted on either path.
Errno IaccessNoAcl(unsigned mode, unsigned uid, unsigned gid, unsigned amode,
                   const ext_cred_t* cred)
{
  unsigned want = checkedRequest(amode);
  bool dir = isDirMode(mode);
  if (cred->uid == uid)
    return decide(covers(dirRule(classSet(mode, 0, PERM_OWNER) | PERM_X8, dir), want) ||
                  cred->uid == 0);
  if (cred->uid == 0 || want == 0)
    return E_OK;
  static const ext_id_t zeroRealm{};
  if (cxiIsGroupmember(gid, zeroRealm, cred)) {
    // The comparison is with the whole of want, so a requested bit outside m is refused rather
    // than ignored.
    unsigned m = dir ? PERM_ALL : PERM_MASK_MODE;
    return decide((dirRule(classSet(mode, 0, PERM_GROUP), dir) & want & m) == want);
  }
  return decide(covers(dirRule(classSet(mode, 0, PERM_OTHER), dir), want));
}

namespace {

// The check against an ACL that passed its bounds: the steps after the
// owner's, with the mask m.
Errno aclDecide(const AclView& acl, unsigned mode, unsigned gid, unsigned want, unsigned ext,
                unsigned m, bool dir, const ext_id_t& realm, const ext_cred_t* cred)
{
  uint32_t flags = acl.flags();
  // With a mask present, the mode's group bits hold the mask. They then limit the entries below,
  // and the owning group's own rights come from maskGroupPerms.
  if (acl.maskPresent())
    m = classSet(mode, ext, PERM_GROUP);
  if (flags & ACLF_MASK_CONTROL)
    m |= PERM_X8;
  m = dirRule(m, dir);
  // One offset runs through both loops. entryAt moves it on, so the user entries must be walked to
  // their end before the group entries can be read.
  int off = acl.headerSize();
  for (int i = 0; i < acl.nUser(); i++) {
    AclView::Entry e = acl.entryAt(&off);
    // An entry of another realm names a user of that realm, never the local
    // user of the same number: the credentials here are all of this cluster.
    if (e.id == cred->uid && e.realm.isZero())
      return decide((dirRule(e.permset, dir) & want & m) == want);
  }
  // Rights are not summed over groups: one group with read and another with write do not grant
  // read and write together. A match that falls short is remembered because it bars the fallback
  // to the others' class.
  bool groupMatched = false;
  if (cxiIsGroupmember(gid, realm, cred)) {
    unsigned p = acl.maskPresent() ? acl.maskGroupPerms()
                                   : classSet(mode, ext, PERM_GROUP) |
                                         ((flags & ACLF_GROUP_CONTROL) ? PERM_X8 : 0);
    if ((dirRule(p, dir) & want & m) == want)
      return E_OK;
    groupMatched = true;
  }
  for (int i = 0; i < acl.nGroup(); i++) {
    AclView::Entry e = acl.entryAt(&off);
    const ext_id_t& r = acl.version() == 2 && e.type == acl_entry::RealmGroup ? e.realm : realm;
    if (!cxiIsGroupmember(e.id, r, cred))
      continue;
    if ((dirRule(e.permset, dir) & want & m) == want)
      return E_OK;
    groupMatched = true;
  }
  if (groupMatched)
    return E_ACCES;
  unsigned o = classSet(mode, ext, PERM_OTHER) | ((flags & ACLF_OTHER_CONTROL) ? PERM_X8 : 0);
  return decide(covers(dirRule(o, dir), want));
}

}  // namespace

Errno IaccessAcl(KernelOperation* ko, zeltVfsData_t* mount, unsigned mode, unsigned uid,
                 unsigned gid, unsigned aclIndex, unsigned long long, int, unsigned amode,
                 unsigned flag, const ext_cred_t* cred)
{
  bool dir = isDirMode(mode);
  unsigned want = checkedRequest(amode);
  // This is settled before the ACL is fetched, so a malformed ACL does not stop uid 0. An empty
  // request with a nonzero flag still reads the ACL and returns any retrieval error.
  if (cred->uid == 0 || (want == 0 && flag == 0))
    return E_OK;
  KernelAclAccess acc;
  Errno rc = RetrieveAcl(ko, mount, aclIndex, &acc);
  if (rc != E_OK)
    return rc;
  AclView acl(acc.aclP, acc.aclLen, acc.aclSwap != 0);
  // The entries are walked only within the record: the counts and entry
  // lengths of a stored ACL are not trusted beyond it.
  if (acc.aclLen < ACL_V1_HEADER || acl.check() != E_OK) {
    ReleaseAcl(&acc);
    return E_INVAL;
  }
  unsigned m = PERM_MASK_MODE, ext = 0;
  ext_id_t realm{};
  // For version 2, clearing dir turns dirRule off: write on a directory no longer brings the
  // PERM_DIR_WRITE_EXTRA bits, so the permission sets must carry them.
  if (acl.version() == 2) {
    m = PERM_ALL;
    dir = false;
    ext = acl.extPerms();
    realm = acl.realm();
  }
  if (cred->uid == uid)
    rc = decide(covers(dirRule(classSet(mode, ext, PERM_OWNER) | PERM_X8, dir), want));
  else
    rc = aclDecide(acl, mode, gid, want, ext, m, dir, realm, cred);
  // The view reads from the mapped block, so the release has to wait until the decision is made.
  ReleaseAcl(&acc);
  return rc;
}

namespace {

// Undoes RetrieveAcl's steps in reverse. The lock goes last because the unmap and detach still use
// the buffer it covers. Clearing aclBdP makes a later ReleaseAcl do nothing.
void dropAclBlock(KernelAclAccess* acc)
{
  BufferDesc* bd = acc->aclBdP;
  if (acc->aclMapping.addr != nullptr)
    cxiUnmapContiguousRO(&bd->dataBufP->iob, &acc->aclMapping);
  cxiDetachIOBuffer(&bd->dataBufP->iob, &acc->aclAttachment);
  bd->lk.unlock_vfs(bd, LkObj::ro);
  acc->aclBdP = nullptr;
  acc->aclP = nullptr;
}

}  // namespace

Errno RetrieveAcl(KernelOperation* ko, zeltVfsData_t* mount, unsigned aclIndex,
                  KernelAclAccess* acc)
{
  *acc = KernelAclAccess{};
  auto* sg = static_cast<StripeGroup*>(mount->sgPtr);
  int64_t b = sg->fsP->dataBytesPerAclBlock;
  // The cast keeps the product in 64 bits. An offset of 300000 with blocks of 262144 bytes gives
  // block 1 and 37856 within it.
  int64_t offset = (int64_t)ACLDATA_ALIGN * aclIndex;
  int64_t block = offset / b;
  int within = (int)(offset - block * b);
  BufferReq req{brAclBlock, nullptr, nullptr, block, block * b, (int32_t)b, BR_KERNEL_REQUEST};
  BufferDesc* bd = nullptr;
  unsigned fromCache = 0;
  Errno rc = lockBuffer(ko, LocalFileId{(uint32_t)mount->localId & 0xFFFF, ACL_FILE_INODE},
                        LockModes::ro, 0, &req, 0, &bd, &acc->aclAttachment, &fromCache);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(bd->dataBufP != nullptr, "bdP->dataBufP != __null");
  // Recorded before the checks so that dropAclBlock can undo the lock and the attachment if one of
  // them fails.
  acc->aclBdP = bd;
  uint8_t hdr[ACL_RECORD_HEADER] = {};
  rc = cxiKXfer(&bd->dataBufP->iob, within, ACL_RECORD_HEADER, hdr);
  int len = getBE16(hdr + 2);
  // The record with its header is rounded up to 16 bytes and must end inside the block. In a block
  // of 262144 bytes, 40 bytes at 262112 round to 48, end at 262160 and fail.
  if (rc == E_OK && ((hdr[0] & ACL_REC_FREE) || len > MAX_STORED_ACL ||
                     within + ((len + ACL_RECORD_HEADER + ACL_REC_ROUND) & ~ACL_REC_ROUND) > b))
    rc = E_VALIDATE;
  if (rc == E_OK)
    rc = cxiMapContiguousRO(&bd->dataBufP->iob, &acc->aclAttachment, within,
                            (len + ACL_RECORD_HEADER + ACL_REC_ROUND) & ~ACL_REC_ROUND,
                            &acc->aclMapping);
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(acc->aclMapping.addr);
  if (rc == E_OK && hashAcl(len, rec + ACL_RECORD_HEADER) != getBE32(hdr + 4))
    rc = E_VALIDATE;
  if (rc != E_OK) {
    dropAclBlock(acc);
    return rc;
  }
  acc->aclLen = len;
  acc->aclP = rec + ACL_RECORD_HEADER;
  acc->aclSwap = (sg->sgDesc.origFmtSysFlags & 1) == 0 ? 1 : 0;
  acc->aclFlag = (hdr[0] & ACL_REC_FLAG) ? 1 : 0;
  return E_OK;
}

void ReleaseAcl(KernelAclAccess* acc)
{
  if (acc->aclBdP != nullptr)
    dropAclBlock(acc);
}
