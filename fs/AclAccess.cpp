// The access check against mode bits and ACL entries, ACL inheritance by
// new files and the realm ACL of a file without one.
#include "fs/AclAccess.h"

#include "logger/Assert.h"

namespace {

// Decides whether a credential may do what it asks of a file, from the mode bits and an optional
// ACL, and settles which ACL a new file receives. An ACL is read in place through AclView, whose
// check has to pass before entries are walked, since the readers test no bounds themselves.
// Permissions travel as permsets: three ordinary bits below three extended ones, cut out of or
// merged into mode words class by class. The access check goes from the owner to user entries,
// then groups, then others, and stops at the first stage that settles the answer.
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
  return isDir && (p & PERM_WRITE) ? p | PERM_DIR_WRITE_EXTRA : p;
}

// All wanted bits must come from this one permset; grants from different entries are never added
// together.
Errno grant(unsigned p, unsigned want)
{
  return (p & want) == want ? E_OK : E_ACCES;
}

const ext_id_t zeroRealm = {};

}  // namespace

// The low three bits come from mode and the next three from extra, both at the class's shift. For
// the group class, mode 0750 and extra 010 give 5 | (1 << 3) = 13.
void modeToPermset(unsigned mode, unsigned extra, unsigned* permset, int who)
{
  int s = classShift(who);
  *permset = ((mode >> s) & 7) | (((extra >> s) & 7) << 3);
}

// Inverse of modeToPermset, but it ORs into the targets: the caller must zero them first and can
// then gather several classes in one pair of words.
void permsetToMode(unsigned permset, unsigned* mode, unsigned* extra, int who)
{
  int s = classShift(who);
  *mode |= (permset & 7) << s;
  *extra |= ((permset >> 3) & 7) << s;
}

// The copy through memcpy allows any alignment of the offset; swap turns round an ACL held in the
// other byte order.
uint32_t AclView::u32(int off) const
{
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return swap ? __builtin_bswap32(v) : v;
}

uint16_t AclView::u16(int off) const
{
  uint16_t v;
  std::memcpy(&v, p + off, 2);
  return swap ? __builtin_bswap16(v) : v;
}

ext_id_t AclView::realm() const
{
  ext_id_t r = {};
  if (version() == 2)
    std::memcpy(r.b, p + acl_off::realm, sizeof r.b);
  return r;
}

Errno AclView::check() const
{
  if (len < ACL_V1_HEADER)
    return E_VALIDATE;
  int v = version();
  if ((v != 1 && v != 2) || (int)u32(acl_off::aclLength) > len || len < headerSize())
    return E_VALIDATE;
  int end = (int)u32(acl_off::aclLength);
  int off = headerSize();
  // Summed in 64 bits so that two large counts cannot overflow. A count too large for the data
  // ends the loop early, because each entry moves off forward.
  int64_t n = (int64_t)nUser() + nGroup();
  for (int64_t i = 0; i < n; i++) {
    // The fixed part must lie inside the ACL before its length and type can be read.
    if (off + acl_entry::Size > end)
      return E_VALIDATE;
    int elen = u16(off + acl_entry::len);
    int type = p[off + acl_entry::type];
    bool realmEntry = type == acl_entry::RealmUser || type == acl_entry::RealmGroup ||
                      type == acl_entry::RealmCarried;
    // A realm entry has to be long enough for the realm id that entryAt copies. The minimum length
    // also keeps the walk from standing still on a zero length.
    if (elen < (realmEntry ? acl_entry::RealmSize : acl_entry::Size) || off + elen > end)
      return E_VALIDATE;
    if (v == 1 && type != acl_entry::Carried && type != acl_entry::User &&
        type != acl_entry::Group)
      return E_VALIDATE;
    off += elen;
  }
  return E_OK;
}

// Needs an ACL that passed check. It steps the offset by the entry's own length, so entries can
// only be read in sequence; those without a realm of their own take the ACL's.
AclView::Entry AclView::entryAt(int* off) const
{
  Entry e;
  const uint8_t* q = p + *off;
  e.permset = q[acl_entry::permset] & PERM_ALL;
  e.type = q[acl_entry::type];
  e.id = u32(*off + acl_entry::id);
  if (e.type == acl_entry::RealmUser || e.type == acl_entry::RealmGroup)
    std::memcpy(e.realm.b, q + acl_entry::realm, sizeof e.realm.b);
  else
    e.realm = realm();
  *off += u16(*off + acl_entry::len);
  return e;
}

bool cxiIsGroupmember(uint32_t gid, const ext_id_t& realm, const ext_cred_t* cred)
{
  // The credential's group numbers are local, so a group of a foreign realm never matches, even
  // with an equal number.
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
  bool isDir = (f.mode & 0xF000) == 0x4000;
  if (cred->uid == 0)
    return E_OK;
  if (acl == nullptr && cred->uid == f.uid)
    return grant(dirWrite(classPerms(f.mode, 0, PERM_OWNER) | PERM_X8, isDir), want);
  if (want == 0)
    return E_OK;

  unsigned extra = 0;
  unsigned mask = 15;
  ext_id_t realm = zeroRealm;
  if (acl != nullptr) {
    // A malformed ACL refuses the request with its error, even for the owner, instead of falling
    // back to the mode bits.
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
  // The owner is judged by the owner bits alone: neither entries nor the mask can narrow them, and
  // PERM_X8 is always added.
  if (cred->uid == f.uid)
    return grant(dirWrite(classPerms(f.mode, extra, PERM_OWNER) | PERM_X8, isDir), want);
  bool maskPresent = acl != nullptr && acl->maskPresent();
  // With a mask present, the mode's group bits hold the mask. Under mode 0640 a user entry with
  // permissions 6 yields 6 & 4 = 4, so a write is refused.
  if (maskPresent)
    mask = dirWrite(classPerms(f.mode, extra, PERM_GROUP), isDir);

  // Shared by both entry loops: group entries follow the user entries, and the user loop either
  // returns or leaves the offset at the first group entry.
  int off = acl != nullptr ? acl->headerSize() : 0;
  if (acl != nullptr) {
    for (int i = 0; i < acl->nUser(); i++) {
      AclView::Entry e = acl->entryAt(&off);
      // An entry of another realm names a user of that realm only, never
      // the local user who happens to have the same number.
      if (e.id != cred->uid || (e.type == acl_entry::RealmUser && !e.realm.isZero()))
        continue;
      // The first matching user entry is final; a refusal here is not rescued by a group or by the
      // other bits.
      return grant(dirWrite(e.permset, isDir) & mask, want);
    }
  }
  bool groupMatched = false;
  if (cxiIsGroupmember(f.gid, realm, cred)) {
    // The group bits being taken by the mask, the owning group's own permissions then come from
    // the ACL header.
    unsigned p = maskPresent ? acl->maskGroupPerms() : classPerms(f.mode, extra, PERM_GROUP);
    if (grant(dirWrite(p, isDir) & mask, want) == E_OK)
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
  // A caller who matched some group, none of which sufficed, must not gain access through the
  // other bits.
  if (groupMatched)
    return E_ACCES;
  return grant(dirWrite(classPerms(f.mode, extra, PERM_OTHER), isDir), want);
}

void inheritAclParms(const AclView* defaultAcl, unsigned defaultAclIndex, unsigned umask,
                     bool newIsDir, unsigned* mode, unsigned* defaultAclP, unsigned* accessAclP)
{
  *defaultAclP = 0;
  *accessAclP = 0;
  // The umask counts only without a default ACL. Otherwise the ACL's mode limits the nine
  // permission bits, as 0666 under 0750 becomes 0640, and higher bits stay.
  if (defaultAcl == nullptr) {
    *mode &= ~umask;
    return;
  }
  *mode &= defaultAcl->mode() | ~0777u;
  bool bare = defaultAcl->nUser() == 0 && defaultAcl->nGroup() == 0 && !defaultAcl->maskPresent();
  // An ACL that adds nothing to the mode is kept only for the realm it carries.
  if (!bare || defaultAcl->version() == 2)
    *accessAclP = defaultAclIndex;
  if (newIsDir)
    *defaultAclP = defaultAclIndex;
}

void buildRealmAcl(unsigned fileMode, bool isDir, const ext_id_t& realm, uint8_t out[ACL_V2_HEADER])
{
  std::memset(out, 0, ACL_V2_HEADER);
  auto put32 = [&](int off, uint32_t v) { std::memcpy(out + off, &v, 4); };
  uint16_t version = 2;
  put32(acl_off::aclLength, ACL_V2_HEADER);
  std::memcpy(out + acl_off::version, &version, 2);
  out[acl_off::flag0] = 0xFF;
  out[acl_off::flag1] = 0x3F;
  put32(acl_off::mode, fileMode);
  unsigned mode = 0, extra = 0;
  permsetToMode(PERM_X8, &mode, &extra, PERM_OWNER);
  // The access check adds no directory extras under a version-2 ACL, so each class that may write
  // needs them stored here.
  if (isDir)
    for (int who = PERM_OWNER; who <= PERM_OTHER; who++)
      if (classPerms(fileMode, 0, who) & PERM_WRITE)
        permsetToMode(PERM_DIR_WRITE_EXTRA, &mode, &extra, who);
  put32(acl_off::extPerms, extra << ACL_EXT_PERM_SHIFT);
  std::memcpy(out + acl_off::realm, realm.b, sizeof realm.b);
}
