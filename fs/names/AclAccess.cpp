// The access check against mode bits and ACL entries, ACL inheritance by
// new files, the realm ACL of a file without one, and the conversion of an
// ACL between byte orders.
#include "fs/names/AclAccess.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/names/Direct.h"
#include "fs/meta/Inode.h"
#include "logger/Assert.h"

namespace {

// Each class has three bits in an octal word, the owner's highest: in 0754 a shift of 6 gives 7, 3
// gives 5 and 0 gives 4. The assertion keeps an unknown class from being taken for others.
int classShift(int who)
{
  ASSERT(who >= PERM_OWNER && who <= PERM_OTHER);
  return who == PERM_OWNER ? 6 : who == PERM_GROUP ? 3 : 0;
}

unsigned classPerms(unsigned mode, unsigned extra, int who)
{
  unsigned p;
  modeToPermset(mode, extra, &p, who);
  return p;
}

// A directory's write permission carries the two extended permissions of
// directories with it.
unsigned dirWrite(unsigned p, bool isDir)
{
  // On a directory rw (6) becomes 6 | 48 = 54, while r-x (5) stays 5. Callers apply this before
  // they mask the result, so the mask can still take the added bits away.
  return isDir && (p & PERM_WRITE) ? p | PERM_DIR_WRITE_EXTRA : p;
}

// Every wanted bit must be held. A partial match is a refusal, and an empty want is granted.
Errno grant(unsigned p, unsigned want)
{
  return (p & want) == want ? E_OK : E_ACCES;
}

const ext_id_t zeroRealm = {};

// The extended permissions an ACL gains with a realm: 8 for the owner (and
// the group when a mask is present), and for a directory 48 for each class
// that may write.
unsigned realmExtPerms(unsigned mode, bool isDir, bool maskPresent)
{
  // m only takes the mode bits that permsetToMode insists on writing and is dropped. For a
  // directory of mode 0775 without a mask, the owner gets 8 | 48, the group 48 and others nothing,
  // which is 0760 in the extended word.
  unsigned m = 0, extra = 0;
  permsetToMode(PERM_X8, &m, &extra, PERM_OWNER);
  if (maskPresent)
    permsetToMode(PERM_X8, &m, &extra, PERM_GROUP);
  if (isDir)
    for (int who = PERM_OWNER; who <= PERM_OTHER; who++)
      if (classPerms(mode, 0, who) & PERM_WRITE)
        permsetToMode(PERM_DIR_WRITE_EXTRA, &m, &extra, who);
  return extra;
}

// Builds an ACL in a buffer that the caller owns. put32 and put16 take offsets from the start of
// the buffer, while entry and copy append at len, so len must be moved past the header before the
// first entry.
struct AclWriter {
  uint8_t* out;
  int size;
  int len = 0;
  void put32(int off, uint32_t v) { std::memcpy(out + off, &v, 4); }
  void put16(int off, uint16_t v) { std::memcpy(out + off, &v, 2); }
  // An entry of the given type: 8 bytes, or 24 with its realm.
  void entry(const AclView::Entry& e, int type, unsigned permset, const ext_id_t* realm)
  {
    int n = realm ? acl_entry::RealmSize : acl_entry::Size;
    ASSERT(len + n <= size);
    std::memset(out + len, 0, n);
    put16(len + acl_entry::len, (uint16_t)n);
    out[len + acl_entry::permset] = (uint8_t)permset;
    out[len + acl_entry::type] = (uint8_t)type;
    put32(len + acl_entry::id, e.id);
    if (realm)
      std::memcpy(out + len + acl_entry::realm, realm->b, sizeof realm->b);
    len += n;
  }
  // An entry copied as it is, but for the byte order of its id and length.
  void copy(const AclView::Entry& e)
  {
    ASSERT(len + e.len <= size);
    std::memcpy(out + len, e.bytes, e.len);
    // entryAt has already brought e.len and e.id into this node's order, so these two writes
    // replace the raw fields that memcpy has just laid down.
    put16(len + acl_entry::len, (uint16_t)e.len);
    put32(len + acl_entry::id, e.id);
    len += e.len;
  }
};

}  // namespace

// For the group class, mode 0754 and extra 0421 give 5 from the mode and 2 << 3 from the extended
// word, together 21.
void modeToPermset(unsigned mode, unsigned extra, unsigned* permset, int who)
{
  int s = classShift(who);
  *permset = ((mode >> s) & 7) | (((extra >> s) & 7) << 3);
}

// Bits are only added, so a caller can gather several classes in the same two words but must start
// them at zero.
void permsetToMode(unsigned permset, unsigned* mode, unsigned* extra, int who)
{
  int s = classShift(who);
  *mode |= (permset & 7) << s;
  *extra |= ((permset >> 3) & 7) << s;
}

// The field is copied out rather than read through a cast pointer, because an image need not be
// aligned for 32-bit access.
uint32_t AclView::u32(int off) const
{
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return swapIf(v, swap);
}

uint16_t AclView::u16(int off) const
{
  uint16_t v;
  std::memcpy(&v, p + off, 2);
  return swapIf(v, swap);
}

// A version-1 header ends before the realm field, so such an ACL reports the all-zero realm, which
// stands for this cluster.
ext_id_t AclView::realm() const
{
  ext_id_t r = {};
  if (version() == 2)
    std::memcpy(r.b, p + acl_off::realm, sizeof r.b);
  return r;
}

// Adds up the bytes as big-endian words, so the sum does not depend on the node's byte order, and
// wraps at 32 bits. A short tail is padded with zeros: 10 bytes make three words, the last with
// two real bytes.
uint32_t hashAcl(int length, const uint8_t* bytes)
{
  uint32_t sum = 0;
  for (int i = 0; i < length; i += 4) {
    uint8_t w[4] = {};
    std::memcpy(w, bytes + i, length - i < 4 ? (size_t)(length - i) : 4);
    sum += getBE32(w);
  }
  return hashExternal(sum);
}

Errno AclView::check() const
{
  // The version and length fields can be read only once the image is known to hold the shorter
  // header. The longer one is tested below, when the version is known.
  if (len < ACL_V1_HEADER)
    return E_VALIDATE;
  int v = version();
  if ((v != 1 && v != 2) || (int)u32(acl_off::aclLength) > len || len < headerSize())
    return E_VALIDATE;
  int end = (int)u32(acl_off::aclLength);
  int off = headerSize();
  // The counts come from the record, and their sum could overflow an int.
  int64_t n = (int64_t)nUser() + nGroup() + nOther();
  for (int64_t i = 0; i < n; i++) {
    // The fixed 8 bytes must lie within the ACL before the entry's length and type are read from
    // it.
    if (off + acl_entry::Size > end)
      return E_VALIDATE;
    int elen = u16(off + acl_entry::len);
    int type = p[off + acl_entry::type];
    bool realmEntry = type == acl_entry::RealmUser || type == acl_entry::RealmGroup ||
                      type == acl_entry::RealmCarried;
    // The minimum length lets entryAt copy a 16-byte realm for the realm types. It also refuses a
    // length of zero, so the walk moves forward with each entry.
    if (elen < (realmEntry ? acl_entry::RealmSize : acl_entry::Size) || off + elen > end)
      return E_VALIDATE;
    if (v == 1 && type != acl_entry::Carried && type != acl_entry::User &&
        type != acl_entry::Group)
      return E_VALIDATE;
    off += elen;
  }
  return E_OK;
}

// Neither the offset nor the entry's length is tested here. The returned bytes pointer refers into
// the image, so an Entry must not outlive it.
AclView::Entry AclView::entryAt(int* off) const
{
  Entry e;
  const uint8_t* q = p + *off;
  e.permset = q[acl_entry::permset] & PERM_ALL;
  e.type = q[acl_entry::type];
  e.id = u32(*off + acl_entry::id);
  e.bytes = q;
  e.len = u16(*off + acl_entry::len);
  if (e.type == acl_entry::RealmUser || e.type == acl_entry::RealmGroup)
    std::memcpy(e.realm.b, q + acl_entry::realm, sizeof e.realm.b);
  else
    e.realm = realm();
  *off += e.len;
  return e;
}

bool cxiIsGroupmember(uint32_t gid, const ext_id_t& realm, const ext_cred_t* cred)
{
  // A group of another realm may have the same number as a local one, so the number is not
  // compared at all.
  if (!realm.isZero())
    return false;
  if (cred->gid == gid)
    return true;
  for (int i = 0; i < cred->nGroups; i++)
    if (cred->groups[i] == gid)
      return true;
  return false;
}

Errno aclAccessCheck(const AccessFile& f, const AclView* acl, unsigned want,
                     const ext_cred_t* cred)
{
  ASSERT((want & ~PERM_ALL) == 0);
  bool isDir = (f.mode & S_TYPEMASK) == S_TYPEDIR;
  // Root is granted before the ACL is looked at, so a damaged ACL does not shut root out.
  if (cred->uid == 0)
    return E_OK;
  // The owner holds permission 8 whatever the mode says. Mode 0640 thus gives the owner 6 | 8 =
  // 14.
  if (acl == nullptr && cred->uid == f.uid)
    return grant(dirWrite(classPerms(f.mode, 0, PERM_OWNER) | PERM_X8, isDir), want);
  if (want == 0)
    return E_OK;

  // These defaults serve a file without an ACL and a version-1 ACL without a mask. For the latter,
  // a named user's rw on a directory widens to 54 and is cut to 6 by the mask 15, so the two
  // directory permissions are not granted.
  unsigned extra = 0;
  unsigned mask = PERM_MASK_MODE;
  ext_id_t realm = zeroRealm;
  if (acl != nullptr) {
    Errno rc = acl->check();
    if (rc != E_OK)
      return rc;
    if (acl->version() == 2) {
      extra = acl->extPerms();
      realm = acl->realm();
      mask = PERM_ALL;
      isDir = false;   // a version-2 ACL carries the directory permissions itself
    }
  }
  // The owner is decided by the mode alone, so no entry or mask can widen or narrow the result.
  // The test comes after the ACL's check because it needs the extended permissions of version 2.
  if (cred->uid == f.uid)
    return grant(dirWrite(classPerms(f.mode, extra, PERM_OWNER) | PERM_X8, isDir), want);
  // With a mask present, the group bits of the mode are the mask and no longer the owning group's
  // own permissions. With mode 0644, a named user's rw is cut to r.
  bool maskPresent = acl != nullptr && acl->maskPresent();
  if (maskPresent)
    mask = dirWrite(classPerms(f.mode, extra, PERM_GROUP), isDir);

  // One offset serves both loops. The user loop either returns or runs to its end, which leaves
  // off at the first group entry.
  int off = acl != nullptr ? acl->headerSize() : 0;
  if (acl != nullptr) {
    for (int i = 0; i < acl->nUser(); i++) {
      AclView::Entry e = acl->entryAt(&off);
      // An entry of another realm (its own, or the ACL's) names a user of
      // that realm only, never the local user who has the same number; the
      // credentials here are all of this cluster's realm.
      if (e.id != cred->uid || !e.realm.isZero())
        continue;
      // The first matching user entry is final: if it refuses, neither the groups nor the other
      // class are tried.
      return grant(dirWrite(e.permset, isDir) & mask, want);
    }
  }
  bool groupMatched = false;
  if (cxiIsGroupmember(f.gid, realm, cred)) {
    // The owning group's real set is kept in the flag byte while the mode's group bits serve as
    // the mask.
    unsigned p = maskPresent ? acl->maskGroupPerms() : classPerms(f.mode, extra, PERM_GROUP);
    // Without an ACL the mode alone decides, as for the owner and others: a
    // directory's group write carries its two directory rights.
    unsigned limit = acl != nullptr ? mask : PERM_ALL;
    // A refusal here does not end the search, since a later group entry may still grant. Sets are
    // not added up: when rw is wanted, one group with r and another with w do not suffice
    // together.
    if (grant(dirWrite(p, isDir) & limit, want) == E_OK)
      return E_OK;
    groupMatched = true;
  }
  if (acl != nullptr) {
    for (int i = 0; i < acl->nGroup(); i++) {
      AclView::Entry e = acl->entryAt(&off);
      if (!cxiIsGroupmember(e.id, e.realm, cred))
        continue;
      if (grant(dirWrite(e.permset, isDir) & mask, want) == E_OK)
        return E_OK;
      groupMatched = true;
    }
  }
  // A member of any matching group does not fall through to the other class, even where that class
  // would grant more.
  if (groupMatched)
    return E_ACCES;
  // The mask does not apply to others.
  return grant(dirWrite(classPerms(f.mode, extra, PERM_OTHER), isDir), want);
}

// The mode's bits above 0777 are kept: 0100777 under a default ACL of mode 0750 becomes 0100750.
// The umask counts only when there is no default ACL.
void inheritAclParms(const AclView* defaultAcl, unsigned defaultAclIndex, unsigned umask,
                     bool newIsDir, unsigned* mode, unsigned* defaultAclP, unsigned* accessAclP)
{
  *defaultAclP = 0;
  *accessAclP = 0;
  if (defaultAcl == nullptr) {
    *mode &= ~umask;
    return;
  }
  *mode &= defaultAcl->mode() | ~0777u;
  bool bare = defaultAcl->nUser() == 0 && defaultAcl->nGroup() == 0 && !defaultAcl->maskPresent();
  // An ACL that adds nothing to the mode is kept only for the realm it carries.
  if (!bare || defaultAcl->version() == 2)
    *accessAclP = defaultAclIndex;
  // Even a bare version-1 ACL is handed on to a new directory, because files created there later
  // need its mode.
  if (newIsDir)
    *defaultAclP = defaultAclIndex;
}

void buildRealmAcl(unsigned fileMode, bool isDir, const ext_id_t& realm, uint8_t out[ACL_V2_HEADER])
{
  // Zeroing sets all entry counts to 0, which agrees with a length of just the header.
  std::memset(out, 0, ACL_V2_HEADER);
  auto put32 = [&](int off, uint32_t v) { std::memcpy(out + off, &v, 4); };
  uint16_t version = 2;
  put32(acl_off::aclLength, ACL_V2_HEADER);
  std::memcpy(out + acl_off::version, &version, 2);
  out[acl_off::flag0] = ACL_REALM_FLAG0;
  // This value leaves the mask bit clear, in line with the false passed to realmExtPerms below.
  out[acl_off::flag1] = ACL_REALM_FLAG1;
  put32(acl_off::mode, fileMode);
  put32(acl_off::extPerms, realmExtPerms(fileMode, isDir, false) << ACL_EXT_PERM_SHIFT);
  std::memcpy(out + acl_off::realm, realm.b, sizeof realm.b);
}

// out must not overlap the source image, which is still being read while out is cleared and
// filled.
Errno convertAclImage(const AclView& acl, bool isDefault, unsigned fileMode, bool isDir,
                      const ext_id_t& newRealm, uint8_t* out, int outSize, int* outLen)
{
  *outLen = 0;
  Errno rc = acl.check();
  if (rc != E_OK)
    return rc;
  int v = acl.version();
  ext_id_t oldRealm = acl.realm();
  // A version-1 ACL belongs to the zero realm by implication, so it is left alone for that realm.
  // Success with a length of 0 tells the caller to keep the old image.
  if ((v == 1 && newRealm.isZero()) || (v == 2 && oldRealm == newRealm))
    return E_OK;
  ASSERT(outSize >= convertedAclSize(acl));
  AclWriter w{out, outSize};
  std::memset(out, 0, ACL_V2_HEADER);
  unsigned mode = isDefault ? acl.mode() : fileMode;
  uint8_t flag1 = acl.flag1();
  unsigned ext = acl.extPerms();
  // Version 1 has no extended permissions, so they are derived from the mode. Version 2 keeps its
  // stored ones.
  if (v == 1) {
    ext = realmExtPerms(mode, isDir, acl.maskPresent());
    if (!acl.maskPresent())
      flag1 |= PERM_X8;
  }
  w.put16(acl_off::version, 2);
  out[acl_off::flag0] = acl.flag0();
  out[acl_off::flag1] = flag1;
  w.put32(acl_off::mode, mode);
  w.put32(acl_off::nUserEntries, (uint32_t)acl.nUser());
  w.put32(acl_off::nGroupEntries, (uint32_t)acl.nGroup());
  w.put32(acl_off::flags, acl.flags() & 1);
  w.put32(acl_off::extPerms, ext << ACL_EXT_PERM_SHIFT);
  w.put16(acl_off::nOtherEntries, (uint16_t)acl.nOther());
  std::memcpy(out + acl_off::realm, newRealm.b, sizeof newRealm.b);
  w.len = ACL_V2_HEADER;

  int off = acl.headerSize();
  int n = acl.nUser() + acl.nGroup() + acl.nOther();
  for (int i = 0; i < n; i++) {
    AclView::Entry e = acl.entryAt(&off);
    // Entries of a version-1 ACL gain the directory permissions of write.
    unsigned p = v == 1 ? dirWrite(e.permset, isDir) : e.permset;
    switch (e.type) {
      case acl_entry::User:
      case acl_entry::Group:
        // A plain entry took its realm from the old header, which is about to differ, so the realm
        // moves into the entry. A version-1 directory entry for user 103 with rw becomes 24 bytes
        // with set 54 and the zero realm.
        w.entry(e, e.type == acl_entry::User ? acl_entry::RealmUser : acl_entry::RealmGroup, p,
                &oldRealm);
        break;
      case acl_entry::RealmUser:
      case acl_entry::RealmGroup:
        // The new header now supplies this realm, so the entry shrinks from 24 bytes to 8.
        if (e.realm == newRealm)
          w.entry(e, e.type == acl_entry::RealmUser ? acl_entry::User : acl_entry::Group, p,
                  nullptr);
        else
          w.copy(e);
        break;
      default:
        w.copy(e);
    }
  }
  // The total is known only now, as entries may have grown or shrunk on the way.
  w.put32(acl_off::aclLength, (uint32_t)w.len);
  *outLen = w.len;
  return E_OK;
}

// ---- byte order of an ACL

void byteSwapRealm(ext_id_t* realmP)
{
  // Swaps a 4-byte and two 2-byte fields in place and leaves the last eight bytes as they are. A
  // second call restores the realm.
  uint8_t* b = realmP->b;
  putHost32(b, byteSwap<uint32_t>(getHost32(b)));
  putHost16(b + 4, byteSwap<uint16_t>(getHost16(b + 4)));
  putHost16(b + 6, byteSwap<uint16_t>(getHost16(b + 6)));
}

Errno byteSwapAcl(const uint8_t* from, uint8_t* to, int len)
{
  if (len < ACL_V1_HEADER)
    return E_VALIDATE;
  uint16_t hostVersion = getHost16(from + acl_off::version);
  // A version of 1 in the other byte order reads as 256, so a plain 1 or 2 shows that the source
  // is in this node's order.
  bool fromHost = hostVersion == 1 || hostVersion == 2;
  auto word = [fromHost](uint32_t v) { return fromHost ? v : byteSwap<uint32_t>(v); };
  int version = fromHost ? hostVersion : byteSwap<uint16_t>(hostVersion);
  // Lengths that steer the walk are needed in this node's order, whereas the values written to the
  // output are swapped in either direction.
  int aclLength = (int)word(getHost32(from));
  int header = version == 2 ? ACL_V2_HEADER : ACL_V1_HEADER;
  // The ACL's own lengths come from outside: bound the walk by the image.
  if ((version != 1 && version != 2) || aclLength < header || aclLength > len)
    return E_VALIDATE;
  // The whole ACL is copied first, so single-byte fields such as flags, sets and types need no
  // further work.
  std::memcpy(to, from, (size_t)aclLength);
  putHost32(to, byteSwap<uint32_t>(getHost32(from)));
  putHost16(to + acl_off::version, byteSwap<uint16_t>(hostVersion));
  for (int off = acl_off::mode; off < ACL_V1_HEADER; off += 4)
    putHost32(to + off, byteSwap<uint32_t>(getHost32(from + off)));
  if (version == 2) {
    putHost32(to + acl_off::extPerms, byteSwap<uint32_t>(getHost32(from + acl_off::extPerms)));
    putHost32(to + acl_off::nOtherEntries, 0);
    byteSwapRealm(reinterpret_cast<ext_id_t*>(to + acl_off::realm));
  }
  // The walk follows the ACL's length and not its entry counts. A failure part way leaves the
  // output partly converted, so it is usable only after E_OK.
  for (int off = header; off < aclLength;) {
    if (aclLength - off < acl_entry::Size)
      return E_VALIDATE;
    uint16_t raw = getHost16(from + off + acl_entry::len);
    int entryLen = fromHost ? raw : byteSwap<uint16_t>(raw);
    uint8_t type = from[off + acl_entry::type];
    bool hasRealm = type == acl_entry::RealmUser || type == acl_entry::RealmGroup;
    int need = hasRealm ? acl_entry::RealmSize : acl_entry::Size;
    if (entryLen < need || entryLen > aclLength - off)
      return E_VALIDATE;
    putHost16(to + off + acl_entry::len, byteSwap<uint16_t>(raw));
    putHost32(to + off + acl_entry::id, byteSwap<uint32_t>(getHost32(from + off + acl_entry::id)));
    if (hasRealm)
      byteSwapRealm(reinterpret_cast<ext_id_t*>(to + off + acl_entry::realm));
    off += entryLen;
  }
  return E_OK;
}
