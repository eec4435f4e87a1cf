// The module's check and normalisation of a new ACL and the base ACL of a
// mode, on ACL records built here.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "fs/names/AclDataFile.h"
#include "kernext/linux/AclOps.h"
#include "stripe/StripeGroup.h"

namespace {

// One ACL entry as a test case writes it; record lays it out in bytes. len is the length the entry
// declares, not a measured one, so a case can set 6 to be too short or 24 to pose as a longer
// kind.
struct Ent {
  uint8_t tag, perm;
  uint32_t id;
  int len = 8;
};

// Builds an ACL in this node's byte order: total length at 0, version at 4, kind at 6, then the
// entries. Header fields past byte 6 stay zero, as does what an entry declares beyond its first 8
// bytes.
std::vector<uint8_t> record(int version, uint8_t kind, const std::vector<Ent>& es)
{
  int h = version == 2 ? ACL_V2_HEADER : ACL_V1_HEADER;
  int len = h;
  for (const Ent& e : es)
    len += e.len;
  // Room past the declared length for the last entry's fields, which a
  // too-short entry declares smaller than they are.
  std::vector<uint8_t> r((size_t)len + 8, 0);
  putHost32(r.data(), (uint32_t)len);
  putHost16(r.data() + 4, (uint16_t)version);
  r[6] = kind;
  int off = h;
  for (const Ent& e : es) {
    putHost16(r.data() + off, (uint16_t)e.len);
    r[off + 2] = e.perm;
    r[off + 3] = e.tag;
    putHost32(r.data() + off + 4, e.id);
    // Steps by the declared length, so the entries add up to the length word even when one
    // declares 6 bytes.
    off += e.len;
  }
  return r;
}

class AclVerify : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // No StripeGroup is constructed here: the pointer views raw storage, and the format version is
    // the one field given a value. A test whose path through verifyVRAcl reads another field must
    // set it first.
    sg = reinterpret_cast<StripeGroup*>(sgMem);
    sg->sgDesc.curFmtVersion = 700;
  }
  alignas(StripeGroup) char sgMem[sizeof(StripeGroup)];
  StripeGroup* sg = nullptr;
};

TEST_F(AclVerify, MalformedListsAreRefused)
{
  // These three version-1 entries and the mask are well formed, so a case built on them is refused
  // for the fault its text names.
  const Ent owner{1, 6, 0}, group{2, 4, 0}, other{3, 0, 0}, mask{4, 6, 0};
  struct Case {
    const char* what;
    int version;
    std::vector<Ent> es;
  } cases[] = {
      {"a named user without a mask", 1, {owner, {5, 4, 10}, group, other}},
      {"two entries for one user", 1, {owner, {5, 4, 10}, {5, 6, 10}, group, mask, other}},
      {"two owners", 1, {owner, owner, group, other}},
      {"no other entry", 1, {owner, group}},
      {"an unknown tag", 1, {owner, group, other, {11, 0, 0}}},
      {"an entry shorter than 8 bytes", 1, {owner, group, {3, 0, 0, 6}}},
      {"a realm user in version 1", 1, {owner, group, mask, other, {9, 4, 10, 24}}},
      {"a version-2 owner without the administration right", 2, {{1, 6, 0}, group, other}},
      {"two entries without identity", 2, {{1, 0x0E, 0}, group, other, {8, 4, 0}, {8, 4, 0}}},
  };
  for (Case& c : cases) {
    std::vector<uint8_t> r = record(c.version, 1, c.es);
    EXPECT_EQ(verifyVRAcl(r.data(), sg), E_INVAL) << c.what;
  }
  std::vector<uint8_t> big = record(1, 1, {owner, group, other});
  // Only the length word grows; the buffer keeps its 56 bytes, so the refusal has to come before
  // the entries are walked that far.
  putHost32(big.data(), MAX_STORED_ACL + 1);
  EXPECT_EQ(verifyVRAcl(big.data(), sg), E_INVAL) << "longer than the ACL file stores";
  std::vector<uint8_t> past = record(1, 1, {owner, group, other});
  // Offset 16 past the header is the third entry, which now claims 64 bytes where 8 remain.
  putHost16(past.data() + ACL_V1_HEADER + 16, 64);
  EXPECT_EQ(verifyVRAcl(past.data(), sg), E_INVAL) << "an entry running past the ACL";
}

TEST_F(AclVerify, StoredFormFoldsTheClassesAndSortsTheNamedEntries)
{
  std::vector<uint8_t> r = record(1, 1,
                                  {{3, 1, 0}, {6, 2, 30}, {5, 4, 20}, {1, 7, 0}, {5, 6, 10},
                                   {4, 5, 0}, {2, 4, 0}});
  ASSERT_EQ(verifyVRAcl(r.data(), sg), E_OK);
  // Seven entries made 80 bytes; the owner, group, other and mask entries leave the list, and 24 +
  // 3 * 8 = 48 remain.
  EXPECT_EQ(getHost32(r.data()), uint32_t(ACL_V1_HEADER + 3 * 8));
  EXPECT_EQ(getHost32(r.data() + 8), 0751u) << "owner, mask as group bits, other";
  EXPECT_EQ(r[7], 0x80 | 4) << "a mask, with the owning group's own set";
  // Words 12 and 16 count the named users (10 and 20) and the named groups (30).
  EXPECT_EQ(getHost32(r.data() + 12), 2u);
  EXPECT_EQ(getHost32(r.data() + 16), 1u);
  const int ids[] = {10, 20, 30};
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(getHost32(r.data() + ACL_V1_HEADER + 8 * i + 4), uint32_t(ids[i])) << i;
  // The administration right of a version-1 group entry needs format 700.
  std::vector<uint8_t> admin = record(1, 1, {{1, 6, 0}, {2, 0x0C, 0}, {3, 0, 0}});
  // verifyVRAcl rewrites its argument, so the second call needs the untouched bytes.
  std::vector<uint8_t> copy = admin;
  ASSERT_EQ(verifyVRAcl(admin.data(), sg), E_OK);
  EXPECT_EQ(getHost32(admin.data() + 20), 2u);
  sg->sgDesc.curFmtVersion = 699;
  EXPECT_EQ(verifyVRAcl(copy.data(), sg), E_INVAL);
}

TEST(AclBase, BaseAclOfAModeAndItsSizes)
{
  EXPECT_EQ(calcBaseAclSize(nullptr, 1), 48);
  EXPECT_EQ(calcBaseAclSize(nullptr, 2), 72);
  uint8_t stored[ACL_V1_HEADER] = {};
  // Bit 0x80 of byte 7 marks a mask, which adds one 8-byte entry: 48 becomes 56, and 72 becomes
  // 80.
  stored[7] = 0x80 | 6;
  EXPECT_EQ(calcBaseAclSize(stored, 1), 56);
  EXPECT_EQ(calcBaseAclSize(stored, 2), 80);
  uint8_t out[56];
  EXPECT_EQ(createBaseAcl(0640, nullptr, out, 47, 1, 0), E_INVAL) << "too little space";
  EXPECT_EQ(createBaseAcl(0640, nullptr, out, 48, 3, 0), E_INVAL) << "version 3";
  ASSERT_EQ(createBaseAcl(0640, nullptr, out, 48, 1, 0), E_OK);
  EXPECT_EQ(getHost32(out), 48u);
  // Owner with the administration right added, group, other.
  const uint8_t want[3][2] = {{6 | 8, 1}, {4, 2}, {0, 3}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(out[ACL_V1_HEADER + 8 * i + 2], want[i][0]) << i;
    EXPECT_EQ(out[ACL_V1_HEADER + 8 * i + 3], want[i][1]) << i;
  }
  // With a mask, the mode's group bits (7) go to the mask entry and the owning group keeps its own
  // 6.
  ASSERT_EQ(createBaseAcl(0670, stored, out, 56, 1, 0), E_OK);
  EXPECT_EQ(out[ACL_V1_HEADER + 8 + 2], 6) << "the owning group's set from the mask byte";
  EXPECT_EQ(out[ACL_V1_HEADER + 24 + 2], 0x80 | 7) << "the mask from the mode's group bits";
}

}  // namespace
