// Access checks of a credential against a file's mode and access ACL,
// the mode and ACLs a new file inherits from its directory's default ACL,
// and the record form of an ACL as the ACL data file keeps it.  The check
// works on an ACL image already read; the file-metadata layer reads it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "classes/basic/Errno.h"
#include "tasking/Mailbox.h"

// A realm that qualifies user and group ids; all zero is this cluster's own.
struct ext_id_t {
  uint8_t b[16];
  bool isZero() const
  {
    static const uint8_t zero[16] = {};
    return std::memcmp(b, zero, sizeof b) == 0;
  }
  bool operator==(const ext_id_t& o) const { return std::memcmp(b, o.b, sizeof b) == 0; }
};

// Permission sets: read, write, execute and three extended permissions.
constexpr unsigned PERM_READ = 4, PERM_WRITE = 2, PERM_EXEC = 1;
constexpr unsigned PERM_X8 = 8, PERM_X16 = 16, PERM_X32 = 32;
constexpr unsigned PERM_DIR_WRITE_EXTRA = PERM_X16 | PERM_X32;   // a directory's write adds these
constexpr unsigned PERM_ALL = 63;
// The mask of named entries and groups: the mode's rwx and 8, or every
// permission for a version-2 ACL.
constexpr unsigned PERM_MASK_MODE = 15;
// Permission classes.
constexpr int PERM_OWNER = 1, PERM_GROUP = 2, PERM_OTHER = 3;

// The class's rwx bits of mode (bits 0-2) and of the 9-bit extended word
// extra (bits 3-5).
void modeToPermset(unsigned mode, unsigned extra, unsigned* permset, int who);
// The inverse: ORs the class's bits into mode and extra.
void permsetToMode(unsigned permset, unsigned* mode, unsigned* extra, int who);

// The ACL record.
namespace acl_off {
constexpr int aclLength = 0;
constexpr int version = 4;
constexpr int flag0 = 6;
constexpr int flag1 = 7;        // bit 7: a mask is present; bits 0-5 the owning group's set
constexpr int mode = 8;
constexpr int nUserEntries = 12;
constexpr int nGroupEntries = 16;
constexpr int flags = 20;
constexpr int extPerms = 24;    // version 2: bits 16-24 the classes' extended permissions
constexpr int nOtherEntries = 28;
constexpr int realm = 32;
}  // namespace acl_off
constexpr int ACL_V1_HEADER = 24, ACL_V2_HEADER = 48;
constexpr uint8_t ACL_MASK_PRESENT = 0x80;
// The flag bytes of the entry-less ACL that carries a file's realm.
constexpr uint8_t ACL_REALM_FLAG0 = 0xFF, ACL_REALM_FLAG1 = 0x3F;
constexpr int ACL_EXT_PERM_SHIFT = 16;
// Entry types and sizes.
namespace acl_entry {
constexpr int len = 0, permset = 2, type = 3, id = 4, realm = 8;
constexpr uint8_t Carried = 4, User = 5, Group = 6, RealmCarried = 7, RealmUser = 9, RealmGroup = 10;
constexpr int Size = 8, RealmSize = 24;
}  // namespace acl_entry

// An ACL image read from the ACL data file; swap when its writer's byte
// order differs from this node's.
class AclView {
 public:
  AclView(const uint8_t* p, int len, bool swap) : p(p), len(len), swap(swap) {}
  // 0 when the header and every entry lie within the image and each entry
  // is long enough for its type; else 214 (a damaged record).
  Errno check() const;

  int version() const { return u16(acl_off::version); }
  bool maskPresent() const { return (p[acl_off::flag1] & ACL_MASK_PRESENT) != 0; }
  unsigned maskGroupPerms() const { return p[acl_off::flag1] & PERM_ALL; }
  unsigned mode() const { return u32(acl_off::mode); }
  int nUser() const { return (int)u32(acl_off::nUserEntries); }
  int nGroup() const { return (int)u32(acl_off::nGroupEntries); }
  // Entries past the users and groups (version 2).
  int nOther() const { return version() == 2 ? u16(acl_off::nOtherEntries) : 0; }
  uint8_t flag0() const { return p[acl_off::flag0]; }
  uint8_t flag1() const { return p[acl_off::flag1]; }
  uint32_t flags() const { return u32(acl_off::flags); }
  unsigned extPerms() const
  {
    return version() == 2 ? (u32(acl_off::extPerms) >> ACL_EXT_PERM_SHIFT) & 0777 : 0;
  }
  ext_id_t realm() const;
  int headerSize() const { return version() == 2 ? ACL_V2_HEADER : ACL_V1_HEADER; }

  // Entry i (users first, then groups) at its byte offset.
  struct Entry {
    unsigned permset;
    int type;
    uint32_t id;
    ext_id_t realm;   // types 9 and 10; else the ACL's realm
    const uint8_t* bytes;   // the entry as stored
    int len;
  };
  // Walks the entries in order: entryAt(&off) gives the entry at off and
  // moves off past it.  The image must have passed check().
  Entry entryAt(int* off) const;

 private:
  uint32_t u32(int off) const;
  uint16_t u16(int off) const;
  const uint8_t* p;
  int len;
  bool swap;
};

// The file attributes that the check reads.
struct AccessFile {
  unsigned mode;
  uint32_t uid;
  uint32_t gid;
};

// Whether the credential belongs to group gid of that realm: only this
// cluster's realm (all zero) holds local credentials.
bool cxiIsGroupmember(uint32_t gid, const ext_id_t& realm, const ext_cred_t* cred);

// The check of want (a permission set, bits 6-8 zero) for cred against the
// file and its access ACL (null: none): 0 granted, 13 refused, 214 for a
// damaged ACL.
Errno aclAccessCheck(const AccessFile& f, const AclView* acl, unsigned want,
                     const ext_cred_t* cred);

// What a new file inherits from its directory: *mode is narrowed by the
// default ACL's mode (when the directory has one, defaultAcl not null) or
// by umask; *accessAclP and *defaultAclP receive the index of the default
// ACL that the new file takes as its access ACL and, for a new directory,
// as its default ACL (0: none).
void inheritAclParms(const AclView* defaultAcl, unsigned defaultAclIndex, unsigned umask,
                     bool newIsDir, unsigned* mode, unsigned* defaultAclP, unsigned* accessAclP);

// The version-2 ACL without entries that gives a file without ACL its realm
// (ACL_V2_HEADER bytes, this node's byte order).
void buildRealmAcl(unsigned fileMode, bool isDir, const ext_id_t& realm, uint8_t out[ACL_V2_HEADER]);

// The ACL rewritten for newRealm into out (this node's byte order; room for
// ACL_V2_HEADER + 24 bytes an entry): its length in *outLen, 0 when the
// ACL needs no change.  The mode of a default ACL is its own, else the
// file's.  0, or 214 for an entry that its version does not allow.
Errno convertAclImage(const AclView& acl, bool isDefault, unsigned fileMode, bool isDir,
                      const ext_id_t& newRealm, uint8_t* out, int outSize, int* outLen);
// Room convertAclImage needs for an ACL.
inline int convertedAclSize(const AclView& acl)
{
  return ACL_V2_HEADER + acl_entry::RealmSize * (acl.nUser() + acl.nGroup() + acl.nOther());
}

// Converts an ACL of len bytes between this node's and big-endian order,
// either way (the source's version says which).  Walks only what lies
// within both its own length and len: 214 for an ACL whose version, length
// or entries are not what they say.
Errno byteSwapAcl(const uint8_t* from, uint8_t* to, int len);
void byteSwapRealm(ext_id_t* realmP);
// The hash of an ACL's length bytes that its record in the ACL data file
// carries.
uint32_t hashAcl(int length, const uint8_t* bytes);

// The largest ACL image read: a header and 1024 entries of the long form.
constexpr int MAX_ACL_BYTES = ACL_V2_HEADER + 1024 * acl_entry::RealmSize;

class StripeGroup;
// An ACL of the file system, read from its ACL data file and checked: 214
// when the record does not hold what it says.
struct ReadAcl {
  std::vector<uint8_t> buf;
  int len = 0;
  bool swap = false;
  Errno read(StripeGroup* sg, uint32_t index);
  AclView view() const { return AclView(buf.data(), len, swap); }
};
