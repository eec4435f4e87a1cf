// The metadata-file service on one node: the payload converters against
// fixtures written in the other byte order, the refusal of payloads whose
// lengths or counts do not fit, the encoders' unused bytes, and the
// handlers driven as a peer's messages (answers captured from the RPC
// layer's transport).
#include "fs/ll/LLOpenFile.h"
#include "fs/cache/FileSystem.h"
#include "fs/ll/LLTestFs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/vrcomm/VrcTestPeers.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/ll/LLTestEnv.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DumpCaptureTestSupport.h"
#include "tm/TmFsMgrView.h"

using namespace llmsg;

namespace {

const NodeChar bigNode = {700, 32, 1, 1};

// A payload written field by field in host order and in the other order.
struct Fixture {
  std::vector<uint8_t> host, other;
  explicit Fixture(size_t n) : host(n, 0), other(n, 0) {}
  void w32(int off, uint32_t v)
  {
    st32(host.data(), off, (int32_t)v);
    putBE32(other.data() + off, v);
  }
  void w64(int off, uint64_t v)
  {
    st64(host.data(), off, (int64_t)v);
    putBE32(other.data() + off, (uint32_t)(v >> 32));
    putBE32(other.data() + off + 4, (uint32_t)v);
  }
  void w16(int off, uint16_t v)
  {
    st16(host.data(), off, v);
    putBE16(other.data() + off, v);
  }
  void bytes(int off, std::initializer_list<uint8_t> b)
  {
    int i = 0;
    for (uint8_t x : b) {
      host[off + i] = other[off + i] = x;
      i++;
    }
  }
};

void header(Fixture& f)
{
  f.bytes(0, {1, 2, 3, 4, 5, 6, 7, 8});
  f.w32(hdrSnapId, 3);
  f.w64(hdrInodeNum, 0x100000000ll);
}

template <class Cnv>
Errno convert(std::vector<uint8_t>& p, const NodeChar* nc, int skip = 0)
{
  Cnv c{{nc, (uint32_t)(p.size() - skip), p.data() + skip}};
  return c.cnvmsg();
}

// Each format: its host-order bytes equal the other order's after
// conversion; the id bytes and addresses stay as they are.
TEST(LLMsgFormat, TheOtherByteOrderConvertsToTheSameValues)
{
  struct Case {
    const char* name;
    Fixture f;
    Errno (*cnv)(std::vector<uint8_t>&, const NodeChar*);
  };
  std::vector<Case> cases;
  {
    Fixture f(ibFixedLen + 2 * auLen);
    header(f);
    f.w64(ibNFullBlocks, 77);
    f.w32(ibIndirectionLevel, 2);
    f.w32(ibIndLevel, 1);
    f.w64(ibIndIndex, 5);
    f.w32(ibNUpdates, 2);
    for (int i = 0; i < 2; i++) {
      int e = ibFixedLen + i * auLen;
      f.w32(e + auIndex, 10 + i);
      f.bytes(e + auBroken, {0, 1});
      f.bytes(e + auAddr0, {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x10, 0});
    }
    cases.push_back({"index update", f, [](std::vector<uint8_t>& p, const NodeChar* nc) {
                       Errno e = convert<rpc_llMsgMetadataUpdate>(p, nc);
                       return e ? e : convert<rpc_llMsgIndBlockUpdate>(p, nc, hdrLen);
                     }});
  }
  {
    Fixture f(isLen);
    header(f);
    f.bytes(isFlags, {3});
    f.w16(isMetaReplicas, 2);
    f.w16(isDataReplicas, 1);
    cases.push_back({"inode stat", f, [](std::vector<uint8_t>& p, const NodeChar* nc) {
                       Errno e = convert<rpc_llMsgMetadataUpdate>(p, nc);
                       return e ? e : convert<rpc_llMsgInodeStatUpdate>(p, nc, hdrLen);
                     }});
  }
  {
    Fixture f(fuInode + 8 + auLen);
    header(f);
    f.w64(fuIndIndex, 4);
    f.w32(fuNUpdates, 1);
    f.w32(fuInodeSize, 8);
    f.bytes(fuInode, {9, 8, 7, 6, 5, 4, 3, 2});
    f.w32(fuInode + 8 + auIndex, 6);
    cases.push_back({"failure", f, [](std::vector<uint8_t>& p, const NodeChar* nc) {
                       Errno e = convert<rpc_llMsgMetadataUpdate>(p, nc);
                       return e ? e : convert<rpc_llMsgFailureUpdate>(p, nc, hdrLen);
                     }});
  }
  {
    Fixture f(ciLen);
    header(f);
    f.w64(ciInodeNum, 123456789012ll);
    cases.push_back({"copy inode block", f, [](std::vector<uint8_t>& p, const NodeChar* nc) {
                       Errno e = convert<rpc_llMsgMetadataUpdate>(p, nc);
                       return e ? e : convert<rpc_llMsgCopyInodeBlock>(p, nc, hdrLen);
                     }});
  }
  for (int32_t setSize : {-1, 3}) {
    Fixture f(lkRecords + 4 * (setSize < 0 ? 2 : setSize));
    f.bytes(lkUid, {1, 2, 3, 4, 5, 6, 7, 8});
    f.w64(lkINum, 2);
    f.w32(lkSnapId, 0);
    f.w32(lkNode, 4);
    f.w32(lkOp, 0);
    f.w32(lkSetSize, (uint32_t)setSize);
    f.w32(lkMigrate, 1);
    f.w32(lkOutOfBand, 0);
    for (int i = 0; i < (setSize < 0 ? 2 : setSize); i++)
      f.w32(lkRecords + 4 * i, 100 + (uint32_t)i);
    cases.push_back({setSize < 0 ? "range lock" : "set lock", f,
                     [](std::vector<uint8_t>& p, const NodeChar* nc) {
                       return convert<rpc_llMsgLockRangeOrSet>(p, nc);
                     }});
  }
  {
    Fixture f(qlLen);
    f.bytes(qlUid, {1, 2, 3, 4, 5, 6, 7, 8});
    f.w64(qlINum, 1);
    f.w32(qlSnapId, 9);
    cases.push_back({"query", f, [](std::vector<uint8_t>& p, const NodeChar* nc) {
                       return convert<rpc_llMsgQueryLlLock>(p, nc);
                     }});
  }
  {
    Fixture f(qrLen + 8);
    f.w32(qrRangeNode, 0xFFFFFFFF);
    f.w32(qrSetNode, 2);
    f.w32(qrSetSize, 2);
    f.w32(qrFrom, 0);
    f.w32(qrTo, 0);
    f.w32(qrLen, 40);
    f.w32(qrLen + 4, 41);
    cases.push_back({"query reply", f, [](std::vector<uint8_t>& p, const NodeChar* nc) {
                       return convert<rpc_llReplyQueryLlLock>(p, nc);
                     }});
  }
  for (Case& c : cases) {
    std::vector<uint8_t> same = c.f.host;
    EXPECT_EQ(c.cnv(same, &myNodeChar), E_OK) << c.name;
    EXPECT_EQ(same, c.f.host) << c.name << ": same order, no conversion";
    std::vector<uint8_t> swapped = c.f.other;
    EXPECT_EQ(c.cnv(swapped, &bigNode), E_OK) << c.name;
    EXPECT_EQ(swapped, c.f.host) << c.name;
  }
}

TEST(LLMsgFormat, BooleansOfALockMessageBecomeZeroOrOne)
{
  std::vector<uint8_t> p(lkRecords + 8, 0);
  st32(p.data(), lkSetSize, -1);
  st32(p.data(), lkMigrate, 7);
  st32(p.data(), lkOutOfBand, -4);
  ASSERT_EQ(convert<rpc_llMsgLockRangeOrSet>(p, &myNodeChar), E_OK);
  EXPECT_EQ(ld32(p.data(), lkMigrate), 1);
  EXPECT_EQ(ld32(p.data(), lkOutOfBand), 1);
}

// Payloads that a peer could send: each is refused with 22, none is read
// past its end (the counts are signed and multiplied by their sizes).
TEST(LLMsgFormat, CountsThatDoNotFitThePayloadAreRefused)
{
  struct Case {
    const char* name;
    size_t len;
    std::vector<std::pair<int, int32_t>> words;
    Errno (*cnv)(std::vector<uint8_t>&);
    Errno expect;
  };
  auto ib = [](std::vector<uint8_t>& p) { return convert<rpc_llMsgIndBlockUpdate>(p, &myNodeChar, hdrLen); };
  auto fu = [](std::vector<uint8_t>& p) { return convert<rpc_llMsgFailureUpdate>(p, &myNodeChar, hdrLen); };
  auto lk = [](std::vector<uint8_t>& p) { return convert<rpc_llMsgLockRangeOrSet>(p, &myNodeChar); };
  auto qr = [](std::vector<uint8_t>& p) { return convert<rpc_llReplyQueryLlLock>(p, &myNodeChar); };
  auto hd = [](std::vector<uint8_t>& p) { return convert<rpc_llMsgMetadataUpdate>(p, &myNodeChar); };
  auto ql = [](std::vector<uint8_t>& p) { return convert<rpc_llMsgQueryLlLock>(p, &myNodeChar); };
  const std::vector<Case> cases = {
      {"short header", hdrLen - 1, {}, hd, E_INVAL},
      {"short query", qlLen - 1, {}, ql, E_INVAL},
      {"short update body", ibFixedLen - 1, {}, ib, E_INVAL},
      {"negative update count", ibFixedLen, {{ibNUpdates, -1}}, ib, E_INVAL},
      {"one entry short", ibFixedLen + auLen, {{ibNUpdates, 2}}, ib, E_INVAL},
      {"count times size overflows", ibFixedLen + auLen, {{ibNUpdates, 0x08000001}}, ib, E_INVAL},
      {"entries fit", ibFixedLen + 2 * auLen, {{ibNUpdates, 2}}, ib, E_OK},
      {"negative inode size", fuInode, {{fuInodeSize, -8}}, fu, E_INVAL},
      {"inode past the end", fuInode + 4, {{fuInodeSize, 8}}, fu, E_INVAL},
      {"entries past the inode", fuInode + 8 + auLen - 1, {{fuInodeSize, 8}, {fuNUpdates, 1}}, fu, E_INVAL},
      {"failure fits", fuInode + 8 + auLen, {{fuInodeSize, 8}, {fuNUpdates, 1}}, fu, E_OK},
      {"short lock", lkRecords - 1, {}, lk, E_INVAL},
      {"range with one record", lkRecords + 4, {{lkSetSize, -5}}, lk, E_INVAL},
      {"range carries two whatever its size", lkRecords + 8, {{lkSetSize, -5}}, lk, E_OK},
      {"set past the payload", lkRecords + 8, {{lkSetSize, 3}}, lk, E_INVAL},
      {"set size times 4 overflows", lkRecords + 4, {{lkSetSize, 0x40000001}}, lk, E_INVAL},
      {"set unlock with none", lkRecords, {{lkSetSize, 3}, {lkOp, lkOpUnlock}}, lk, E_OK},
      {"set lock with none", lkRecords, {{lkSetSize, 3}, {lkOp, lkOpLock}}, lk, E_INVAL},
      {"negative reply set", qrLen, {{qrSetSize, -1}}, qr, E_INVAL},
      {"reply set past the end", qrLen + 4, {{qrSetSize, 2}}, qr, E_INVAL},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p(c.len, 0);
    for (auto [off, v] : c.words)
      st32(p.data(), off, v);
    EXPECT_EQ(c.cnv(p), c.expect) << c.name;
  }
}

TEST(LLMsgFormat, SendersZeroTheUnusedBytes)
{
  std::vector<uint8_t> h(hdrLen, 0xAA);
  DiskUID uid{{1, 2}};
  putHeader(h.data(), uid, 4, 2);
  EXPECT_EQ(ld32(h.data(), hdrSnapId + 4), 0);
  std::vector<uint8_t> e(auLen, 0xAA);
  LLAddrUpdate u{3, {}};
  u.da.append(DiskAddr48(2, 500));
  putAddrUpdate(e.data(), u);
  EXPECT_EQ(e[6], 0);
  EXPECT_EQ(e[7], 0);
  EXPECT_EQ(std::vector<uint8_t>(e.begin() + auAddr1, e.end()), std::vector<uint8_t>(12, 0));
  LLAddrUpdate back{};
  ASSERT_EQ(getAddrUpdate(e.data(), &back), E_OK);
  EXPECT_EQ(back.index, 3);
  EXPECT_TRUE(back.da == u.da);
  e[auCount] = 3;   // more copies than an address holds
  EXPECT_EQ(getAddrUpdate(e.data(), &back), E_INVAL);
}

// ---- the handlers on one node

// Waits up to four seconds for cond.
template <typename F>
bool eventually(F cond)
{
  for (int i = 0; i < 4000 && !cond(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

std::vector<std::pair<VrcMsgHeader, std::string>> sent;

Errno capture(int32_t, const struct iovec* iov, int n, uint32_t, uint32_t)
{
  sent.push_back({VrcMsgHeader::decode((const uint8_t*)iov[0].iov_base, false), vrcTestPayload(iov, n)});
  return E_OK;
}

class LLService : public LLTestEnv {
 protected:
  // This node is a third one, so that answers leave through the transport.
  static constexpr int32_t mgr = 0, other = 1, self = 2;
  VrcTransportFn oldTransport = vrcTransport;
  int32_t oldNode = myNodeAddr;
  LLOpenFile* fileP = nullptr;

  void SetUp() override
  {
    ASSERT_TRUE(setUpLL());
    static bool tables = vrcTablesForTests() && LLOpenFile::Init() == E_OK;
    ASSERT_TRUE(tables);
    vrcTransport = capture;
    sent.clear();
    myNodeAddr = self;
    llTestFs.mgrNode = mgr;
    sg()->uid = DiskUID{{7, 9}};
    llTestFs.attach(sg());
    sg()->useCount = 1;
    // The table's own locks only: its trigger points would outlive this
    // test's segment.
    StripeGroupCfg::SGTableMutex.init(mtxStripeGroupTable);
    StripeGroupCfg::SGTableCond.init(&StripeGroupCfg::SGTableMutex, cvStripeGroupTable);
    StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = sg();
    Errno e;
    fileP = new LLOpenFile(sg(), nullptr, &e);
    ASSERT_EQ(e, E_OK);
    fileP->inodeNum = 0;
    fileP->recordsPerBlock = 3;
    fileP->recordSectors = 2;
    fileP->dataBlocksPerIndirectBlock = 10;
    llTestFs.fsP->inodeFileP = fileP;
  }
  void TearDown() override
  {
    llTestFs.fsP->inodeFileP = nullptr;
    delete fileP;
    StripeGroupCfg::stripeGroupP[--StripeGroupCfg::nStripeGroups] = nullptr;
    llTestFs.detach(sg());
    tmSgSetMountDests(sg(), nullptr, -1);
    vrcTransport = oldTransport;
    myNodeAddr = oldNode;
    llTestFs.mgrNode = -1;
    tearDownLL();
  }
  // The answer the handler sent: its type and payload.
  std::pair<int, std::string> deliver(int32_t from, int type, const std::vector<uint8_t>& p)
  {
    sent.clear();
    vrcTestDeliver(LL_SERVICE, from, type, 11, std::string(p.begin(), p.end()));
    if (sent.empty())
      return {-1, ""};
    return {sent.back().first.msg_type, sent.back().second};
  }
  std::vector<uint8_t> lockMsg(int op, int32_t setSize, std::vector<LLRecNum_t> recs, bool migrate = false)
  {
    std::vector<uint8_t> p(lkRecords + 4 * recs.size(), 0);
    std::memcpy(p.data() + lkUid, &sg()->uid, 8);
    st32(p.data(), lkNode, mgr);
    st32(p.data(), lkOp, op);
    st32(p.data(), lkSetSize, setSize);
    st32(p.data(), lkMigrate, migrate);
    for (size_t i = 0; i < recs.size(); i++)
      st32(p.data(), lkRecords + 4 * (int)i, (int32_t)recs[i]);
    return p;
  }
  // An inode file of n blocks, one record each (block b filled with b), open
  // as this node's inode file in place of the fixture's bare one.
  LLOpenFile* openInodeFile(int n)
  {
    Errno e;
    auto* made = new LLOpenFile(sg(), nullptr, &e);
    EXPECT_EQ(made->create(0, 0, allocMap(), 1, 1, 1, 1, -1), E_OK);
    for (int i = 0; i < n; i++) {
      Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
      std::memset(b->getDataAddr(), i, 512);
      Inode(b->getDataAddr()).setChecksum(NoChecksum);
      RepDiskAddr da;
      EXPECT_EQ(made->append(b, &da), E_OK);
      if (i == 0)
        made->llInode0DA = sg()->sgDesc.inode0Addr = da;
      delete b;
    }
    EXPECT_EQ(made->sync(), E_OK);
    delete made;
    delete fileP;
    fileP = new LLOpenFile(sg(), nullptr, &e);
    EXPECT_EQ(fileP->open(0, 0, 512, *RepDiskAddr::nullRepDA), E_OK);
    llTestFs.fsP->inodeFileP = fileP;
    return fileP;
  }
  Errno cache(int r, LLCachedRecAddr* a)
  {
    Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
    Errno e = fileP->readRecord(r, b, 0, 512, nullptr, nullptr, a);
    delete b;
    return e;
  }
  RepDiskAddr blockAddr(long long b)
  {
    RepDiskAddr a;
    EXPECT_EQ(fileP->getBlockAddr(b, &a, gbaWait), E_OK);
    return a;
  }
  void lockRange(LLRecNum_t from, LLRecNum_t to)
  {
    LLRecNum_t range[2] = {from, to};
    fileP->rangeLockMutex.acquire();
    EXPECT_EQ(fileP->LocalLock(mgr, -1, range, false), E_OK);
    fileP->rangeLockMutex.release();
  }
  static RepDiskAddr at(int disk, uint32_t sector)
  {
    RepDiskAddr a;
    a.append(DiskAddr48(disk, sector));
    return a;
  }
};

// Three records a block of two sectors each: record 7 of block 2 lies two
// sectors into it; a record of a block without an entry keeps its address.
TEST_F(LLService, UpdatedBlocksMoveTheirRecordsCachedAddresses)
{
  LLCachedRecAddr r7, r4;
  r7.recordNum = 7;
  r4.recordNum = 4;
  r7.recDA = r4.recDA = at(1, 50);
  ASSERT_EQ(r7.attach(fileP), E_OK);
  ASSERT_EQ(r4.attach(fileP), E_OK);
  LLAddrUpdate u[2] = {{2, at(2, 800)}, {3, at(2, 900)}};
  fileP->rangeLockMutex.acquire();
  fileP->updateCachedRecAddrs(0, 2, u);   // no range lock held: nothing moves
  EXPECT_TRUE(r7.recDA == at(1, 50));
  LLRecNum_t range[2] = {0, 30};
  ASSERT_EQ(fileP->LocalLock(mgr, -1, range, false), E_OK);
  fileP->updateCachedRecAddrs(0, 2, u);
  fileP->rangeLockMutex.release();
  EXPECT_TRUE(r7.recDA == at(2, 802));
  EXPECT_TRUE(r4.recDA == at(1, 50));
  EXPECT_EQ(fileP->lastMigrateUpdateTick, fileP->asyncUpdateTick + 1);
}

// A snapshot's inode file: a record cached while its block was a hole (no
// address, no length) takes the record's length with the block's address,
// which the log records of its inode name; a block taken away again leaves
// it without either.
TEST_F(LLService, ASnapshotsHoleGivenABlockGivesItsRecordsTheirLength)
{
  fileP->snapId = 1;
  LLCachedRecAddr r7, r8;
  r7.recordNum = 7;
  r8.recordNum = 8;
  ASSERT_EQ(r7.attach(fileP), E_OK);
  ASSERT_EQ(r8.attach(fileP), E_OK);
  r8.nSec = 1;   // cached with a shorter length: kept
  r8.recDA = at(1, 40);
  LLAddrUpdate u[1] = {{2, at(2, 800)}};
  fileP->rangeLockMutex.acquire();
  fileP->updateCachedRecAddrs(0, 1, u);
  fileP->rangeLockMutex.release();
  EXPECT_TRUE(r7.recDA == at(2, 802));
  EXPECT_EQ(r7.nSec, fileP->recordSectors);
  EXPECT_TRUE(r8.recDA == at(2, 804));
  EXPECT_EQ(r8.nSec, 1);
  LLAddrUpdate gone[1] = {{2, *RepDiskAddr::nullRepDA}};
  fileP->rangeLockMutex.acquire();
  fileP->updateCachedRecAddrs(0, 1, gone);
  fileP->rangeLockMutex.release();
  EXPECT_TRUE(r7.recDA.isNULL());
  EXPECT_EQ(r7.nSec, 0);
  fileP->snapId = 0;
}

TEST_F(LLService, LockMessagesFromTheManagerOnlyChangeTheLockState)
{
  auto [type, body] = deliver(other, llMsgLockRangeOrSet, lockMsg(lkOpLock, -1, {5, 9}));
  EXPECT_EQ(type, VRC_HANDLER_ERROR);
  EXPECT_EQ(getOrdered32((const uint8_t*)body.data(), false), (uint32_t)E_MIGRATE_RACED);
  EXPECT_EQ(fileP->lockRangeNode, LL_NODE_NONE);

  EXPECT_EQ(deliver(mgr, llMsgLockRangeOrSet, lockMsg(lkOpLock, -1, {5, 9})).first, VRC_REPLY);
  EXPECT_EQ(deliver(mgr, llMsgLockRangeOrSet, lockMsg(lkOpLock, -1, {5, 9})).first, VRC_REPLY);
  EXPECT_EQ(fileP->lockRangeNode, (uint32_t)mgr);
  EXPECT_EQ(fileP->lockFrom, 5u);
  EXPECT_EQ(fileP->lockTo, 9u);
  // A different range while one is held does not fit: refused, kept.
  auto refused = deliver(mgr, llMsgLockRangeOrSet, lockMsg(lkOpLock, -1, {6, 9}));
  EXPECT_EQ(refused.first, VRC_HANDLER_ERROR);
  EXPECT_EQ(fileP->lockFrom, 5u);
  EXPECT_EQ(deliver(mgr, llMsgLockRangeOrSet, lockMsg(lkOpUnlock, -1, {5, 9})).first, VRC_REPLY);
  EXPECT_EQ(fileP->lockRangeNode, LL_NODE_NONE);

  // A migrating range over records 10..25, 8 records a block: blocks 1-3.
  fileP->recordsPerBlock = 8;
  EXPECT_EQ(deliver(mgr, llMsgLockRangeOrSet, lockMsg(lkOpLock, -1, {10, 25}, true)).first, VRC_REPLY);
  EXPECT_EQ(fileP->migratingBlockBgn, 1);
  EXPECT_EQ(fileP->migratingBlockEnd, 4);
  EXPECT_EQ(deliver(mgr, llMsgLockRangeOrSet, lockMsg(lkOpLock, -1, {10, 25}, true)).first, VRC_REPLY);
  EXPECT_EQ(deliver(mgr, llMsgLockRangeOrSet, lockMsg(lkOpUnlock, -1, {10, 25})).first, VRC_REPLY);
  EXPECT_EQ(fileP->migratingBlockEnd, 0);

  // A set lock in the other byte order installs the same set.
  std::vector<uint8_t> big(lkRecords + 8, 0);
  std::memcpy(big.data(), &sg()->uid, 8);
  putBE32(big.data() + lkSetSize, 2);
  putBE32(big.data() + lkRecords, 40);
  putBE32(big.data() + lkRecords + 4, 41);
  sent.clear();
  VrcMsgHeader h;
  h.service = LL_SERVICE;
  h.version = 1;
  h.sourceNode = mgr;
  h.msg_type = llMsgLockRangeOrSet;
  MsgDataBuf buf;
  vrcTestFill(&h, &buf, big.data(), (uint32_t)big.size());
  vrcHandleMsg(h, buf, vrcTestInc(mgr), &bigNode);
  ASSERT_EQ(fileP->lockSetSize, 2);
  EXPECT_EQ(fileP->lockSetP[0], 40u);
  EXPECT_EQ(fileP->lockSetP[1], 41u);
  EXPECT_EQ(fileP->ClearSetLock(vrcTestInc(other)), E_NOT_CC_MGR);
  EXPECT_EQ(fileP->ClearSetLock(vrcTestInc(mgr)), E_OK);
  EXPECT_EQ(fileP->lockSetNode, LL_NODE_NONE);
}

TEST_F(LLService, AMessageForAFileNotOpenIsAnsweredAndCounted)
{
  llTestFs.fsP->inodeFileP = nullptr;
  EXPECT_EQ(deliver(mgr, llMsgLockRangeOrSet, lockMsg(lkOpLock, 2, {3, 4})).first, VRC_REPLY);
  EXPECT_EQ(sg()->llLockMask, 1);
  // The query answers no lock held.
  std::vector<uint8_t> q(qlLen, 0);
  std::memcpy(q.data(), &sg()->uid, 8);
  auto [type, body] = deliver(other, llMsgQueryLlLock, q);
  ASSERT_EQ(type, VRC_REPLY);
  ASSERT_EQ(body.size(), (size_t)qrLen);
  auto* b = (const uint8_t*)body.data();
  EXPECT_EQ((uint32_t)ld32(b, qrRangeNode), LL_NODE_NONE);
  EXPECT_EQ((uint32_t)ld32(b, qrSetNode), LL_NODE_NONE);
  EXPECT_EQ(ld32(b, qrSetSize), 0);
  // An indirect-block update changes nothing and succeeds.
  std::vector<uint8_t> u(ibFixedLen, 0);
  putHeader(u.data(), sg()->uid, 0, 0);
  EXPECT_EQ(deliver(mgr, llMsgIndBlockUpdate, u).first, VRC_REPLY);
}

TEST_F(LLService, TheQueryReportsTheHeldSet)
{
  LLRecNum_t set[3] = {9, 2, 5};
  fileP->rangeLockMutex.acquire();
  ASSERT_EQ(fileP->LocalLock(mgr, 3, set, false), E_OK);
  fileP->rangeLockMutex.release();
  std::vector<uint8_t> q(qlLen, 0);
  std::memcpy(q.data(), &sg()->uid, 8);
  auto [type, body] = deliver(other, llMsgQueryLlLock, q);
  ASSERT_EQ(type, VRC_REPLY);
  ASSERT_EQ(body.size(), (size_t)qrLen + 12);
  auto* b = (const uint8_t*)body.data();
  EXPECT_EQ(ld32(b, qrSetNode), mgr);
  EXPECT_EQ(ld32(b, qrSetSize), 3);
  EXPECT_EQ(ld32(b, qrLen + 8), 5);
}

// Updates with more entries than a receiver holds, or for a file the
// message may not name, are refused; the daemon goes on.
TEST_F(LLService, MalformedUpdatesAreAnsweredWithErrors)
{
  std::vector<uint8_t> u(ibFixedLen + 17 * auLen, 0);
  putHeader(u.data(), sg()->uid, 0, 0);
  st32(u.data(), ibIndirectionLevel, 1);
  st32(u.data(), ibIndLevel, 1);
  st32(u.data(), ibNUpdates, 17);
  EXPECT_EQ(deliver(mgr, llMsgIndBlockUpdate, u).first, VRC_HANDLER_ERROR);
  putHeader(u.data(), sg()->uid, 0, 7);   // not a file of these messages
  st32(u.data(), ibNUpdates, 1);
  EXPECT_EQ(deliver(mgr, llMsgIndBlockUpdate, u).first, VRC_HANDLER_ERROR);
  std::vector<uint8_t> f(fuInode + 8, 0);
  putHeader(f.data(), sg()->uid, 0, 0);
  st32(f.data(), fuInodeSize, 8);   // not the file system's inode size
  EXPECT_EQ(deliver(mgr, llMsgFailureUpdate, f).first, VRC_HANDLER_ERROR);
  std::vector<uint8_t> l = lockMsg(lkOpLock, 2, {1, 2}, true);   // a migrating set
  EXPECT_EQ(deliver(mgr, llMsgLockRangeOrSet, l).first, VRC_HANDLER_ERROR);
}

// With no other node mounting the file system, the manager's locks change
// only its own state and send nothing.
TEST_F(LLService, TheManagerAloneLocksWithoutMessages)
{
  myNodeAddr = mgr;
  tmSgSetMountDests(sg(), &mgr, 1);
  LLRecNum_t range[2] = {3, 6};
  ASSERT_EQ(fileP->LockSet(-1, range, false), E_OK);
  EXPECT_EQ(fileP->lockRangeNode, (uint32_t)mgr);
  EXPECT_EQ(sg()->llLockMask, 1);
  EXPECT_EQ(sg()->llLockSync.llLockStatus, LLLockSync::llLocked);
  ASSERT_EQ(fileP->UnlockSet(-1, range, false), E_OK);
  EXPECT_EQ(fileP->lockRangeNode, LL_NODE_NONE);
  EXPECT_EQ(sg()->llLockMask, 0);
  EXPECT_EQ(sg()->llLockSync.llLockStatus, LLLockSync::llNone);
  EXPECT_TRUE(sent.empty());
}

// A failure update with no entries replaces the inode and releases a held
// range lock.
TEST_F(LLService, AFailureUpdateReleasesTheRangeLock)
{
  LLRecNum_t range[2] = {0, 9};
  fileP->rangeLockMutex.acquire();
  ASSERT_EQ(fileP->LocalLock(mgr, -1, range, false), E_OK);
  fileP->rangeLockMutex.release();
  LLMsgFailureUpdate m{0, 0, sg()->sgDesc.inodeSize};
  std::vector<uint8_t> image(512, 0);
  Inode ino(image.data());
  ino.setIndirectionLevel(1);
  ino.setReplicas(1, 1);
  ino.setNFullBlocks(42);
  fileP->maxDataReplicas = fileP->maxMetaReplicas = 1;
  fileP->failureUpdate(vrcTestInc(other), &m, image.data(), nullptr);   // not the manager
  EXPECT_EQ(fileP->lockRangeNode, (uint32_t)mgr);
  fileP->failureUpdate(vrcTestInc(mgr), &m, image.data(), nullptr);
  EXPECT_EQ(fileP->lockRangeNode, LL_NODE_NONE);
  EXPECT_EQ(fileP->inode().nFullBlocks(), 42);
}

// A pointer update from the manager changes the cached block pointer and
// the record's cached address; from another node, or when the tree changed
// shape (the inode is read again), it changes neither.
TEST_F(LLService, PointerUpdatesFollowOnlyTheManagersTree)
{
  openInodeFile(6);
  LLCachedRecAddr r2;
  ASSERT_EQ(cache(2, &r2), E_OK);
  const RepDiskAddr old = blockAddr(2);
  ASSERT_TRUE(r2.recDA == old);
  lockRange(2, 3);
  auto update = [&](int32_t from, int level) {
    std::vector<uint8_t> p(ibFixedLen + auLen, 0);
    putHeader(p.data(), sg()->uid, 0, 0);
    st64(p.data(), ibNFullBlocks, fileP->inode().nFullBlocks());
    st32(p.data(), ibIndirectionLevel, level);
    st32(p.data(), ibIndLevel, 1);
    st32(p.data(), ibNUpdates, 1);
    putAddrUpdate(p.data() + ibFixedLen, LLAddrUpdate{2, at(3, 7000)});
    return deliver(from, llMsgIndBlockUpdate, p).first;
  };
  const int level = fileP->inode().indirectionLevel();
  struct Case {
    const char* name;
    int32_t from;
    int level;
    bool moves;
  } cases[] = {
      {"not the manager", other, level, false},
      {"tree changed shape", mgr, level + 1, false},
      {"the manager", mgr, level, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update(c.from, c.level), VRC_REPLY) << c.name;
    const RepDiskAddr want = c.moves ? at(3, 7000) : old;
    EXPECT_TRUE(blockAddr(2) == want) << c.name;
    EXPECT_TRUE(r2.recDA == want) << c.name;
  }
  r2.setToNULL();
}

// A change of a higher-level pointer moves the cached child block's
// address; the child's own pointers stay.
TEST_F(LLService, AHigherLevelUpdateMovesTheCachedChild)
{
  openInodeFile(80);   // more blocks than the inode points to: level 2
  ASSERT_EQ(fileP->inode().indirectionLevel(), 2);
  const long long inChild1 = fileP->dataBlocksPerIndirectBlock + 1;
  const RepDiskAddr data = blockAddr(inChild1);   // caches child 1
  std::vector<uint8_t> p(ibFixedLen + auLen, 0);
  putHeader(p.data(), sg()->uid, 0, 0);
  st64(p.data(), ibNFullBlocks, fileP->inode().nFullBlocks());
  st32(p.data(), ibIndirectionLevel, 2);
  st32(p.data(), ibIndLevel, 2);
  st32(p.data(), ibNUpdates, 1);
  putAddrUpdate(p.data() + ibFixedLen, LLAddrUpdate{1, at(3, 6000)});
  ASSERT_EQ(deliver(mgr, llMsgIndBlockUpdate, p).first, VRC_REPLY);
  indBlockDesc* d = nullptr;
  ASSERT_EQ(fileP->getIndirectDescriptor(1, 1, 0, &d, nullptr), E_OK);
  EXPECT_TRUE(static_cast<RepDiskAddr&>(d->assignedIndDA) == at(3, 6000));
  d->assignedIndDA = fsDiskAddr();   // the test's disks hold no such block
  d->setDirty(false);
  d->unlock();
  EXPECT_TRUE(blockAddr(inChild1) == data);
}

// The inode state of a repaired file: the exposed and ill-replicated flags
// and the replica counts, from the manager only; the unbalanced bit is not
// applied.
TEST_F(LLService, InodeStateUpdatesComeFromTheManager)
{
  openInodeFile(2);
  auto update = [&](int32_t from) {
    std::vector<uint8_t> p(isLen, 0);
    putHeader(p.data(), sg()->uid, 0, 0);
    p[isFlags] = isExposed | isIllReplicated | isUnbalanced;
    st16(p.data(), isMetaReplicas, 2);
    st16(p.data(), isDataReplicas, 3);
    return deliver(from, llMsgInodeStatUpdate, p).first;
  };
  EXPECT_EQ(update(other), VRC_REPLY);
  EXPECT_EQ(fileP->inode().inodeFlags(), 0);
  EXPECT_EQ(update(mgr), VRC_REPLY);
  EXPECT_EQ(fileP->inode().inodeFlags(), IF_EXPOSED | IF_ILLREPLICATED);
  EXPECT_EQ(fileP->inode().currentMetadataReplicas(), 2);
  EXPECT_EQ(fileP->inode().currentDataReplicas(), 3);
}

// The manager alone: the refresh after a migration whose manager failed
// puts the final addresses into the cached records and ends the range
// lock, and sends nothing.
TEST_F(LLService, AMigrationRefreshOnTheManagerAloneOnlyChangesItsCaches)
{
  myNodeAddr = mgr;
  tmSgSetMountDests(sg(), &mgr, 1);
  openInodeFile(6);
  LLCachedRecAddr r3;
  ASSERT_EQ(cache(3, &r3), E_OK);
  const RepDiskAddr real = blockAddr(3);
  r3.recDA = at(3, 1);   // where the migration left it
  lockRange(3, 5);
  ASSERT_EQ(fileP->updateOrInvalidateMetadata(true, 3, 5), E_OK);
  EXPECT_TRUE(r3.recDA == real);
  EXPECT_EQ(fileP->lockRangeNode, LL_NODE_NONE);
  EXPECT_TRUE(sent.empty());
  r3.setToNULL();
}

// A peer node that answers lock messages: the first lock fails as a node
// failure, everything else succeeds.
int lockMsgs = 0;
std::vector<int> peerOps;
Errno failingOnce(int32_t node, const struct iovec* iov, int n, uint32_t, uint32_t)
{
  VrcMsgHeader in = VrcMsgHeader::decode((const uint8_t*)iov[0].iov_base, false);
  std::string p = vrcTestPayload(iov, n);
  peerOps.push_back(ld32((const uint8_t*)p.data(), lkOp));
  if (peerOps.back() == lkOpLock && lockMsgs++ == 0) {
    PendMsgTab_HandleFailure(node, VrcReply::node_failed, E_NODE_FAILED);
    return E_OK;
  }
  vrcTestFileReply(in, node, VRC_REPLY, nullptr, 0);
  return E_OK;
}

// A migrating range lock during which a node fails is given up, waits for
// that node's log replay to begin, and is taken again.
TEST_F(LLService, AMigratingLockRetriesAfterTheFailedNodesReplayBegins)
{
  myNodeAddr = mgr;
  int32_t mounts[2] = {mgr, other};
  tmSgSetMountDests(sg(), mounts, 2);
  vrcTransport = failingOnce;
  lockMsgs = 0;
  peerOps.clear();
  LLRecNum_t range[2] = {3, 6};
  Errno e = -1;
  std::thread lockThread([&] { e = fileP->LockSet(-1, range, true); });
  LLLockSync& s = sg()->llLockSync;
  ASSERT_TRUE(eventually([&] { return s.llLockStatus == LLLockSync::llRecovWait; }));
  EXPECT_EQ(fileP->lockRangeNode, LL_NODE_NONE);   // given up meanwhile
  s.nodeRecoveryBegin();
  s.nodeRecoveryEnd();
  lockThread.join();
  EXPECT_EQ(e, E_OK);
  EXPECT_EQ(peerOps, (std::vector<int>{lkOpLock, lkOpUnlock, lkOpLock}));
  EXPECT_EQ(fileP->lockRangeNode, (uint32_t)mgr);
  EXPECT_EQ(fileP->migratingBlockEnd, 2);
  EXPECT_EQ(s.llLockStatus, LLLockSync::llLocked);
  ASSERT_EQ(fileP->UnlockSet(-1, range, false), E_OK);
  EXPECT_EQ(sg()->llLockMask, 0);
}

// The manager counts its own lock installations; opening a file while one
// is held asks no one.
TEST_F(LLService, TheManagerOpensAFileWhileItHoldsALock)
{
  myNodeAddr = mgr;
  Errno e;
  auto* made = new LLOpenFile(sg(), nullptr, &e);
  ASSERT_EQ(made->create(0, 0, allocMap(), 1, 1, 1, 1, -1), E_OK);
  Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
  std::memset(b->getDataAddr(), 0, 512);
  Inode(b->getDataAddr()).setChecksum(NoChecksum);
  RepDiskAddr da;
  ASSERT_EQ(made->append(b, &da), E_OK);
  delete b;
  made->llInode0DA = sg()->sgDesc.inode0Addr = da;
  ASSERT_EQ(made->sync(), E_OK);
  delete made;
  sg()->llLockMask = 1;
  LLOpenFile again(sg(), nullptr, &e);
  EXPECT_EQ(again.open(0, 0, 512, *RepDiskAddr::nullRepDA), E_OK);
  EXPECT_TRUE(sent.empty());
}

// A replay waits for a held range lock; a range lock given up after a node
// failure waits until a replay has begun.
TEST(LLLockSyncState, RangeLocksAndReplaysKeepApart)
{
  LLLockSync s;
  s.init();
  StripeGroup sg;
  int32_t dests[4];
  int n = -1, cookie = -1;
  s.llRepairPrepare(&sg, dests, &n, &cookie);
  EXPECT_EQ(n, 0);
  s.llRepairLockSet();
  std::thread replay([&] { s.nodeRecoveryBegin(); });
  ASSERT_TRUE(eventually([&] { return s.nodeRecoveryStatus == LLLockSync::lrWaiting; }));
  s.llRepairLockUnset();
  replay.join();
  EXPECT_EQ(s.nodeRecoveryStatus, LLLockSync::lrRunning);
  s.nodeRecoveryEnd();
  std::thread lock([&] { s.llRepairWaitForRecovery(s.recoveryCount); });
  ASSERT_TRUE(eventually([&] { return s.llLockStatus == LLLockSync::llRecovWait; }));
  s.nodeRecoveryBegin();
  lock.join();
  EXPECT_EQ(s.llLockStatus, LLLockSync::llNone);
  s.nodeRecoveryEnd();
}

TEST(LLLockSyncState, DumpNamesTheStates)
{
  LLLockSync s;
  s.init();
  s.llLockStatus = LLLockSync::llRecovWait;
  s.nodeRecoveryStatus = LLLockSync::lrRunning;
  std::string out = dumpOutputOf([&] { s.dump(); });
  EXPECT_NE(out.find("  llLockSync: recovery running, ll lock recovWait"), std::string::npos) << out;
}

}  // namespace
