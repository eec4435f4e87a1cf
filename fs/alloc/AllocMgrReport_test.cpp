// Reports to the allocation manager and its answers, over the map test
// environment: a node that is its own manager gets a segment for its
// first allocation and owns it; another node is offered another segment;
// the manager takes owners only from the verified sender, refuses parts
// outside its tables, and a failed report loses nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fs/alloc/AllocMapTestEnv.h"
#include "fs/alloc/AllocMgrTestSupport.h"
#include "fs/ll/LLAllocMap.h"
#include "fs/ll/LLTestFs.h"

using namespace almmsg;
using llmsg::ld32;

namespace {

// The tests run the reporting node and the manager in one process on one AllocMgrServer object.
// Reports of this node start in alloc() or allocMgrSegmentsInfo() and reach the manager through
// almTestManager, which counts them and can refuse them. Requests of other nodes are built as raw
// bytes by request() and the put functions, and serve() hands them straight to almServeSegments().
// The checks then read the manager's records and counters in memory, so its tables must exist
// first, built by a first allocation or by initServerDataStructures().
constexpr int32_t Self = 0, Peer = 5;

class AllocMgrReportTest : public AllocMapTestEnv {
 protected:
  int32_t savedNode = myNodeAddr;
  void SetUp() override
  {
    ASSERT_TRUE(setUpMap(0));
    ASSERT_EQ(formatWholeDisks(), E_OK);
    sg()->almServerCond.init(&sg()->almServerMutex, cvInitializedSSI);
    // serve() goes around the handler that refuses a manager without a map, so the link has to be
    // in place here.
    almsvP->allocMapP = mapP.get();
    myNodeAddr = llTestFs.mgrNode = Self;
    // Clears the call count and any refusal left by an earlier test, since tests compare calls
    // with fixed numbers.
    almTestManager = AlmTestManager();
    almTestManager.serverP = almsvP.get();
    almTestManager.sender = almTestManager.managerNode = Self;
  }
  void TearDown() override
  {
    myNodeAddr = savedNode;
    llTestFs.mgrNode = -1;
    tearDownMap();
  }
  // Allocates a run of n subblocks and, on success, stores the region it landed in; on failure
  // *regionP keeps its value.
  Errno alloc(short disk, int n, int* regionP = nullptr)
  {
    int reads = 0x7FFFFFFF, tries = 100;
    long long lsn = UNLOGGED_ALLOC_LSN;
    DiskAddr48 da;
    Errno e = mapP->alloc(disk, n, &da, &lsn, &reads, &tries, 1);
    if (e == E_OK && regionP != nullptr) {
      unsigned r;
      int p;
      SGAllocMap::diskSector2AllocSubblk((int)da.getSector(), (short)da.getDiskNum(),
                                         &sg()->sgDesc, r, p);
      *regionP = int(r);
    }
    return e;
  }
  int total(AllocMgrServer::Stat s) const { return almsvP->statTotal[s]; }
  server_segment_info* record(int r) const { return almsvP->ssi.at(0, r); }
  // A request of another node, served by the manager; its reply in out.
  Errno serve(int32_t sender, std::vector<uint8_t> msg, std::vector<uint8_t>* out = nullptr)
  {
    uint8_t* r = nullptr;
    uint32_t len = 0;
    // msg is the function's own copy, so a test can send the same vector again from another sender
    // whatever happens to these bytes.
    Errno e = almServeSegments(almsvP.get(), &myNodeChar, sender, msg.data(),
                               uint32_t(msg.size()), &r, &len);
    if (e == E_OK && out != nullptr)
      out->assign(r, r + len);
    delete[] r;
    return e;
  }
  // Sizes the message from the counts and fills in the header; the parts stay zero until the test
  // writes them. With Counts{0, 2, 0, 0} the two segment parts start at hLen and hLen + sgLen.
  std::vector<uint8_t> request(int want, int segIndex, int nSubblocks, const Counts& c)
  {
    std::vector<uint8_t> m(hLen + c.nFI * fiLen + c.nOWN * ownLen + c.nSEGI * sgLen +
                           c.nICLI * icLen, 0);
    putHeader(m.data(), sg()->uidBytes(), want, 1, nSubblocks, segIndex, c);
    return m;
  }
};

TEST_F(AllocMgrReportTest, OneNodeGetsItsFirstSegmentFromItselfAndOwnsIt)
{
  int region = -1;
  ASSERT_EQ(alloc(0, 4, &region), E_OK);
  EXPECT_EQ(almTestManager.calls, 1) << "one report asked for the segment";
  EXPECT_EQ(total(AllocMgrServer::statServerOk), 1);
  EXPECT_EQ(total(AllocMgrServer::statDesperateOk), 0);
  ASSERT_NE(almsvP->ssi.rowsP, nullptr) << "the request built the manager's tables";
  EXPECT_GE(record(region)->dFree, 3 * 4) << "the offer has room for three times the run";
  EXPECT_TRUE(almsvP->IsInOwnedList(region, 0));

  // The next report tells the manager, whose record then names the owner.
  ASSERT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, almReportAnyway), E_OK);
  EXPECT_EQ(record(region)->state, OWNED);
  EXPECT_EQ(record(region)->owner, Self);
  char buf[256];
  std::string line = AllocMgrServer::printSSI(" ", record(region), buf);
  EXPECT_NE(line.find("state OWNED"), std::string::npos) << line;
  EXPECT_EQ(almsvP->modAllocSegsCount, 0) << "the list went out with the report";

  ASSERT_EQ(alloc(0, 4, &region), E_OK);
  EXPECT_EQ(total(AllocMgrServer::statOwnedOk), 1) << "served from the owned segment";
  // The first allocation made call 1 and the forced report call 2; the second allocation needed no
  // report.
  EXPECT_EQ(almTestManager.calls, 2);
}

TEST_F(AllocMgrReportTest, AnotherNodeIsOfferedAnotherSegment)
{
  int mine = -1;
  ASSERT_EQ(alloc(0, 4, &mine), E_OK);
  // Segment number -1 asks for no segment; almReportAnyway sends the report even if nothing is
  // due, so that the manager's record names this node as owner before the other node asks.
  ASSERT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, almReportAnyway), E_OK);
  std::vector<uint8_t> reply;
  ASSERT_EQ(serve(Peer, request(1, 0, 4, Counts{}), &reply), E_OK);
  ASSERT_EQ(ld32(reply.data(), rGot), 1);
  const uint8_t* segi = reply.data() + rLen;
  EXPECT_NE(ld32(segi, sgR), mine);
  EXPECT_EQ(ld32(segi, sgOfferedTo), Peer);
  EXPECT_EQ(ld32(segi, sgState), TO_TRY);
  for (int i = sgLen; i < ssiLen; i++)
    ASSERT_EQ(segi[i], 0) << "the link words are not sent, byte " << i;
  // Not offered to it again while it is offered.
  int offered = ld32(segi, sgR);
  for (int k = 0; k < 3; k++) {
    ASSERT_EQ(serve(Peer, request(1, 0, 4, Counts{}), &reply), E_OK);
    if (ld32(reply.data(), rGot)) {
      EXPECT_NE(ld32(reply.data() + rLen, sgR), offered);
    }
  }
}

TEST_F(AllocMgrReportTest, TheOwnerIsTheSenderWhateverThePartSays)
{
  ASSERT_EQ(almsvP->initServerDataStructures(1), E_OK);
  std::vector<uint8_t> m = request(0, -1, 0, Counts{0, 1, 0, 0});
  // The part claims node 9 as owner of region 2, while the message comes from node 5; the record
  // must show 5.
  putSEGI(m.data() + hLen, 0, 2, HiResTime::now(), 50, 50, 9, OWNED, 0);
  std::vector<uint8_t> reply;
  ASSERT_EQ(serve(Peer, m, &reply), E_OK);
  EXPECT_EQ(record(2)->owner, Peer);
  EXPECT_EQ(ld32(reply.data(), rGot), 0);
  for (int i = 0; i < ssiLen; i++)
    ASSERT_EQ(reply[rLen + i], 0) << "no offer: the record is all zero, byte " << i;

  // An older part is ignored; UNKNOWN from a node that is not the owner too.
  putSEGI(m.data() + hLen, 0, 2, HiResTime(1u, 0u), 10, 10, Peer, OWNED, 0);
  ASSERT_EQ(serve(Peer, m), E_OK);
  EXPECT_EQ(record(2)->dFree, 50);
  putSEGI(m.data() + hLen, 0, 2, HiResTime::now(), 0, 0, -1, UNKNOWN, 0);
  // The time is a new one here, so the sender, node 7, is the one reason to ignore the part; the
  // same bytes from node 5 then take effect.
  ASSERT_EQ(serve(7, m), E_OK);
  EXPECT_EQ(record(2)->state, OWNED);
  ASSERT_EQ(serve(Peer, m), E_OK);
  EXPECT_EQ(record(2)->state, TO_TRY) << "the owner gave it up";
  EXPECT_EQ(record(2)->owner, -1);
}

TEST_F(AllocMgrReportTest, OwnedReportsMoveTheSpaciousCountAcrossTheBoundaryOnly)
{
  ASSERT_EQ(almsvP->initServerDataStructures(1), E_OK);
  struct Case {
    int from, to, change;
  };
  // The boundary lies between 96 and 97: 96 to 97 adds one spacious segment, 97 to 96 removes one,
  // and moves that stay on one side leave the count alone. The free total moves by the difference
  // in all four cases, for instance +100 for 200 to 300.
  const Case cases[] = {{96, 97, 1}, {97, 96, -1}, {50, 60, 0}, {200, 300, 0}};
  for (const Case& k : cases) {
    // Set directly in the record, without touching the manager's count or total, so the checks
    // below compare differences and not absolute values.
    record(1)->dFree = k.from;
    int before = almsvP->num_spacious_segments;
    int64_t total = almsvP->total_free_data_space;
    std::vector<uint8_t> m = request(0, -1, 0, Counts{0, 1, 0, 0});
    putSEGI(m.data() + hLen, 0, 1, HiResTime::now(), k.to, 0, Peer, OWNED, 0);
    ASSERT_EQ(serve(Peer, m), E_OK);
    EXPECT_EQ(almsvP->num_spacious_segments - before, k.change) << k.from << " to " << k.to;
    EXPECT_EQ(almsvP->total_free_data_space - total, k.to - k.from);
  }
}

TEST_F(AllocMgrReportTest, PartsOutsideTheTablesAreRefusedAndChangeNothing)
{
  ASSERT_EQ(almsvP->initServerDataStructures(1), E_OK);
  int64_t before = almsvP->total_free_data_space;
  struct Case {
    const char* what;
    int s, r;
  };
  // Regions run from 0 to nRegions - 1, so nRegions is the first one outside; the map here has
  // segment number 0 alone, so 1 is outside too.
  const Case cases[] = {{"a region past the last", 0, nRegions},
                        {"a negative region", 0, -1},
                        {"a segment number past the last", 1, 0}};
  for (const Case& k : cases) {
    std::vector<uint8_t> m = request(1, 0, 1, Counts{0, 2, 0, 0});
    // The good part comes first, so the test fails if parts are applied one by one before the
    // whole message is checked.
    putSEGI(m.data() + hLen, 0, 1, HiResTime::now(), 1, 1, Peer, OWNED, 0);
    putSEGI(m.data() + hLen + sgLen, k.s, k.r, HiResTime::now(), 1, 1, Peer, OWNED, 0);
    EXPECT_EQ(serve(Peer, m), E_INVAL) << k.what;
    EXPECT_EQ(record(1)->state, TO_TRY) << k.what << ": the good part is not applied either";
  }
  std::vector<uint8_t> own = request(0, -1, 0, Counts{1, 0, 0, 0});
  putOWN(own.data() + hLen, 0, 99, -1);
  EXPECT_EQ(serve(Peer, own), E_INVAL) << "an owner asked for a segment that is not there";
  EXPECT_EQ(almsvP->total_free_data_space, before);
  EXPECT_FALSE(sg()->almServerMutex.isLockedBySelf());
  EXPECT_FALSE(mapP->allocMutex.isLockedBySelf());
}

TEST_F(AllocMgrReportTest, TheChosenSegmentHasRoomForThreeRuns)
{
  ASSERT_EQ(almsvP->initServerDataStructures(1), E_OK);
  // None spacious: 29 at the head is skipped, 30 behind it is chosen.
  for (int r = 0; r < nRegions; r++)
    record(r)->dFree = 0;
  almsvP->num_spacious_segments = 0;
  almsvP->sgP->almServerMutex.acquire();
  // Region 3 goes to the head first and region 1 after it, so the list starts with 1, then 3.
  almsvP->MoveToListHeadTT(record(3));
  almsvP->MoveToListHeadTT(record(1));
  almsvP->sgP->almServerMutex.release();
  record(1)->dFree = 29;
  // Ten subblocks need 3 * 10 = 30 free: exactly 30 is enough, 29 is not.
  record(3)->dFree = 30;
  std::vector<uint8_t> reply;
  ASSERT_EQ(serve(Peer, request(1, 0, 10, Counts{}), &reply), E_OK);
  ASSERT_EQ(ld32(reply.data(), rGot), 1);
  EXPECT_EQ(ld32(reply.data() + rLen, sgR), 3);
  // A request for segment number -1 never gets one.
  ASSERT_EQ(serve(Peer, request(1, -1, 1, Counts{}), &reply), E_OK);
  EXPECT_EQ(ld32(reply.data(), rGot), 0);
}

TEST_F(AllocMgrReportTest, AFailedReportPutsItsChangesBack)
{
  int region = -1;
  ASSERT_EQ(alloc(0, 4, &region), E_OK);
  almsvP->update_local_free_info_per_disk(1, -32, 0);
  // Every segment that the manager's build read is listed too.
  int listed = almsvP->modAllocSegsCount;
  ASSERT_GE(listed, 1);
  almTestManager.refuse = E_NODE_FAILED;
  EXPECT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, almReportAnyway), E_NODE_FAILED);
  EXPECT_EQ(almsvP->modAllocSegsCount, listed) << "the changed segments stay listed";
  EXPECT_EQ(mapP->segment(region, 0)->alm.csi.modified, 1);
  EXPECT_EQ(almsvP->localDeltas[1].full, -32) << "the deltas are kept";
  EXPECT_EQ(almsvP->localActivity, 1);
  EXPECT_FALSE(mapP->allocMutex.isLockedBySelf());

  // With flag 2 the caller holds the map mutex on return, failed or not.
  mapP->allocMutex.acquire();
  EXPECT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, almReportAnyway | almHoldsMapMutex),
            E_NODE_FAILED);
  EXPECT_TRUE(mapP->allocMutex.isLockedBySelf());
  mapP->allocMutex.release();

  almTestManager.refuse = E_OK;
  ASSERT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, almReportAnyway), E_OK);
  EXPECT_EQ(almsvP->modAllocSegsCount, 0);
  EXPECT_EQ(almsvP->localDeltas[1].full, 0);
  EXPECT_EQ(record(region)->state, OWNED);
  // Nothing left to report: nothing is sent.
  int calls = almTestManager.calls;
  ASSERT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, 0), E_OK);
  EXPECT_EQ(almTestManager.calls, calls);
}

// The kernel's statistics ask for fresh figures: the next report goes out
// though nothing else is due, and only that one.
TEST_F(AllocMgrReportTest, AStatisticsRequestSendsTheNextReportOnce)
{
  // The format's changes go first.
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, almReportAnyway), E_OK);
  // The first report above has the manager build its tables, and segments read by that build are
  // listed as changed; the second report sends those, so nothing is due from here on.
  int calls = almTestManager.calls;
  ASSERT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, 0), E_OK);
  ASSERT_EQ(almTestManager.calls, calls) << "nothing due";
  sg()->statfsRequest = 1;
  ASSERT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, 0), E_OK);
  EXPECT_EQ(almTestManager.calls, calls + 1);
  // Sending the report clears the request, which is why the third call sends nothing and the count
  // stays at calls + 1.
  EXPECT_EQ(sg()->statfsRequest, 0);
  ASSERT_EQ(allocMgrSegmentsInfo(mapP.get(), -1, 0, 0), E_OK);
  EXPECT_EQ(almTestManager.calls, calls + 1);
}

}  // namespace
