// Access checks as a table of cases (mode classes, owner, groups, root,
// directory write, ACL entries and masks, realms), damaged ACLs, and what
// a new file inherits from its directory's default ACL.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fs/names/AclAccess.h"

namespace {

// Credentials with their supplementary groups, laid out as the host gives them.
struct Cred {
  alignas(ext_cred_t) uint8_t buf[CRED_INLINE_BYTES];
  ext_cred_t c() const { return *reinterpret_cast<const ext_cred_t*>(buf); }
  const ext_cred_t* p() const { return reinterpret_cast<const ext_cred_t*>(buf); }
};
Cred cred(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups = {})
{
  Cred k = {};
  ext_cred_t head = {};
  head.uid = uid;
  head.gid = gid;
  head.nGroups = (uint16_t)groups.size();
  std::memcpy(k.buf, &head, CRED_FIXED_BYTES);
  for (size_t i = 0; i < groups.size(); i++)
    std::memcpy(k.buf + CRED_FIXED_BYTES + 4 * i, &groups[i], 4);
  return k;
}

// An ACL image in this node's byte order.
struct AclImage {
  std::vector<uint8_t> b;
  int version;
  AclImage(int v, unsigned mode, uint8_t flag1 = 0, ext_id_t realm = {}) : version(v)
  {
    b.assign(v == 2 ? ACL_V2_HEADER : ACL_V1_HEADER, 0);
    put16(acl_off::version, (uint16_t)v);
    b[acl_off::flag1] = flag1;
    put32(acl_off::mode, mode);
    if (v == 2)
      std::memcpy(&b[acl_off::realm], realm.b, 16);
    put32(acl_off::aclLength, (uint32_t)b.size());
  }
  void put16(int off, uint16_t v) { std::memcpy(&b[off], &v, 2); }
  void put32(int off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
  AclImage& extPerms(unsigned extra)
  {
    put32(acl_off::extPerms, extra << ACL_EXT_PERM_SHIFT);
    return *this;
  }
  // Users before groups, as the record keeps them.
  AclImage& entry(int type, uint32_t id, unsigned permset, const ext_id_t* realm = nullptr)
  {
    int size = realm ? acl_entry::RealmSize : acl_entry::Size;
    size_t off = b.size();
    b.resize(off + size, 0);
    put16((int)off + acl_entry::len, (uint16_t)size);
    b[off + acl_entry::permset] = (uint8_t)permset;
    b[off + acl_entry::type] = (uint8_t)type;
    put32((int)off + acl_entry::id, id);
    if (realm)
      std::memcpy(&b[off + acl_entry::realm], realm->b, 16);
    bool user = type == acl_entry::User || type == acl_entry::RealmUser;
    int countOff = user ? acl_off::nUserEntries : acl_off::nGroupEntries;
    uint32_t n;
    std::memcpy(&n, &b[countOff], 4);
    put32(countOff, n + 1);
    put32(acl_off::aclLength, (uint32_t)b.size());
    return *this;
  }
  AclView view() const { return AclView(b.data(), (int)b.size(), false); }
};

const ext_id_t otherRealm = {{1, 2, 3, 4}};
constexpr uint32_t OWNER = 100, GRP = 200, OTHERGRP = 300;

}  // namespace

TEST(AclAccess, PermissionSetsOfTheModeClasses)
{
  unsigned p;
  modeToPermset(0754, 0421, &p, PERM_OWNER);
  EXPECT_EQ(p, 7u | (4u << 3));
  modeToPermset(0754, 0421, &p, PERM_GROUP);
  EXPECT_EQ(p, 5u | (2u << 3));
  modeToPermset(0754, 0421, &p, PERM_OTHER);
  EXPECT_EQ(p, 4u | (1u << 3));
  unsigned mode = 0, extra = 0;
  permsetToMode(7 | (4 << 3), &mode, &extra, PERM_OWNER);
  permsetToMode(5 | (2 << 3), &mode, &extra, PERM_GROUP);
  permsetToMode(4 | (1 << 3), &mode, &extra, PERM_OTHER);
  EXPECT_EQ(mode, 0754u);
  EXPECT_EQ(extra, 0421u);
}

TEST(AclAccess, ModeOnlyChecks)
{
  Cred root = cred(0, 0), owner = cred(OWNER, GRP), member = cred(101, GRP),
       supplementary = cred(102, OTHERGRP, {7, GRP}), other = cred(103, OTHERGRP);
  struct {
    unsigned mode;
    Cred* who;
    unsigned want;
    Errno rc;
  } cases[] = {
      {0100000, &root, PERM_ALL, E_OK},                 // root: any want, no bits at all
      {0100640, &owner, PERM_READ | PERM_WRITE | PERM_X8, E_OK},
      {0100640, &owner, PERM_EXEC, E_ACCES},
      {0100640, &owner, PERM_X16, E_ACCES},             // a file's write adds nothing
      {0100640, &member, PERM_READ, E_OK},
      {0100640, &member, PERM_WRITE, E_ACCES},
      {0100640, &member, PERM_X8, E_ACCES},
      {0100640, &supplementary, PERM_READ, E_OK},
      {0100640, &other, PERM_READ, E_ACCES},
      {0100640, &other, 0, E_OK},
      {0040750, &owner, PERM_X16 | PERM_X32, E_OK},     // directory write adds 48
      {0040550, &owner, PERM_X16, E_ACCES},
      {0040770, &member, PERM_WRITE, E_OK},
      {0040770, &member, PERM_X16 | PERM_X32, E_OK},    // without an ACL, the mode alone
      {0040770, &supplementary, PERM_WRITE | PERM_X16, E_OK},
      {0040750, &member, PERM_X32, E_ACCES},
      {0040757, &other, PERM_X16, E_OK},
      {0040755, &other, PERM_X16, E_ACCES},
  };
  for (auto& c : cases) {
    AccessFile f = {c.mode, OWNER, GRP};
    EXPECT_EQ(aclAccessCheck(f, nullptr, c.want, c.who->p()), c.rc)
        << std::oct << c.mode << std::dec << " uid " << c.who->p()->uid << " want " << c.want;
  }
}

TEST(AclAccess, AclEntriesMasksAndRealms)
{
  Cred owner = cred(OWNER, GRP), user103 = cred(103, OTHERGRP), member = cred(101, GRP),
       user104 = cred(104, 400);
  AccessFile file = {0100644, OWNER, GRP};

  // Without a mask: the user entry decides, against the mask 15.
  AclImage userRw(1, 0644);
  userRw.entry(acl_entry::User, 103, PERM_READ | PERM_WRITE);
  // With a mask, the mode's group class (r) bounds the named user.
  AclImage masked(1, 0644, ACL_MASK_PRESENT | PERM_READ);
  masked.entry(acl_entry::User, 103, PERM_READ | PERM_WRITE);
  // A group entry that matches without the permission refuses, even where
  // the other class would grant.
  AclImage groupNone(1, 0644);
  groupNone.entry(acl_entry::Group, OTHERGRP, 0);
  // Version 2: extended permissions of the classes; a user of another
  // realm with the local user's number; a group of another realm.
  AclImage v2(2, 0644);
  v2.extPerms(02 /* other: 16 */).entry(acl_entry::RealmUser, 103, PERM_ALL, &otherRealm);
  AclImage v2Foreign(2, 0644, 0, otherRealm);
  v2Foreign.entry(acl_entry::User, 103, PERM_ALL);
  AclImage v2Group(2, 0644);
  v2Group.entry(acl_entry::RealmGroup, OTHERGRP, 0, &otherRealm);

  struct {
    const AclImage* acl;
    Cred* who;
    unsigned want;
    Errno rc;
  } cases[] = {
      {&userRw, &user103, PERM_WRITE, E_OK},
      {&userRw, &user104, PERM_READ, E_OK},        // the other class
      {&userRw, &user104, PERM_WRITE, E_ACCES},
      {&userRw, &owner, PERM_WRITE | PERM_X8, E_OK},
      {&masked, &user103, PERM_READ, E_OK},
      {&masked, &user103, PERM_WRITE, E_ACCES},
      {&masked, &member, PERM_READ, E_OK},         // the mask's own group set
      {&masked, &member, PERM_WRITE, E_ACCES},
      {&groupNone, &user103, PERM_READ, E_ACCES},
      {&groupNone, &user104, PERM_READ, E_OK},
      {&v2, &user103, PERM_WRITE, E_ACCES},        // another realm's user 103 is not ours
      {&v2, &user103, PERM_READ | PERM_X16, E_OK}, // the other class, with its extension
      {&v2Group, &user103, PERM_READ, E_OK},       // another realm's group 300 neither
      {&v2Foreign, &user103, PERM_WRITE, E_ACCES}, // a user in the ACL's foreign realm
  };
  for (auto& c : cases) {
    AclView v = c.acl->view();
    EXPECT_EQ(aclAccessCheck(file, &v, c.want, c.who->p()), c.rc)
        << "version " << c.acl->version << " uid " << c.who->p()->uid << " want " << c.want;
  }
}

TEST(AclAccess, DamagedAclsAreRefusedNotTrusted)
{
  Cred user103 = cred(103, OTHERGRP);
  AccessFile file = {0100644, OWNER, GRP};
  AclImage good(1, 0644);
  good.entry(acl_entry::User, 103, PERM_READ);

  AclImage countPastEnd = good;
  countPastEnd.put32(acl_off::nUserEntries, 2);
  AclImage shortRealmEntry(2, 0644);
  shortRealmEntry.entry(acl_entry::User, 103, PERM_READ);
  shortRealmEntry.b[ACL_V2_HEADER + acl_entry::type] = acl_entry::RealmUser;   // 8 bytes only
  AclImage badType(1, 0644);
  badType.entry(acl_entry::User, 103, PERM_READ);
  badType.b[ACL_V1_HEADER + acl_entry::type] = acl_entry::RealmUser;
  AclImage zeroLength = good;
  zeroLength.put16(ACL_V1_HEADER + acl_entry::len, 0);
  AclImage longerThanImage = good;
  longerThanImage.put32(acl_off::aclLength, 4096);
  AclImage badVersion = good;
  badVersion.put16(acl_off::version, 3);

  for (const AclImage* a : {&countPastEnd, &shortRealmEntry, &badType, &zeroLength,
                            &longerThanImage, &badVersion}) {
    AclView v = a->view();
    EXPECT_EQ(aclAccessCheck(file, &v, PERM_READ, user103.p()), E_VALIDATE);
  }
  AclView v = good.view();
  EXPECT_EQ(aclAccessCheck(file, &v, PERM_READ, user103.p()), E_OK);
  // A shorter image than the header.
  AclView stub(good.b.data(), 10, false);
  EXPECT_EQ(stub.check(), E_VALIDATE);
}

TEST(AclAccess, ImagesOfTheOtherByteOrder)
{
  AclImage a(1, 0640);
  a.entry(acl_entry::User, 103, PERM_WRITE);
  std::vector<uint8_t> s = a.b;
  auto swap32 = [&](int off) { std::reverse(&s[off], &s[off + 4]); };
  auto swap16 = [&](int off) { std::reverse(&s[off], &s[off + 2]); };
  for (int off : {acl_off::aclLength, acl_off::mode, acl_off::nUserEntries, acl_off::nGroupEntries,
                  acl_off::flags, ACL_V1_HEADER + acl_entry::id})
    swap32(off);
  swap16(acl_off::version);
  swap16(ACL_V1_HEADER + acl_entry::len);
  AclView v(s.data(), (int)s.size(), true);
  ASSERT_EQ(v.check(), E_OK);
  Cred user103 = cred(103, OTHERGRP);
  AccessFile file = {0100640, OWNER, GRP};
  EXPECT_EQ(aclAccessCheck(file, &v, PERM_WRITE, user103.p()), E_OK);
}

TEST(AclAccess, NewFilesInheritTheDefaultAcl)
{
  struct {
    const char* what;
    int version;
    bool withEntry;
    bool newIsDir;
    unsigned access, dflt;
  } cases[] = {
      {"entries, file", 1, true, false, 7, 0},
      {"entries, directory", 1, true, true, 7, 7},
      {"bare version 1", 1, false, false, 0, 0},
      {"bare version 2 keeps its realm", 2, false, false, 7, 0},
      {"bare version 1, directory", 1, false, true, 0, 7},
  };
  for (auto& c : cases) {
    AclImage d(c.version, 0750);
    if (c.withEntry)
      d.entry(acl_entry::User, 103, PERM_READ);
    AclView v = d.view();
    unsigned mode = 0100777, access = 99, dflt = 99;
    inheritAclParms(&v, 7, 022, c.newIsDir, &mode, &dflt, &access);
    EXPECT_EQ(mode, 0100750u) << c.what;   // the umask does not apply
    EXPECT_EQ(access, c.access) << c.what;
    EXPECT_EQ(dflt, c.dflt) << c.what;
  }
  unsigned mode = 0100666, access = 99, dflt = 99;
  inheritAclParms(nullptr, 0, 027, false, &mode, &dflt, &access);
  EXPECT_EQ(mode, 0100640u);
  EXPECT_EQ(access, 0u);
  EXPECT_EQ(dflt, 0u);
}

TEST(AclAccess, RealmAclOfAFileWithoutOne)
{
  uint8_t img[ACL_V2_HEADER];
  buildRealmAcl(0040775, true, otherRealm, img);
  AclView v(img, ACL_V2_HEADER, false);
  ASSERT_EQ(v.check(), E_OK);
  EXPECT_EQ(v.version(), 2);
  EXPECT_EQ(v.mode(), 0040775u);
  EXPECT_TRUE(v.realm() == otherRealm);
  EXPECT_EQ(img[acl_off::flag0], 0xFF);
  EXPECT_EQ(img[acl_off::flag1], 0x3F);
  // Owner 8 | 48 (write), group 48 (write), other nothing (no write).
  EXPECT_EQ(v.extPerms(), 0760u);
  buildRealmAcl(0100644, false, otherRealm, img);
  EXPECT_EQ(AclView(img, ACL_V2_HEADER, false).extPerms(), 0100u);
}

TEST(AclAccess, ConvertingAclsToAnotherRealm)
{
  std::vector<uint8_t> out(512);
  int len = -1;
  // Version 1 to the zero realm: nothing to do.
  AclImage v1(1, 0775);
  v1.entry(acl_entry::User, 103, PERM_READ | PERM_WRITE).entry(acl_entry::Group, OTHERGRP, PERM_READ);
  AclView in = v1.view();
  ASSERT_EQ(convertAclImage(in, false, 0040775, true, ext_id_t{}, out.data(), 512, &len), E_OK);
  EXPECT_EQ(len, 0);

  // Version 1 of a directory to another realm: realm entries carrying the
  // old (zero) realm, write widened by 48, extended permissions added.
  ASSERT_LE(convertedAclSize(in), 512);
  ASSERT_EQ(convertAclImage(in, false, 0040775, true, otherRealm, out.data(), 512, &len), E_OK);
  ASSERT_EQ(len, ACL_V2_HEADER + 2 * acl_entry::RealmSize);
  AclView v(out.data(), len, false);
  ASSERT_EQ(v.check(), E_OK);
  EXPECT_EQ(v.version(), 2);
  EXPECT_TRUE(v.realm() == otherRealm);
  EXPECT_EQ(v.mode(), 0040775u);
  EXPECT_EQ(v.extPerms(), 0760u);
  EXPECT_EQ(v.flag1() & PERM_X8, PERM_X8);   // no mask: the flag byte says so
  int off = v.headerSize();
  AclView::Entry u = v.entryAt(&off), g = v.entryAt(&off);
  EXPECT_EQ(u.type, acl_entry::RealmUser);
  EXPECT_EQ(u.id, 103u);
  EXPECT_EQ(u.permset, PERM_READ | PERM_WRITE | PERM_DIR_WRITE_EXTRA);
  EXPECT_TRUE(u.realm.isZero());
  EXPECT_EQ(g.type, acl_entry::RealmGroup);
  EXPECT_EQ(g.permset, PERM_READ);

  // Back to the zero realm: the entries of that realm become plain ones
  // (8 bytes).
  std::vector<uint8_t> back(512);
  ASSERT_EQ(convertAclImage(v, false, 0040775, true, ext_id_t{}, back.data(), 512, &len), E_OK);
  ASSERT_EQ(len, ACL_V2_HEADER + 2 * acl_entry::Size);
  AclView b(back.data(), len, false);
  off = b.headerSize();
  EXPECT_EQ(b.entryAt(&off).type, acl_entry::User);
  EXPECT_EQ(b.entryAt(&off).type, acl_entry::Group);
  Cred user103 = cred(103, 999);
  AccessFile dir = {0040775, OWNER, GRP};
  // Both forms name the same local user.
  EXPECT_EQ(aclAccessCheck(dir, &v, PERM_WRITE, user103.p()), E_OK);
  EXPECT_EQ(aclAccessCheck(dir, &b, PERM_WRITE, user103.p()), E_OK);

  // Version 2 to the realm of one of its group entries: that entry becomes
  // a plain group entry of 8 bytes; the ACL's realm does not change again.
  AclImage v2(2, 0644);
  v2.entry(acl_entry::RealmGroup, OTHERGRP, PERM_READ, &otherRealm);
  AclView in2 = v2.view();
  ASSERT_EQ(convertAclImage(in2, false, 0100644, false, otherRealm, out.data(), 512, &len), E_OK);
  ASSERT_EQ(len, ACL_V2_HEADER + acl_entry::Size);
  AclView c(out.data(), len, false);
  off = c.headerSize();
  EXPECT_EQ(c.entryAt(&off).type, acl_entry::Group);
  ASSERT_EQ(convertAclImage(c, false, 0100644, false, otherRealm, back.data(), 512, &len), E_OK);
  EXPECT_EQ(len, 0);

  // A default ACL keeps its own mode.
  ASSERT_EQ(convertAclImage(in, true, 0040700, true, otherRealm, out.data(), 512, &len), E_OK);
  EXPECT_EQ(AclView(out.data(), len, false).mode(), 0775u);
}
