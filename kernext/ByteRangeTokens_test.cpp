// Byte-range tokens from the kernel against the receiver in place of the
// daemon, and the byte-range locks' routines of the module: the token fetch
// and the flush of a range's mapped pages through the file's kernel node.
#include "kernext/ByteRangeTokens.h"

#include "fs/cache/FileRequestParms.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenFile.h"
#include "kernext/KernelNode.h"
#include "kernext/RequestTestSupport.h"
#include "platform/host/CxiNode.h"

namespace {

// What the flush asked of the node cache, the mapping and the OS inodes.
struct NodeCalls {
  // Any value but E_OK makes the look-up below fail and hand out two null pointers.
  static inline Errno findRc;
  static inline zeltNode_t* found;
  static inline std::vector<FileUID> finds;
  static inline std::vector<std::pair<zeltNode_t*, int>> flushes;
  // Keeps the range of the latest flush only, and SetUp does not reset it, so it means something
  // only after a flush in the same test.
  static inline ByteRange flushed;
  static inline std::vector<void*> puts;
};

}  // namespace

// Replaces the module's node look-up at link time. The OS inode it hands out, 0x0505, is a mere
// marker that is compared but never dereferenced.
Errno zeltNode_t::findButDontCreate(StripeGroup*, FileUID fid, void** osNodePP,
                                    zeltNode_t** nodePP)
{
  // Recorded before the outcome is decided, so failed look-ups count too.
  NodeCalls::finds.push_back(fid);
  *osNodePP = NodeCalls::findRc ? nullptr : reinterpret_cast<void*>(0x0505);
  *nodePP = NodeCalls::findRc ? nullptr : NodeCalls::found;
  return NodeCalls::findRc;
}
Errno mmFlushseg(zeltNode_t* node, KARVVInfo* vinfo, ByteRange range, MmflushOption option)
{
  EXPECT_EQ(vinfo, nullptr);
  NodeCalls::flushes.push_back({node, option});
  NodeCalls::flushed = range;
  return E_OK;
}
void cxiPutOSNode(void* osNodeP) { NodeCalls::puts.push_back(osNodeP); }

namespace {

// The file, file system and lock are zeroed raw storage seen through references; no constructor
// runs, and only the fields that the routines read are filled in.
struct ByteRangeTokens : RequestFixture {
  void SetUp() override
  {
    RequestFixture::SetUp();
    NodeCalls::findRc = E_OK;
    NodeCalls::found = reinterpret_cast<zeltNode_t*>(0x7070);
    NodeCalls::finds.clear();
    NodeCalls::flushes.clear();
    NodeCalls::puts.clear();
    // Zeroing has to come before the assignments below. It also leaves mmapDataP null, so a test
    // takes the look-up path unless it sets a node itself.
    std::memset(ofMem, 0, sizeof ofMem);
    std::memset(fsMem, 0, sizeof fsMem);
    std::memset(brlMem, 0, sizeof brlMem);
    fs.sgP = &sg;
    of.fsP = &fs;
    // kernelFlushMappedPages builds its FileUID from these: w[2] is the inode number, w[3] the
    // snapshot id, and the generation comes from the metadata.
    of.key.w[2] = 41;
    of.key.w[3] = 0;
    of.metadata.inode.h.generation = GenNum(6);
    brl.ofP = &of;
  }
  alignas(OpenFile) char ofMem[sizeof(OpenFile)];
  OpenFile& of = *reinterpret_cast<OpenFile*>(ofMem);
  alignas(FileSystem) char fsMem[sizeof(FileSystem)];
  FileSystem& fs = *reinterpret_cast<FileSystem*>(fsMem);
  alignas(BRL) char brlMem[sizeof(BRL)];
  BRL& brl = *reinterpret_cast<BRL*>(brlMem);
};

TEST_F(ByteRangeTokens, TheLocksTokenFetchAsksTheDaemonWithoutAnOperation)
{
  // Writes the daemon's answer into the message body; the error must come back as the caller's
  // return value.
  RequestReceiver::handler = [](MailboxMsgType, char* body) {
    reinterpret_cast<MBAcquireBRTParms*>(body)->result = E_DAEMON_DEATH;
  };
  EXPECT_EQ(kernelAcquireBRT(&brl, ByteRange{0, 4095}, ByteRange{0, ByteRange::infinity},
                             BRLock::xw),
            E_DAEMON_DEATH);
  const SentRequest& s = only();
  EXPECT_EQ(s.type, MBAcquireBRT);
  // The locks' fetch passes no kernel operation, so the request carries no caller context.
  EXPECT_EQ(s.callerContext, 0u);
  const auto& p = s.as<MBAcquireBRTParms>();
  EXPECT_EQ(p.ofP, &of);
  EXPECT_EQ(p.mode, int(BRLock::xw));
  EXPECT_EQ(p.required.end, 4095u);
  EXPECT_EQ(p.desired.end, ByteRange::infinity);
  // The message is freed even though the reply was an error.
  EXPECT_EQ(RequestReceiver::freed, 1);
}

TEST_F(ByteRangeTokens, AGiveBackSendsItsRangeModeAndFlags)
{
  EXPECT_EQ(kKVLRelinquishBRT(&of, ByteRange{8192, 16383}, BRLock::ro, 0x100), 0);
  const SentRequest& s = only();
  EXPECT_EQ(s.type, MBRelinquishBRT);
  EXPECT_EQ(s.callerContext, 0u);
  const auto& p = s.as<MBRelinquishBRTParms>();
  EXPECT_EQ(p.ofP, &of);
  EXPECT_EQ(p.mode, int(BRLock::ro));
  EXPECT_EQ(p.range.start, 8192u);
  EXPECT_EQ(p.range.end, 16383u);
  EXPECT_EQ(p.flags, 0x100);
}

// result takes precedence over notServed: with 11 and 116 both set, 11 is returned. With notServed
// alone, 116 is returned, so an unserved request does not look like a grant.
TEST_F(ByteRangeTokens, AnFcntlRangeIsGrantedOnlyWhenTheDaemonServedIt)
{
  struct Case {
    int32_t result, notServed;
    Errno rc;
    bool modeSet;
  } cases[] = {{0, 0, E_OK, true}, {11, 0, Errno(11), false}, {0, 116, Errno(116), false},
               {11, 116, Errno(11), false}};
  ByteRangeData brd{ByteRange{100, 199}};
  AcquireData ad{};
  // Marking the first and last of the 16 bytes shows up a copy that is cut short or shifted.
  ad.bytes[0] = 0xEE;
  ad.bytes[15] = 0x11;
  for (const Case& c : cases) {
    RequestReceiver::reset();
    RequestReceiver::handler = [&](MailboxMsgType, char* body) {
      auto* p = reinterpret_cast<MBByteRangeParms*>(body);
      EXPECT_EQ(p->result, 0);   // cleared before sending
      EXPECT_EQ(p->notServed, 0);
      p->result = c.result;
      p->notServed = c.notServed;
      // Filled in for the failing rows as well, because the granted range is handed over after any
      // reply.
      p->granted = ByteRange{0, 999};
      p->lockState = 2;
    };
    ByteRange granted{};
    // A value the daemon never answers with here, so a mode written on failure would be noticed:
    // it must still be 'x' unless the row succeeds with 2.
    char mode = 'x';
    EXPECT_EQ(kKVLAcquireFcntlBRT(&kop, &of, 1, brd, ad, 4, &granted, &mode), c.rc);
    EXPECT_EQ(granted.end, 999u);
    EXPECT_EQ(mode, c.modeSet ? 2 : 'x');
    const auto& p = only().as<MBByteRangeParms>();
    EXPECT_EQ(p.ofP, &of);
    EXPECT_EQ(p.mode, 1);
    EXPECT_EQ(p.wanted.start, 100u);
    EXPECT_EQ(p.fcntlData[0], 0xEE);
    EXPECT_EQ(p.fcntlData[15], 0x11);
    EXPECT_EQ(p.flags, 4u);
  }
}

TEST_F(ByteRangeTokens, AMappedFileIsFlushedThroughItsRecordedNode)
{
  // Differs from the 0x7070 that a look-up would find, so the flush shows which node was used.
  auto* mapped = reinterpret_cast<zeltNode_t*>(0x6060);
  of.mmapDataP = mapped;
  EXPECT_EQ(kernelFlushMappedPages(&brl, ByteRange{0, 65535}), 0);
  EXPECT_TRUE(NodeCalls::finds.empty());
  ASSERT_EQ(NodeCalls::flushes.size(), 1u);
  EXPECT_EQ(NodeCalls::flushes[0].first, mapped);
  EXPECT_EQ(NodeCalls::flushes[0].second, MMFLUSH_BYTE_RANGE);
  EXPECT_EQ(NodeCalls::flushed.end, 65535u);
  // No look-up means no reference was taken, so there is none to give back.
  EXPECT_TRUE(NodeCalls::puts.empty());
}

// With mmapDataP null the node comes from the look-up, whose reference on the OS inode must be put
// exactly once after the flush.
TEST_F(ByteRangeTokens, AnUnmappedFileIsFlushedThroughItsNodeWhoseReferenceIsGivenBack)
{
  EXPECT_EQ(kernelFlushMappedPages(&brl, ByteRange{4096, 8191}), 0);
  ASSERT_EQ(NodeCalls::finds.size(), 1u);
  EXPECT_EQ(NodeCalls::finds[0].inodeNum, 41);
  EXPECT_EQ(uint32_t(NodeCalls::finds[0].gen), 6u);
  EXPECT_EQ(NodeCalls::finds[0].snapId, 0);
  ASSERT_EQ(NodeCalls::flushes.size(), 1u);
  EXPECT_EQ(NodeCalls::flushes[0].first, NodeCalls::found);
  EXPECT_EQ(NodeCalls::puts, std::vector<void*>{reinterpret_cast<void*>(0x0505)});

  // A file without a kernel node: the look-up's error, nothing flushed.
  NodeCalls::flushes.clear();
  // The first half's records would otherwise make the checks for emptiness below fail.
  NodeCalls::puts.clear();
  NodeCalls::findRc = E_NOENT;
  EXPECT_EQ(kernelFlushMappedPages(&brl, ByteRange{0, 1}), E_NOENT);
  EXPECT_TRUE(NodeCalls::flushes.empty());
  EXPECT_TRUE(NodeCalls::puts.empty());
}

}  // namespace
