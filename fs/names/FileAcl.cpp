// A cached file's access checks and ACLs: the checks, inheritance, realm
// and conversion rules of AclAccess applied to the file's header and to
// the ACLs it names in the file system's ACL data file, and the module's
// request to give a file an ACL.
#include <cstring>
#include <vector>

#include "fs/names/AclAccess.h"
#include "fs/names/AclDataFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/InodeAttrs.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"

namespace {

bool isDir(const InodeHeader& h) { return (h.mode & S_TYPEMASK) == S_TYPEDIR; }

}  // namespace

Errno ReadAcl::read(StripeGroup* sg, uint32_t index)
{
  buf.resize(MAX_ACL_BYTES);
  Errno e = aclDataFileRead(sg, index, buf.data(), MAX_ACL_BYTES, &len, &swap);
  if (e != E_OK)
    return e;
  return view().check();
}

Errno FileMetadata::iaccess(unsigned want, unsigned, const ext_cred_t* cred)
{
  AccessFile f{inode.h.mode, inode.h.uid, inode.h.gid};
  if (inode.h.extendedAcl == 0)
    return aclAccessCheck(f, nullptr, want, cred);
  ReadAcl acl;
  Errno e = acl.read(sgP(), inode.h.extendedAcl);
  if (e != E_OK)
    return e;
  AclView v = acl.view();
  return aclAccessCheck(f, &v, want, cred);
}

Errno FileMetadata::getAclParms(unsigned* mode, unsigned umask, bool newIsDir,
                                unsigned* defaultAclP, unsigned* accessAclP)
{
  ASSERT(isDir(inode.h));
  if (inode.h.defaultAcl == 0) {
    inheritAclParms(nullptr, 0, umask, newIsDir, mode, defaultAclP, accessAclP);
    return E_OK;
  }
  ReadAcl acl;
  Errno e = acl.read(sgP(), inode.h.defaultAcl);
  if (e != E_OK)
    return e;
  AclView v = acl.view();
  inheritAclParms(&v, inode.h.defaultAcl, umask, newIsDir, mode, defaultAclP, accessAclP);
  return E_OK;
}

Errno FileMetadata::convertAcl(uint32_t* aclIndexP, const ext_id_t& newRealm, unsigned isDefault)
{
  if (*aclIndexP == 0)
    return E_OK;
  ReadAcl acl;
  Errno e = acl.read(sgP(), *aclIndexP);
  if (e != E_OK)
    return e;
  AclView v = acl.view();
  std::vector<uint8_t> out(convertedAclSize(v));
  int outLen = 0;
  e = convertAclImage(v, isDefault != 0, inode.h.mode, isDir(inode.h), newRealm, out.data(),
                      (int)out.size(), &outLen);
  if (e != E_OK || outLen == 0)
    return e;
  return aclDataFileStore(sgP(), out.data(), outLen, aclIndexP);
}

Errno FileMetadata::putObjectRealm(const ext_id_t* realmP)
{
  ext_id_t realm = realmP != nullptr ? *realmP : ext_id_t{};
  Errno e = E_OK;
  if (inode.h.extendedAcl != 0) {
    e = convertAcl(&inode.h.extendedAcl, realm, 0);
  } else if (!(realm == ext_id_t{})) {
    uint8_t image[ACL_V2_HEADER];
    buildRealmAcl(inode.h.mode, isDir(inode.h), realm, image);
    e = aclDataFileStore(sgP(), image, ACL_V2_HEADER, &inode.h.extendedAcl);
  }
  if (e == E_OK && isDir(inode.h) && inode.h.defaultAcl != 0)
    e = convertAcl(&inode.h.defaultAcl, realm, 1);
  if (e == E_OK)
    setInodeDirtyAndVerify(0);
  return e;
}

Errno KVLPutACL(StripeGroup* sg, uint32_t, OpenFile* ofP, void* aclP)
{
  FileMetadata& md = ofP->metadata;
  if (md.snapId() != 0)
    return E_SNAPSHOT_FILE;
  Errno e = md.getInode(GenNum(GenNum::any), 0, nullptr);
  if (e != E_OK)
    return e;
  auto* acl = static_cast<uint8_t*>(aclP);
  uint32_t len;
  std::memcpy(&len, acl + acl_off::aclLength, sizeof len);
  // The request carries no length of its own: the ACL's word must name a
  // whole record that the ACL file can hold.
  if (len < (uint32_t)ACL_V1_HEADER || len > (uint32_t)MAX_STORED_ACL)
    return E_INVAL;
  bool access = acl[acl_off::flag0] == 1;
  // Stored without its kind, so that equal access and default ACLs share
  // one record.
  acl[acl_off::flag0] = 0xFF;
  uint32_t index = 0;
  e = aclDataFileStore(sg, acl, (int)len, &index);
  if (e != E_OK)
    return e;
  ASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.isValid()");
  (access ? md.inode.h.extendedAcl : md.inode.h.defaultAcl) = index;
  return fileStampTimes(&md, ST_CTIME);
}
