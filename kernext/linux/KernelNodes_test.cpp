// The module's node cache, attribute records and access checks, run on host
// threads acting as kernel threads with the layer's OS inodes.  The ACL's
// block is a descriptor of the test's own, cached in a buffer table that the
// module's block lock finds it in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "fs/names/AclDataFile.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenFile.h"
#include "kernext/KernelAccess.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelNode.h"
#include "kernext/ModulePhase.h"
#include "kernext/linux/HashRequestStandIn.h"
#include "kernext/linux/KernelLookupTestEnv.h"
#include "kernext/MountRecord.h"
#include "lockmgr/ObjRegistry.h"
#include "platform/host/Host.h"
#include "stripe/StripeGroup.h"
#include "tasking/SharedSeg.h"

// Drives the module's calls from gtest and compares their results with values worked out by hand.
// KernelModule puts a zeroed stripe group and a mount on the module's mount list, and both share
// local id 7. NodeCache builds on it to create, find, invalidate and release nodes, and empties
// the mount at the end of each test. KernelAccess builds on it to swap in a shared segment whose
// buffer table holds one ACL block. The tests write ACL records into that block and check both the
// decision and that nothing stays locked. Much of the state is global, so fixtures save and
// restore pointers and compare counters with a starting value.
extern int hashRequestsSent;

namespace {

// The ACL data file's one block, cached in the buffer table as the daemon leaves it.
constexpr int ACL_BLOCK = 4096;
alignas(64) uint8_t aclBlock[ACL_BLOCK];
// Raw aligned storage: no constructor runs at program start, and makeAclBuffer builds the objects
// in it anew for each access test.
alignas(BufferDesc) char bdMem[sizeof(BufferDesc)];
alignas(Buffer) char bufMem[sizeof(Buffer)];
BufferDesc* aclBd = nullptr;
alignas(OpenFile) char aclFileMem[sizeof(OpenFile)];

// Links the pieces a reader of the block goes through: descriptor, its lock object, the open file
// with its block size, and the Buffer whose address is aclBlock. The descriptor is marked valid,
// with data for all 4096 bytes, under an xw token.
void makeAclBuffer()
{
  std::memset(bdMem, 0, sizeof bdMem);
  std::memset(bufMem, 0, sizeof bufMem);
  auto* bd = reinterpret_cast<BufferDesc*>(bdMem);
  // The constructors run after the memset above; a wipe after them would clear what they wrote.
  // CacheObj is built in place as the base part of the descriptor.
  new (static_cast<CacheObj*>(bd)) CacheObj(47);
  new (&bd->lk) LkObj(bd, otData);
  bd->lk.status = LkObj::valid;
  bd->lk.eff_token_mode = LkObj::xw;
  bd->holdCount = 1;   // the cache's own, so that releases never reach the daemon
  bd->dataValid = 1;
  bd->validBufferLength = bd->initializedDataLength = ACL_BLOCK;
  std::memset(aclFileMem, 0, sizeof aclFileMem);
  bd->ofP = reinterpret_cast<OpenFile*>(aclFileMem);
  bd->ofP->metadata.dataBytesPerFileBlock = ACL_BLOCK;
  auto* b = reinterpret_cast<Buffer*>(bufMem);
  b->iob.dataLen = ACL_BLOCK;
  b->iob.dataAddr = reinterpret_cast<char*>(aclBlock);
  bd->dataBufP = b;
  aclBd = bd;
}

}  // namespace

namespace {

struct Cred {
  // The words behind the credential give room for group numbers that run past the end of c.
  ext_cred_t c;
  uint32_t more[7];
};
Cred cred(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups = {})
{
  Cred r{};
  r.c.uid = uid;
  r.c.gid = gid;
  r.c.nGroups = (uint16_t)groups.size();
  // There is no range check on the number of groups, so a caller must stay within the room Cred
  // has. The tests here pass one group at most.
  for (size_t i = 0; i < groups.size(); i++)
    r.c.groups[i] = groups[i];
  return r;
}

struct KernelModule : testing::Test {
  static void SetUpTestSuite() { startModuleOnce(); }
  void SetUp() override
  {
    ASSERT_EQ(kxThreadInitOrTerm(2), 0);
    ASSERT_EQ(kxThreadInitOrTerm(0), 0);
    // The stripe group and file system are zeroed storage, not constructed objects, so a field
    // that is not set below reads as zero.
    std::memset(sgMem, 0, sizeof sgMem);
    std::memset(fsMem, 0, sizeof fsMem);
    sg = reinterpret_cast<StripeGroup*>(sgMem);
    sg->localId = 7;
    // A full block is 32 * 8192 = 262144 bytes, the block size that the snapshot directory test
    // expects back.
    sg->sgDesc.subblockSize = 8192;
    sg->sgDesc.subblocksPerFullBlock = 32;
    sg->sgDesc.origFmtSysFlags = 1;   // written on this node's byte order
    sg->fsP = reinterpret_cast<FileSystem*>(fsMem);
    sg->fsP->dataBytesPerAclBlock = ACL_BLOCK;
    mount = zeltVfsData_t{};
    mount.osVfsP = &osVfs;
    // Must equal sg->localId: nodes are looked up through the stripe group but created and
    // invalidated through the mount.
    mount.localId = 7;
    mount.sgPtr = sg;
    // The mount goes in at the head of the list, and TearDown takes it out by making its successor
    // the head. That holds as long as a test leaves this mount at the head.
    mount.next = karv_mount_list;
    karv_mount_list = &mount;
  }
  void TearDown() override { karv_mount_list = mount.next; }

  alignas(StripeGroup) char sgMem[sizeof(StripeGroup)];
  alignas(FileSystem) char fsMem[sizeof(FileSystem)];
  StripeGroup* sg = nullptr;
  zeltVfsData_t mount{};
  int osVfs = 0;
};

// ---- inode numbers and attribute records ------------------------------------

TEST(KernelAttr, ExternalInodeNumbersKeepSnapshotsAndTheSnapshotDirectoryApart)
{
  // The root's number keeps the low 16 bits of the snapshot id: 65537 is 0x10001, so its low half
  // 1 gives 0xFFFF0001. With SNAPID_SNAPLINK the inode number plays no part, so 3 and 9 give the
  // same result.
  struct Case {
    int inode, snap;
    uint32_t ino;
  } cases[] = {
      {5, 0, 5},               // active file system: the number itself
      {3, 0, 3},
      {7, 5, 7},               // a snapshot's file: the live file's number
      {3, 5, 0xFFFF0005},      // a snapshot's root: ones above, the id below
      {3, 65537, 0xFFFF0001},
      {3, SNAPID_SNAPLINK, 0xFFFF0000},
      {9, SNAPID_SNAPLINK, 0xFFFF0000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(makeExternalInodeNum(c.inode, c.snap), c.ino) << c.inode << "/" << c.snap;
  // A root whose snapshot id is a multiple of 65536 would show the snapshot
  // directory's number.
  for (int s : {65536, 131072})
    EXPECT_NE(makeExternalInodeNum(3, s), SNAPLINK_EXT_INO) << s;
}

// Makes an inode whose owner, group, link count, times and generation are fixed, so that tests can
// expect them by value. The times all differ, which shows up a mix-up between them.
InodeHeader header(uint32_t mode, int64_t size, int64_t fullBlocks, int lastSubblocks,
                   int dataReplicas, int metaReplicas)
{
  InodeHeader h{};
  h.mode = mode;
  h.fileSize = size;
  h.nFullBlocks = fullBlocks;
  h.lastBlockSubblocks = (uint8_t)lastSubblocks;
  // The array begins at byte 32 of the inode, so the field's inode offset less 32 is its index.
  h.bytes32to39[inode_off::currentDataReplicas - 32] = (uint8_t)dataReplicas;
  h.bytes32to39[inode_off::currentMetadataReplicas - 32] = (uint8_t)metaReplicas;
  h.nlink = 2;
  h.uid = 10;
  h.gid = 20;
  h.atime = {100, 1};
  h.mtime = {200, 2};
  h.ctime = {300, 3};
  h.generation = GenNum::of(0x10005);
  return h;
}

TEST(KernelAttr, SizeAndBlocksFollowTheFragmentAndReplicaRules)
{
  alignas(SharedSeg) static char segMem[sizeof(SharedSeg)];
  std::memset(segMem, 0, sizeof segMem);
  SharedSeg* saved = SharedSegmentBase;
  // The replica setting is read from the shared segment, so a zeroed one stands in for the test.
  // The checks that follow are all EXPECT, so a failure still reaches the line that puts the old
  // pointer back.
  SharedSegmentBase = reinterpret_cast<SharedSeg*>(segMem);
  const int perBlock = 32, subblock = 1024;
  // Blocks are counted in units of 512 bytes, hence the factor 2 on KB. The full block count
  // already includes the replicas, while the fragment is multiplied by them: 2 * 32 + 3 * 2 = 70
  // KB, or 140 units, and 70 when replicas are ignored. The directory has 32 + 2 * 2 = 36 KB;
  // halved for its two metadata replicas, rounding up, that is 18 KB or 18432 bytes, whatever its
  // header's file size says.
  struct Case {
    const char* what;
    InodeHeader h;
    int ignoreReplicas;
    int64_t size;
    int32_t blocks;
  } cases[] = {
      // 2 full blocks and a 3-subblock fragment, 2 replicas: (64 + 6) KB.
      {"file with a fragment", header(0100644, 70000, 2, 3, 2, 1), 0, 70000, (64 + 6) * 2},
      // A last block that is full counts no fragment.
      {"full last block", header(0100644, 65536, 2, 32, 2, 1), 0, 65536, 64 * 2},
      {"replicas ignored", header(0100644, 70000, 2, 3, 2, 1), 1, 70000, (64 + 6) * 2 / 2},
      // A directory's size is its space over its metadata replicas.
      {"directory", header(040755, 4096, 1, 2, 2, 2), 0, (32 + 4 + 1) / 2 * subblock,
       (32 + 4) * 2},
      {"device", header(020644, 123, 0, 0, 1, 1), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SharedSegmentBase->ignorereplicaspaceonstat = c.ignoreReplicas;
    uint8_t ptrs[16] = {};
    cxiVattr_t va;
    // The last two geometry values are the inode number and the snapshot id, from which the
    // external inode number is made.
    statFromHeader(c.h, ptrs, StatGeometry{perBlock, perBlock * subblock, subblock, 12, 0}, &va);
    EXPECT_EQ(va.va_size, c.size) << c.what;
    EXPECT_EQ(va.va_blocks, c.blocks) << c.what;
  }
  SharedSegmentBase = saved;
}

TEST(KernelAttr, RecordCarriesTheInodesFieldsAndADevicesNumberInTheOsForm)
{
  InodeHeader h = header(060600, 0, 0, 0, 1, 1);
  // Any ACL index other than zero would do: the record reports that an ACL exists (va_aclInd 1),
  // not the index itself.
  h.extendedAcl = 9;
  uint8_t ptrs[16] = {};
  // A device inode keeps its number where a file has its disk pointers, big-endian with the major
  // in the upper half. The record packs it as major * 256 + minor: 8 * 256 + 17 = 2065.
  putBE32(ptrs, (8u << 16) | 17u);   // major 8, minor 17
  cxiVattr_t va;
  statFromHeader(h, ptrs, StatGeometry{32, 262144, 8192, 3, 5}, &va);
  EXPECT_EQ(va.va_type, 3);   // block device
  EXPECT_EQ(va.va_mode, 060600u);
  EXPECT_EQ(va.va_uid, 10u);
  EXPECT_EQ(va.va_gid, 20u);
  // Inode 3 in snapshot 5, as given in the geometry, is a snapshot's root and so takes the 0xFFFF
  // form.
  EXPECT_EQ(va.va_serialno, 0xFFFF0005u);
  EXPECT_EQ(va.va_nlink, 2);
  EXPECT_EQ(va.va_blocksize, 262144);
  // The times with their nanoseconds.
  EXPECT_EQ(va.va_atime[0], 100u);
  EXPECT_EQ(va.va_atime[1], 1u);
  EXPECT_EQ(va.va_mtime[0], 200u);
  EXPECT_EQ(va.va_mtime[1], 2u);
  EXPECT_EQ(va.va_ctime[0], 300u);
  EXPECT_EQ(va.va_ctime[1], 3u);
  EXPECT_EQ(va.va_rdev[0], (8u << 8) | 17u);
  EXPECT_EQ(va.va_aclInd, 1);
  EXPECT_EQ(va.va_gen, 0x10005u);
}

TEST_F(KernelModule, SnapshotDirectoryHasItsFixedAttributes)
{
  // The link count follows the number of snapshots: 3 of them and the usual 2 of a directory make
  // the 5 expected below.
  sg->sgDesc.nSGSnapItems = 3;
  sg->creationTime.seconds = 4242;
  cxiVattr_t va;
  snapLinkGetattr(sg, FileUID{3, GenNum::of(SNAPLINK_GEN), SNAPID_SNAPLINK}, &va);
  EXPECT_EQ(va.va_type, cxiVDIR);
  EXPECT_EQ(va.va_mode, 040555u);
  EXPECT_EQ(va.va_serialno, 0xFFFF0000u);
  EXPECT_EQ(va.va_nlink, 5);
  EXPECT_EQ(va.va_size, 8192);
  EXPECT_EQ(va.va_blocksize, 32 * 8192);
  EXPECT_EQ(va.va_blocks, 1);
  EXPECT_EQ(va.va_mtime[0], 4242u);
  EXPECT_EQ(va.va_aclInd, 2);
  EXPECT_EQ(va.va_gen, 1u);
}

// ---- the node cache ----------------------------------------------------------

cxiVattr_t attrs(uint32_t mode, uint32_t gen)
{
  cxiVattr_t va{};
  va.va_mode = mode;
  va.va_gen = gen;
  va.va_nlink = 1;
  return va;
}

struct NodeCache : KernelModule {
  void SetUp() override
  {
    KernelModule::SetUp();
    // The hash table belongs to the whole program and is sized once, so the first test to come
    // here makes it and later ones reuse it.
    if (HashTabSize == 0) {
      ASSERT_EQ(kxInitializeNodeHashTab(0), E_OK);
    }
  }
  void TearDown() override
  {
    // Every node of the test's mount goes, whatever the test left.
    zeltNode_t::invalidateAllOSNode(mount.localId, INV_DESTROY, -1, nullptr);
    // Runs after the nodes were marked destroyed and while the mount is still on the list. The
    // count of zero then proves that no test left a reference behind, and the base TearDown
    // unlists the mount last.
    zeltNode_t::unCache(nullptr, &mount);
    EXPECT_EQ(cxiCountOSNodes(&osVfs), 0);
    KernelModule::TearDown();
  }
  // Creates or finds the node through findOrCreateLinux. Without osP the reference is given back
  // at once, and the returned pointer stays good because a released node remains cached until it
  // is destroyed. With osP the caller owns the reference and must release it.
  zeltNode_t* make(int inode, int snap, uint32_t mode = 0100644, uint32_t gen = 0x10001,
                   void** osP = nullptr)
  {
    cxiVattr_t va = attrs(mode, gen);
    void* os = nullptr;
    zeltNode_t* n = nullptr;
    // The snapshot-link directory has no cached file behind it, so its node is made without one.
    OpenFile* of = snap == SNAPID_SNAPLINK ? nullptr : file();
    EXPECT_EQ(zeltNode_t::findOrCreateLinux(nullptr, &mount, FileUID{inode, GenNum::of(gen), snap},
                                            of, &va, &os, &n),
              E_OK);
    if (of != nullptr) {
      // file() clears the storage on each call, so a flag found here was set by this very call.
      EXPECT_NE(of->cacheObjFlags & cofVfsReference, 0);
    }
    if (osP != nullptr)
      *osP = os;
    else
      cxiPutOSNode(os);
    return n;
  }
  // The cached file object; findOrCreateLinux marks only its flag byte.
  OpenFile* file()
  {
    std::memset(ofMem, 0, sizeof ofMem);
    return reinterpret_cast<OpenFile*>(ofMem);
  }
  alignas(OpenFile) char ofMem[sizeof(OpenFile)];
  cxiOSNodeInfo info(zeltNode_t* n)
  {
    cxiOSNodeInfo i{};
    cxiGetOSNodeInfo(n->osNodeP, &i);
    return i;
  }
};

TEST_F(NodeCache, TableIsSizedOnceAndAtLeastToItsMinimum)
{
  EXPECT_GE(HashTabSize, NODE_HASH_MIN);
  // A second call asking for another size succeeds but changes nothing, as nodes already hang in
  // buckets computed from the first size.
  int size = HashTabSize;
  EXPECT_EQ(kxInitializeNodeHashTab(100000), E_OK);
  EXPECT_EQ(HashTabSize, size);
}

TEST_F(NodeCache, SnapshotsAreTwoNodesAndGenerationsOne)
{
  zeltNode_t* live = make(12, 0);
  zeltNode_t* snap = make(12, 4);
  EXPECT_NE(live, snap);
  EXPECT_EQ(nodeHashBucket(7, 12), nodeHashBucket(7, 12));
  // The generation is not part of a node's identity: the lookup matches inode and snapshot, and
  // the node found takes over the new generation.
  EXPECT_EQ(make(12, 0, 0100644, 0x20001), live);   // a new generation: the same node
  EXPECT_EQ(live->fileId.gen.value(), 0x20001u);    // refreshed from the attributes

  void* os;
  zeltNode_t* found;
  ASSERT_EQ(zeltNode_t::findButDontCreate(sg, FileUID{12, GenNum(), 4}, &os, &found), E_OK);
  EXPECT_EQ(found, snap);
  // The one reference is the one findButDontCreate took; make had already given its own back.
  EXPECT_EQ(info(found).refs, 1);
  cxiPutOSNode(os);
  // A miss also clears the caller's node pointer, so a stale value from an earlier find cannot be
  // taken for a result.
  EXPECT_EQ(zeltNode_t::findButDontCreate(sg, FileUID{12, GenNum(), 9}, &os, &found), E_NOENT);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(info(live).extIno, 12u);
  EXPECT_EQ(info(snap).extIno, 12u);
  EXPECT_EQ(snap->lookupDetails.parentInode, -1);
}

TEST_F(NodeCache, ReleasedNodeStaysCachedUntilDestroyed)
{
  // The counters run on through the whole program, so the test compares differences and not
  // absolute values.
  uint64_t freed = zeltNodeStats[nsFreed], cachedReleases = zeltNodeStats[nsCachedReleases];
  zeltNode_t* n = make(20, 0);
  EXPECT_EQ(zeltNodeStats[nsCachedReleases], cachedReleases + 1);
  EXPECT_EQ(cxiCountOSNodes(&osVfs), 1);
  void* os;
  zeltNode_t* found;
  ASSERT_EQ(zeltNode_t::findButDontCreate(sg, FileUID{20, GenNum(), 0}, &os, &found), E_OK);
  EXPECT_EQ(found, n);
  // Destroyed while referenced: the last release frees it.
  EXPECT_EQ(zeltNode_t::invalidateOSNode(n, os, INV_DESTROY), E_OK);
  // Must be read before the release below, which frees the node that n points to.
  EXPECT_NE(n->nodeBits & NB_DESTROYED, 0u);
  cxiPutOSNode(os);
  EXPECT_EQ(zeltNodeStats[nsFreed], freed + 1);
  EXPECT_EQ(cxiCountOSNodes(&osVfs), 0);
  EXPECT_EQ(zeltNode_t::findButDontCreate(sg, FileUID{20, GenNum(), 0}, &os, &found), E_NOENT);
}

// A daemon call holds a node while the mount's uncache passes it; its
// release comes while the mount ends, or after the module forgot the mount.
// Either way the node goes, so that the next mount of the file system (the
// same local id) does not meet it at its first lookup.
TEST_F(NodeCache, NodeHeldAcrossItsMountsUncacheGoesAtItsRelease)
{
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "released while the mount ends" : "released after the mount");
    make(70, 0);
    void* os;
    zeltNode_t* held;
    ASSERT_EQ(zeltNode_t::findButDontCreate(sg, FileUID{70, GenNum(), 0}, &os, &held), E_OK);
    // The mount is flagged as ending before unCache runs, as the held node's release has to see
    // that its mount is going away.
    mount.vfsFlags |= VFS_UNMOUNTING;
    zeltNode_t::unCache(nullptr, &mount);
    // unCache passed over the node because of the reference in os, so it is still counted.
    EXPECT_EQ(cxiCountOSNodes(&osVfs), 1);
    if (!listed)
      karv_mount_list = mount.next;
    cxiPutOSNode(os);
    EXPECT_EQ(cxiCountOSNodes(&osVfs), 0);
    EXPECT_EQ(zeltNode_t::findButDontCreate(sg, FileUID{70, GenNum(), 0}, &os, &held), E_NOENT);
    // Puts the mount back for the second round and for TearDown, which expects it at the head of
    // the list. In the first round it never left, and the assignment changes nothing.
    karv_mount_list = &mount;
    mount.vfsFlags &= ~VFS_UNMOUNTING;
  }
}

TEST_F(NodeCache, InvalidationsApplyTheirBits)
{
  zeltNode_t* file = make(30, 0);
  zeltNode_t* link = make(3, SNAPID_SNAPLINK, 040555, 1);
  for (zeltNode_t* n : {file, link})
    n->nodeValidity = 3;
  EXPECT_EQ(zeltNode_t::invalidateOSNodeByUID(sg, FileUID{30, GenNum(), 0}, INV_VALID0), E_OK);
  EXPECT_EQ(file->nodeValidity, 2u);
  // Losing validity bit 0 also drops the permissions the OS inode had cached.
  EXPECT_EQ(info(file).permCached, 0);
  // The snapshot-link directory keeps its validity bit 0 and permissions.
  EXPECT_EQ(zeltNode_t::invalidateOSNodeByUID(sg, FileUID{3, GenNum(), SNAPID_SNAPLINK},
                                              INV_VALID0 | INV_VALID1),
            E_OK);
  // Both bits were named, yet bit 0 survives on this directory: 3 becomes 1, and the cached
  // permissions stay.
  EXPECT_EQ(link->nodeValidity, 1u);
  EXPECT_EQ(info(link).permCached, 1);
  // No node: nothing to do.
  EXPECT_EQ(zeltNode_t::invalidateOSNodeByUID(sg, FileUID{31, GenNum(), 0}, INV_DESTROY), E_OK);
}

TEST_F(NodeCache, VolatileInvalidationOfTheRootTouchesOnlyTheRoot)
{
  zeltNode_t* root = make(ROOT_INODE, 0, 040755);
  zeltNode_t* dir = make(40, 0, 040755);
  zeltNode_t* file = make(41, 0);
  for (zeltNode_t* n : {root, dir, file})
    n->nodeValidity = 3;
  EXPECT_EQ(zeltNode_t::invalidateVolatileOSNodes(mount.localId, INV_ROOT_DIR), E_OK);
  EXPECT_EQ(root->nodeValidity, 1u);
  EXPECT_EQ(dir->nodeValidity, 3u);
  EXPECT_EQ(file->nodeValidity, 3u);
  // Marks one of the two plain nodes, so that the second call has one node to hit and one to leave
  // alone.
  dir->volatileFlags = VOLATILE_DIR;
  EXPECT_EQ(zeltNode_t::invalidateVolatileOSNodes(mount.localId, 0x200000), E_OK);
  EXPECT_EQ(dir->nodeValidity, 1u);
  EXPECT_EQ(file->nodeValidity, 3u);
}

TEST_F(NodeCache, LimitedInvalidationStopsAfterItsLimitAndSaysWhere)
{
  // Two nodes in different buckets, a limit of one: the scan stops after the
  // first bucket that gave one.
  zeltNode_t* a = make(50, 0);
  zeltNode_t* b = make(51, 0);
  // The expectations need inode 50's bucket to come before inode 51's, since the scan runs upward
  // from bucket 0.
  a->nodeValidity = b->nodeValidity = 3;
  int start = 0;
  EXPECT_EQ(zeltNode_t::invalidateAllOSNode(mount.localId, INV_VALID1, 1, &start), E_OK);
  // start is both input and output: it names the first bucket to scan and comes back as the one to
  // go on from, here just after the bucket that used up the limit.
  EXPECT_EQ(start, nodeHashBucket(7, 50) + 1);
  EXPECT_EQ(a->nodeValidity, 1u);
  EXPECT_EQ(b->nodeValidity, 3u);
  // A limit of -1 means none, so the scan goes on from start to the end of the table and returns
  // the table size.
  EXPECT_EQ(zeltNode_t::invalidateAllOSNode(mount.localId, INV_VALID1, -1, &start), E_OK);
  EXPECT_EQ(start, HashTabSize);
  EXPECT_EQ(b->nodeValidity, 1u);
  // The visited mark lives only as long as a scan in parts; once the end is reached neither node
  // keeps it.
  EXPECT_EQ(a->nodeBits & NB_VISITED, 0u);
  EXPECT_EQ(b->nodeBits & NB_VISITED, 0u);
}

TEST_F(NodeCache, MmapLockWaitsForItsBitsAndGivesUpOnAbort)
{
  zeltNode_t* n = make(60, 0);
  // The first argument names the bits to wait for and the second the bits to set. Waiting for 0
  // returns at once with bit 1 held.
  ASSERT_EQ(n->mmapLock(0, 1, nullptr), E_OK);
  unsigned abortWord = 1;
  // Bit 1 is held, so the call would wait, but the abort word is already set. It returns 1 and
  // leaves the bits as they were.
  EXPECT_EQ(n->mmapLock(1, 2, &abortWord), 1);
  EXPECT_EQ(n->mmapBits, 1);
  std::thread t([&] {
    // A thread has to be made known to the layer before it calls into the module; SetUp did this
    // for the test's own thread alone.
    ASSERT_EQ(kxThreadInitOrTerm(0), 0);
    EXPECT_EQ(n->mmapLock(1, 2, nullptr), E_OK);
  });
  // The unlock may come before or after the thread starts to wait. Either way the thread ends up
  // with bit 2 set and bit 1 clear.
  n->mmapUnlock(1);
  t.join();
  EXPECT_EQ(n->mmapBits, 2);
  n->mmapUnlock(2);
}

// ---- access checks --------------------------------------------------------------

TEST(KernelAccessNoAcl, DecisionsFollowTheModeClasses)
{
  // The file belongs to user 10 and group 20 in each case. One class decides, with no falling
  // through to the next: mode 0007 refuses a member of group 20 although others have all rights.
  // On a directory the 0x30 rights come with write permission, so 0700 gives them to the owner and
  // 0500 does not.
  struct Case {
    const char* what;
    unsigned mode;
    Cred c;
    unsigned want;
    Errno rc;
  } cases[] = {
      {"owner reads", 0100400, cred(10, 99), PERM_READ, E_OK},
      {"owner writes a read-only file", 0100400, cred(10, 99), PERM_WRITE, E_ACCES},
      {"owner has control", 0100000, cred(10, 99), PERM_X8, E_OK},
      {"owner of a 0700 directory gets the directory rights", 040700, cred(10, 99), 0x30, E_OK},
      {"owner of a 0500 directory does not", 040500, cred(10, 99), 0x30, E_ACCES},
      {"root is never refused", 0100000, cred(0, 0), PERM_READ | PERM_WRITE, E_OK},
      {"nothing asked is granted", 0100000, cred(11, 99), 0, E_OK},
      {"group member reads", 0100040, cred(11, 99, {20}), PERM_READ, E_OK},
      {"group member refused though others may", 0100007, cred(11, 20), PERM_READ, E_ACCES},
      {"group never has control on a file", 0100070, cred(11, 20), PERM_X8, E_ACCES},
      {"group writes a directory with its rights", 040070, cred(11, 20), 0x32, E_OK},
      {"others search", 040001, cred(11, 99), PERM_EXEC, E_OK},
      {"others refused", 040770, cred(11, 99), PERM_EXEC, E_ACCES},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IaccessNoAcl(c.mode, 10, 20, c.want, &c.c.c), c.rc) << c.what;
}

// An ACL image in this node's byte order.
struct AclImage {
  std::vector<uint8_t> b;
  // Starts with a zeroed header of the version's size. One byte holds both the mask-present bit
  // and the mask's permissions, and the flag word is kept in this node's byte order.
  AclImage(int version, bool mask, unsigned maskGroupPerms, uint32_t flags)
  {
    int hdr = version == 1 ? ACL_V1_HEADER : ACL_V2_HEADER;
    b.assign(hdr, 0);
    uint16_t v = (uint16_t)version;
    std::memcpy(&b[acl_off::version], &v, 2);
    b[acl_off::flag1] = (uint8_t)((mask ? ACL_MASK_PRESENT : 0) | maskGroupPerms);
    std::memcpy(&b[acl_off::flags], &flags, 4);
  }
  // Appends an 8-byte entry and raises the matching count in the header, so that counts and
  // entries agree. A type other than User is counted as a group. Returning the image lets entries
  // be chained.
  AclImage& entry(int type, uint32_t id, unsigned perms)
  {
    uint8_t e[8] = {};
    uint16_t len = 8;
    std::memcpy(e, &len, 2);
    e[acl_entry::permset] = (uint8_t)perms;
    e[acl_entry::type] = (uint8_t)type;
    std::memcpy(e + acl_entry::id, &id, 4);
    b.insert(b.end(), e, e + 8);
    int off = type == acl_entry::User ? acl_off::nUserEntries : acl_off::nGroupEntries;
    uint32_t n;
    std::memcpy(&n, &b[off], 4);
    n++;
    std::memcpy(&b[off], &n, 4);
    return *this;
  }
  // A version-2 user entry of a realm of its own (the long form).
  AclImage& realmUser(uint32_t id, unsigned perms, uint8_t realmByte)
  {
    uint8_t e[acl_entry::RealmSize] = {};
    uint16_t len = acl_entry::RealmSize;
    std::memcpy(e, &len, 2);
    e[acl_entry::permset] = (uint8_t)perms;
    e[acl_entry::type] = acl_entry::RealmUser;
    std::memcpy(e + acl_entry::id, &id, 4);
    e[acl_entry::realm] = realmByte;
    b.insert(b.end(), e, e + sizeof e);
    // The long entry has a type of its own but is counted with the ordinary user entries.
    uint32_t n;
    std::memcpy(&n, &b[acl_off::nUserEntries], 4);
    n++;
    std::memcpy(&b[acl_off::nUserEntries], &n, 4);
    return *this;
  }
  // Overwrites a header count without adding entries, to make an image whose counts do not match
  // its length.
  AclImage& count(int off, uint32_t n)
  {
    std::memcpy(&b[off], &n, 4);
    return *this;
  }
  // Comes last in the chain, as the length it writes is known once all entries are in. The result
  // is a copy of the image.
  std::vector<uint8_t> done()
  {
    uint32_t len = (uint32_t)b.size();
    std::memcpy(&b[acl_off::aclLength], &len, 4);
    return b;
  }
};

// Stores the ACL as record index (its bytes at 16 * index) of the block.
void storeAcl(unsigned index, const std::vector<uint8_t>& acl, bool badHash = false)
{
  uint8_t* r = aclBlock + 16 * index;
  // The record header is big-endian while the ACL behind it is in this node's order. It holds a
  // zero flag field, the length and the hash; the hash covers the ACL's bytes alone.
  putBE16(r, 0);
  putBE16(r + 2, (uint16_t)acl.size());
  putBE32(r + 4, hashAcl((int)acl.size(), acl.data()) + (badHash ? 1 : 0));
  // A record that runs past the block keeps only what the block holds.
  size_t room = ACL_BLOCK - (16 * index + ACL_RECORD_HEADER);
  std::memcpy(r + ACL_RECORD_HEADER, acl.data(), std::min(acl.size(), room));
}

struct KernelAccess : KernelModule {
  void SetUp() override
  {
    KernelModule::SetUp();
    BufferDesc* probe = reinterpret_cast<BufferDesc*>(bdMem);   // other tests clear the registry
    // The registry is told how far the lock object lies inside a BufferDesc. The distance is
    // measured on raw storage, so no finished object is needed.
    initObjTab(ocData, otData, (int)((char*)&probe->lk - bdMem), 0);
    std::memset(aclBlock, 0, sizeof aclBlock);
    makeAclBuffer();
    std::memset(segMem, 0, sizeof segMem);
    savedSeg = SharedSegmentBase;
    SharedSegmentBase = reinterpret_cast<SharedSeg*>(segMem);
    SharedSegmentBase->SharedHashTables[ocData] = bufs.init(ocData);
    // The key is made of the mount's local id, the ACL file's inode number and block 0. It must
    // match what the block lock looks up, otherwise a check would have to ask for the block, and
    // TearDown would see the request.
    lookupenv::enterCached(SharedSegmentBase->SharedHashTables[ocData], aclBd,
                           ObjKey{{(uint32_t)mount.localId & 0xFFFF, ACL_FILE_INODE, 0, 0}},
                           ocData, sg);
    // Set once more after the descriptor entered the table, so that expectNothingHeld can compare
    // with exactly 1.
    aclBd->holdCount = 1;
    savedPool = PagePoolP;
    PagePoolP = reinterpret_cast<PageAllocator*>(&poolStandIn);   // the buffer is on no queue
    kop.sgP = sg;
    requestsBefore = hashRequestsSent;
    attachedBefore = cxiAttachedIOBuffers();   // other tests of the program may leave some
  }
  void TearDown() override
  {
    EXPECT_EQ(hashRequestsSent, requestsBefore);   // the cached block serves every check
    // The segment lies inside the fixture, which is destroyed after the test; a global left
    // pointing at it would dangle for the next test.
    SharedSegmentBase = savedSeg;
    PagePoolP = savedPool;
    KernelModule::TearDown();
  }
  // Nothing of the ACL's block stays locked, held or attached.
  void expectNothingHeld()
  {
    // Called after each check, granted or refused, since every way out must drop the lock, the
    // hold and the attached buffer. The hold count returns to the cache's own 1, not to 0.
    EXPECT_EQ(aclBd->lk.lock_state, 0u);
    EXPECT_EQ(aclBd->holdCount, 1);
    EXPECT_EQ(cxiAttachedIOBuffers(), attachedBefore);
  }
  lookupenv::Table bufs;
  alignas(SharedSeg) char segMem[sizeof(SharedSeg)];
  SharedSeg* savedSeg = nullptr;
  KernelOperation kop{};
  int requestsBefore = 0;
  int attachedBefore = 0;
  int poolStandIn = 0;
  PageAllocator* savedPool = nullptr;
};

TEST_F(KernelAccess, AclDecisions)
{
  const unsigned R = PERM_READ, W = PERM_WRITE, X = PERM_EXEC;
  // The mask narrows a named user but not the owner: an entry of R and W under a mask of R allows
  // reading and refuses writing. The first group that matches settles the matter, even if others
  // could read. On a directory a version 1 write permission brings the 0x30 rights, so 0x33 is
  // granted; version 2 refuses 0x32.
  struct Case {
    const char* what;
    std::vector<uint8_t> acl;
    unsigned mode;
    Cred c;
    unsigned want;
    Errno rc;
  } cases[] = {
      {"named user granted", AclImage(1, false, 0, 0).entry(acl_entry::User, 30, R).done(),
       0100600, cred(30, 99), R, E_OK},
      {"named user refused by the mask",
       AclImage(1, true, R, 0).entry(acl_entry::User, 30, R | W).done(), 0100640, cred(30, 99),
       W, E_ACCES},
      {"mask lets the named user read",
       AclImage(1, true, R, 0).entry(acl_entry::User, 30, R | W).done(), 0100640, cred(30, 99),
       R, E_OK},
      {"owner ignores the mask", AclImage(1, true, 0, 0).done(), 0100600, cred(10, 99), W, E_OK},
      {"named group granted", AclImage(1, false, 0, 0).entry(acl_entry::Group, 50, R).done(),
       0100600, cred(31, 99, {50}), R, E_OK},
      {"a matching group that refuses ends the search",
       AclImage(1, false, 0, 0).entry(acl_entry::Group, 50, 0).done(), 0100604,
       cred(31, 99, {50}), R, E_ACCES},
      {"others when no group matched", AclImage(1, false, 0, 0).done(), 0100604, cred(31, 99),
       R, E_OK},
      {"others get control from the flag word", AclImage(1, false, 0, 4).done(), 0100000,
       cred(31, 99), PERM_X8, E_OK},
      {"owning group gets control from the flag word", AclImage(1, false, 0, 2).done(),
       0100000, cred(31, 20), PERM_X8, E_OK},
      {"named user's write on a directory brings the directory rights",
       AclImage(1, false, 0, 0).entry(acl_entry::User, 30, R | W | X).done(), 040700,
       cred(30, 99), 0x33, E_OK},
      {"version 2: write on a directory brings nothing more",
       AclImage(2, false, 0, 0).entry(acl_entry::User, 30, R | W | X).done(), 040700,
       cred(30, 99), 0x32, E_ACCES},
      {"root without reading", AclImage(1, false, 0, 0).done(), 0100000, cred(0, 0), R, E_OK},
      {"a user of another realm is not the local user of that number",
       AclImage(2, false, 0, 0).realmUser(30, R, 1).done(), 0100600, cred(30, 99), R, E_ACCES},
      {"a user of this cluster's realm is",
       AclImage(2, false, 0, 0).realmUser(30, R, 0).done(), 0100600, cred(30, 99), R, E_OK},
  };
  unsigned index = 1;
  for (Case& c : cases) {
    storeAcl(index, c.acl);
    EXPECT_EQ(IaccessAcl(&kop, &mount, c.mode, 10, 20, index, 0, 12, c.want, 0, &c.c.c), c.rc)
        << c.what;
    expectNothingHeld();
    // Moving on by 16 records leaves each ACL 256 bytes. The 14 cases start at byte 16 and the
    // last at 16 * 209 = 3344, so all of them fit in the block.
    index += 16;
  }
}

TEST_F(KernelAccess, DamagedRecordsAreRefusedAndLeaveNothingLocked)
{
  Cred c = cred(31, 99);
  std::vector<uint8_t> good = AclImage(1, false, 0, 0).entry(acl_entry::User, 30, PERM_READ).done();
  storeAcl(1, good, /*badHash*/ true);
  // The mode would let others read, so the refusal comes from the hash and not from the
  // permissions.
  EXPECT_EQ(IaccessAcl(&kop, &mount, 0100644, 10, 20, 1, 0, 12, PERM_READ, 0, &c.c), E_VALIDATE);
  expectNothingHeld();

  KernelAclAccess acc;
  // A free record, and one that would run past its block.
  aclBlock[16 * 2] = 0x80;
  EXPECT_EQ(RetrieveAcl(&kop, &mount, 2, &acc), E_VALIDATE);
  expectNothingHeld();
  storeAcl(ACL_BLOCK / 16 - 2, good);
  EXPECT_EQ(RetrieveAcl(&kop, &mount, ACL_BLOCK / 16 - 2, &acc), E_VALIDATE);
  expectNothingHeld();

  // Counts beyond the record's length are not walked: 22, not a read past it.
  storeAcl(3, AclImage(1, false, 0, 0).count(acl_off::nUserEntries, 1000000).done());
  // The false count was in place before storeAcl computed the hash, so the hash matches and the
  // error comes from walking the entries.
  EXPECT_EQ(IaccessAcl(&kop, &mount, 0100644, 10, 20, 3, 0, 12, PERM_READ, 0, &c.c), E_INVAL);
  expectNothingHeld();
  // A request of nothing with flag 1 still reads and checks the ACL.
  EXPECT_EQ(IaccessAcl(&kop, &mount, 0100644, 10, 20, 3, 0, 12, 0, 1, &c.c), E_INVAL);
  // With flag 0 a request for nothing is granted before the ACL is looked at, so the same damaged
  // record does no harm here.
  EXPECT_EQ(IaccessAcl(&kop, &mount, 0100644, 10, 20, 3, 0, 12, 0, 0, &c.c), E_OK);
  expectNothingHeld();
}

TEST_F(KernelAccess, RetrievedAclStaysLockedUntilReleased)
{
  std::vector<uint8_t> acl = AclImage(1, false, 0, 0).entry(acl_entry::User, 30, 4).done();
  storeAcl(5, acl);
  // Written after storeAcl, which zeroes this byte. The hash does not cover the record header, so
  // the record still passes its check.
  aclBlock[16 * 5] = 0x40;   // the record's reported flag
  KernelAclAccess acc;
  ASSERT_EQ(RetrieveAcl(&kop, &mount, 5, &acc), E_OK);
  EXPECT_EQ(acc.aclLen, (int)acl.size());
  EXPECT_EQ(std::memcmp(acc.aclP, acl.data(), acl.size()), 0);
  // No swapping is needed because the stripe group's format flag says the data was written in this
  // node's byte order.
  EXPECT_EQ(acc.aclSwap, 0);
  EXPECT_EQ(acc.aclFlag, 1);
  // On success RetrieveAcl returns with the block still locked and attached, and the caller must
  // end this with ReleaseAcl.
  EXPECT_NE(aclBd->lk.lock_state, 0u);
  EXPECT_EQ(cxiAttachedIOBuffers(), attachedBefore + 1);
  ReleaseAcl(&acc);
  expectNothingHeld();
  ReleaseAcl(&acc);   // nothing held: nothing done
  expectNothingHeld();
}

}  // namespace
