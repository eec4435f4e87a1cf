// The ACL data file over an in-memory file: record format and index,
// stores once per content, the free-space rules, damaged records, byte
// order, and that lookups read no block while they hold the info mutex.
#include "fs/names/AclDataFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "fs/names/AclAccess.h"
#include "fs/names/AclMemFile.h"
#include "stripe/StripeGroup.h"

namespace {

// A version-2 ACL of n user entries with realms, in this node's order.
std::vector<uint8_t> makeAcl(int nEntries, uint8_t salt = 0)
{
  int len = ACL_V2_HEADER + nEntries * acl_entry::RealmSize;
  std::vector<uint8_t> a((size_t)len, 0);
  uint32_t l = (uint32_t)len;
  std::memcpy(&a[acl_off::aclLength], &l, 4);
  uint16_t v = 2;
  std::memcpy(&a[acl_off::version], &v, 2);
  uint32_t mode = 0640u + salt;
  std::memcpy(&a[acl_off::mode], &mode, 4);
  std::memcpy(&a[acl_off::nUserEntries], &nEntries, 4);
  for (int i = 0; i < 16; i++)
    a[acl_off::realm + i] = (uint8_t)(0x10 + i);
  for (int e = 0; e < nEntries; e++) {
    uint8_t* p = &a[(size_t)(ACL_V2_HEADER + e * acl_entry::RealmSize)];
    uint16_t el = acl_entry::RealmSize;
    std::memcpy(p + acl_entry::len, &el, 2);
    p[acl_entry::permset] = 6;
    p[acl_entry::type] = acl_entry::RealmUser;
    uint32_t id = 1000u + (uint32_t)e;
    std::memcpy(p + acl_entry::id, &id, 4);
    for (int i = 0; i < 16; i++)
      p[acl_entry::realm + i] = (uint8_t)(i * 3 + e);
  }
  return a;
}

struct AclFileTest : ::testing::Test {
  StripeGroup sg;
  AclDataFile* acl = nullptr;

  void SetUp() override { open(4096); }
  void TearDown() override { delete acl; }
  void open(int32_t d)
  {
    delete acl;
    aclMemFile.reset(d);
    sg.sgDesc.origFmtSysFlags = StripeGroupDesc::getSysFlags();
    acl = new AclDataFile(&sg);
    ASSERT_EQ(acl->initAclFile(), E_OK);
  }
  uint32_t store(const std::vector<uint8_t>& a, Errno want = E_OK)
  {
    uint32_t index = 0;
    EXPECT_EQ(acl->storeAcl((int)a.size(), a.data(), &index), want);
    return index;
  }
  uint8_t* at(uint32_t index) { return aclMemFile.blocks[index * 16 / 4096].data() + index * 16 % 4096; }
};

TEST(AclFormat, TheHashAndTheRealmText)
{
  EXPECT_EQ(hashAcl(3, reinterpret_cast<const uint8_t*>("abc")), 0x00D10DECu);
  ext_id_t r;
  for (int i = 0; i < 16; i++)
    r.b[i] = (uint8_t)i;
  char buf[40];
  uint32_t w = 0x01020304;
  std::memcpy(r.b, &w, 4);
  EXPECT_STREQ(ext_id_as_string(&r, buf), "01020304-0504-0706-0809-0A0B0C0D0E0F");
}

TEST(AclFormat, ByteOrderRoundTripsAndBadLengthsAreRefused)
{
  std::vector<uint8_t> a = makeAcl(3);
  std::vector<uint8_t> be(a.size()), back(a.size());
  ASSERT_EQ(byteSwapAcl(a.data(), be.data(), (int)a.size()), E_OK);
  EXPECT_EQ(getBE32(be.data()), a.size());
  EXPECT_EQ(getBE16(be.data() + acl_off::version), 2);
  ASSERT_EQ(byteSwapAcl(be.data(), back.data(), (int)be.size()), E_OK);
  EXPECT_EQ(back, a);
  struct Case {
    const char* what;
    int offset;
    uint16_t value;
  } cases[] = {
      {"an entry of length 0", ACL_V2_HEADER + acl_entry::len, 0},
      {"an entry past the ACL", ACL_V2_HEADER + acl_entry::len, 500},
      {"a realm entry too short for its realm", ACL_V2_HEADER + acl_entry::len, 8},
      {"an unknown version", acl_off::version, 7},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = a;
    std::memcpy(&bad[(size_t)c.offset], &c.value, 2);
    EXPECT_EQ(byteSwapAcl(bad.data(), be.data(), (int)bad.size()), E_VALIDATE) << c.what;
  }
  std::vector<uint8_t> longer = a;
  uint32_t l = (uint32_t)a.size() + 100;
  std::memcpy(&longer[0], &l, 4);
  EXPECT_EQ(byteSwapAcl(longer.data(), be.data(), (int)longer.size()), E_VALIDATE);
}

TEST_F(AclFileTest, TheSameAclStoredTwiceHasOneRecord)
{
  std::vector<uint8_t> a = makeAcl(2);
  uint32_t first = store(a);
  EXPECT_EQ(first, 2u);   // byte 32, right after block 0's header
  int writes = aclMemFile.writes;
  std::vector<uint8_t> before = aclMemFile.blocks[0];
  EXPECT_EQ(store(a), first);
  EXPECT_EQ(aclMemFile.writes, writes);
  EXPECT_EQ(aclMemFile.blocks[0], before);
  // Another ACL goes after it.
  uint32_t second = store(makeAcl(2, 1));
  EXPECT_EQ(second, first + (uint32_t)(a.size() + 8 + 15) / 16);
  // A fresh object finds both again from the file.
  delete acl;
  acl = new AclDataFile(&sg);
  ASSERT_EQ(acl->initAclFile(), E_OK);
  EXPECT_EQ(store(a), first);
  EXPECT_EQ(acl->unitsUsed, (int32_t)(2 * ((a.size() + 23) / 16)));
}

TEST_F(AclFileTest, TheFileIsKeptOpenOnceAndReadOnce)
{
  EXPECT_EQ(aclMemFile.keptOpen, 1);
  EXPECT_EQ(aclMemFile.lockedMode, 0);   // the open released its lock
  ASSERT_EQ(acl->initAclFile(), E_OK);   // already open: nothing more
  EXPECT_EQ(aclMemFile.keptOpen, 1);
}

TEST_F(AclFileTest, TheLengthLimit)
{
  open(32768);
  std::vector<uint8_t> biggest((size_t)MAX_STORED_ACL, 7);
  uint32_t index = store(biggest);
  EXPECT_NE(index, 0u);
  AclRecord r = AclRecord::at(aclMemFile.blocks[0].data() + index * 16);
  EXPECT_EQ(aclRecordLength(r), MAX_STORED_ACL + 16);
  std::vector<uint8_t> over((size_t)MAX_STORED_ACL + 1, 7);
  store(over, E_INVAL);
  // Blocks too small for a record end the search with an error.
  open(4096);
  store(biggest, E_FBIG);
}

TEST_F(AclFileTest, ANewBlockIsOneFreeRunWithAHeaderOnEveryStep)
{
  std::vector<uint8_t> block(4096, 0xEE);
  ASSERT_EQ(acl->initFreeSpace(1, block.data(), true), E_OK);
  for (int off = 0; off < 4096; off += 16) {
    AclRecord r = AclRecord::at(block.data() + off);
    ASSERT_TRUE(r.isFree()) << off;
    EXPECT_EQ((int)r.word, 4096 - off) << off;
    EXPECT_EQ(r.dataLen, 0) << off;
  }
}

TEST_F(AclFileTest, StaleFreeHeadersAreRewrittenBeforeTheRecordIsWritten)
{
  // Block 0 holds one run of U - 32; its inner headers carry old lengths.
  uint8_t* p = aclMemFile.blocks[0].data();
  for (int off = 48; off < 4096; off += 16)
    AclRecord{AR_IS_FREE, 0, 16}.put(p + off);
  AclRecord{AR_IS_FREE, 0, 4096 - 32}.put(p + 32);
  std::vector<uint8_t> small(8, 1);   // a 16-byte record
  store(small);
  EXPECT_EQ(aclMemFile.writes, 2);    // the rebuilt free space, then the record
  AclRecord rest = AclRecord::at(p + 48);
  EXPECT_TRUE(rest.isFree());
  EXPECT_EQ((int)rest.word, 4096 - 48);
  // The next store finds current headers: only its record is written.
  store(std::vector<uint8_t>(8, 2));
  EXPECT_EQ(aclMemFile.writes, 3);
}

TEST_F(AclFileTest, DamagedOrMisplacedIndicesAre214AndHoldNothing)
{
  std::vector<uint8_t> a = makeAcl(1);
  uint32_t index = store(a);
  uint32_t freeIndex = index + (uint32_t)(a.size() + 23) / 16;
  struct Case {
    const char* what;
    uint32_t index;
  } cases[] = {{"index 0", 0}, {"a free record", freeIndex}, {"the middle of a record", index + 1}};
  for (const Case& c : cases) {
    AclAccess x;
    EXPECT_EQ(acl->retrieveAcl(c.index, &x), E_VALIDATE) << c.what;
    EXPECT_EQ(x.block.dataP, nullptr) << c.what;
  }
  at(index)[8 + 5] ^= 0x40;   // the bytes no longer match the hash
  AclAccess x;
  EXPECT_EQ(acl->retrieveAcl(index, &x), E_VALIDATE);
  // The index forgets the damaged record and the ACL is stored again.
  uint32_t again = store(a);
  EXPECT_NE(again, index);
  EXPECT_EQ(acl->retrieveAcl(again, &x), E_OK);
  EXPECT_EQ(x.length, (int)a.size());
  acl->releaseAcl(&x);
}

TEST_F(AclFileTest, LookupsReadRecordsWithoutTheInfoMutex)
{
  std::vector<uint8_t> a = makeAcl(1);
  store(a);
  // Records that collide in one bucket, read while this thread holds no
  // info mutex: a reader that held it would wait on other threads' block
  // locks while they wait on it.
  uint32_t h = hashAcl((int)a.size(), a.data());
  acl->infoMutex.acquire();
  for (int i = 0; i < 3; i++)
    acl->hashInsert(h, 5000 + (uint32_t)i);   // stale: beyond the file
  acl->infoMutex.release();
  bool unref = true;
  EXPECT_EQ(acl->findAcl(h, (int)a.size(), a.data(), &unref), 2u);
  EXPECT_FALSE(unref);
  EXPECT_FALSE(acl->infoMutex.isLocked());
  // The stale entries were dropped on the way.
  int n = 0;
  for (AclDataFile::Entry* e = acl->buckets[h & (acl->nHash - 1)]; e != nullptr; e = e->nextP)
    n++;
  EXPECT_EQ(n, 1);
}

TEST_F(AclFileTest, ABigEndianFileSystemStoresTheOtherOrder)
{
  sg.sgDesc.origFmtSysFlags = 0x01000100;
  std::vector<uint8_t> a = makeAcl(2);
  uint32_t index = store(a);
  EXPECT_EQ(getBE32(at(index) + 8), a.size());
  AclAccess x;
  ASSERT_EQ(acl->retrieveAcl(index, &x), E_OK);
  EXPECT_TRUE(x.needsSwap);
  AclView v(x.aclP, x.length, x.needsSwap);
  EXPECT_EQ(v.check(), E_OK);
  EXPECT_EQ(v.nUser(), 2);
  acl->releaseAcl(&x);
}

TEST_F(AclFileTest, ACollectionIsAskedForOnceTheFileFillsUp)
{
  // The last collection left 10 units; U / 8 units are two 4096-byte blocks.
  putBE32(aclMemFile.blocks[0].data() + 8, 10);
  delete acl;
  acl = new AclDataFile(&sg);
  ASSERT_EQ(acl->initAclFile(), E_OK);
  int stored = 0;
  while (aclMemFile.gcRequests == 0 && stored < 200)
    store(makeAcl(0, (uint8_t)stored++));   // 48 bytes: 4 units each
  EXPECT_EQ(aclMemFile.gcRequests, 1);
  EXPECT_GE(acl->unitsUsed, 512);
  EXPECT_LT(acl->unitsUsed - 4, 512);   // not one store earlier
}

}  // namespace
