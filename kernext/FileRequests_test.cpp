// The requests about one open or one cached file against the receiver in
// place of the daemon: the blocks they send, what they take back, and the
// sizes, counts and lengths they refuse before a mailbox reaches the daemon.
#include "kernext/FileRequests.h"

#include <csignal>

#include "diskaddr/DiskAddr.h"
#include "fs/cache/FileRequestParms.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/Vinfo.h"
#include "kernext/RequestTestSupport.h"
#include "disk/DiskIOParms.h"

namespace {

// The last member, snapId, is 0, so truncate accepts this file; the truncate test changes it in a
// copy to get the refusal.
const FileUID FILE_A{41, GenNum(8), 0};

// Gives each test one open instance, reached through vinfo as the requests expect. The instance is
// zeroed raw memory viewed as an OpenInstance: no constructor runs, and the tests set just the
// flags they need.
struct FileRequests : RequestFixture {
  void SetUp() override
  {
    RequestFixture::SetUp();
    std::memset(oiMem, 0, sizeof oiMem);
    vinfo.oiP = &oi;
  }
  alignas(OpenInstance) char oiMem[sizeof(OpenInstance)] = {};
  OpenInstance& oi = *reinterpret_cast<OpenInstance*>(oiMem);
  KARVVInfo vinfo{};
  // A made-up address that is only compared and passed on. Nothing in these tests may dereference
  // it.
  OpenFile* of = reinterpret_cast<OpenFile*>(0x4000);
};

// Each case changes at most one of the three conditions in updatesAccessTime from the plain case
// that updates. Contexts 3 and 4 pin both sides of LAST_PLAIN_CONTEXT.
TEST_F(FileRequests, OpenSendsTheFileAndSetsTheAccessTimeBitOfTheNewInstance)
{
  zeltVfsData_t vfs{};
  struct Case {
    const char* what;
    int vfsFlags, noAtime, context;
    bool updates;
  } cases[] = {
      {"plain", 0, 0, 1, true},
      {"read-only mount", VFS_READONLY, 0, 1, false},
      {"no access times", 0, 1, 1, false},
      {"data-management call", 0, 0, 4, false},
      {"file-sharing call", 0, 0, 3, true},
  };
  int cookie;
  for (const Case& c : cases) {
    // Comes before the handler is set, and drops what the previous case sent, so that only() sees
    // this case's request.
    RequestReceiver::reset();
    vfs.vfsFlags = c.vfsFlags;
    sg.noAtime = c.noAtime;
    kop.context = c.context;
    // The bit starts out opposite to what is expected, so a version of the open that only set it,
    // or only cleared it, would fail some case.
    oi.flags = c.updates ? 0 : OI_KERNEL_UPDATE_ATIME;
    // Stands in for the daemon's answer: it writes the instance and a new generation into the
    // block that the open then reads.
    RequestReceiver::handler = [&](MailboxMsgType, char* body) {
      auto* p = reinterpret_cast<MBOpenFileParms*>(body);
      p->oiP = &oi;
      p->fileUID.gen = GenNum(12);
    };
    FileUID fid{41, GenNum(0), 0};
    OpenInstance* got = nullptr;
    // The 99 goes to the ignored parameter, and openMode 1 is expected back as openKind 1.
    ASSERT_EQ(kKVLOpen(&kop, &fid, 0x8002, &got, cred(), &vfs, 99, 1, &cookie), 0) << c.what;
    const SentRequest& s = only();
    const auto& p = s.as<MBOpenFileParms>();
    EXPECT_EQ(s.type, MBOpenFile);
    EXPECT_EQ(s.callerContext, uint32_t(c.context));
    EXPECT_EQ(p.sgP, &sg);
    EXPECT_EQ(p.fileUID.inodeNum, 41);
    EXPECT_EQ(p.openFlags, 0x8002);
    EXPECT_EQ(p.kernelP, &cookie);
    EXPECT_EQ(p.openKind, 1);
    EXPECT_EQ(got, &oi);
    // The generation went in as 0 and has to come back as the 12 the handler wrote.
    EXPECT_EQ(uint32_t(fid.gen), 12u);
    EXPECT_EQ((oi.flags & OI_KERNEL_UPDATE_ATIME) != 0, c.updates) << c.what;
  }
}

TEST_F(FileRequests, AFailedOpenLeavesTheOutputsAlone)
{
  zeltVfsData_t vfs{};
  // The answer carries both an error and a new generation, so the test can tell whether the open
  // looks at the result before copying anything out.
  RequestReceiver::handler = [&](MailboxMsgType, char* body) {
    auto* p = reinterpret_cast<MBOpenFileParms*>(body);
    p->result = 2;
    p->fileUID.gen = GenNum(12);
  };
  FileUID fid{41, GenNum(3), 0};
  OpenInstance* got = nullptr;
  EXPECT_EQ(kKVLOpen(&kop, &fid, 0, &got, cred(), &vfs, 0, 0, nullptr), 2);
  EXPECT_EQ(got, nullptr);
  // Still the 3 the caller passed in, not the 12 from the failed answer.
  EXPECT_EQ(uint32_t(fid.gen), 3u);
  // openMode was 0 here, the other side of the case above that sends 1.
  EXPECT_EQ(only().as<MBOpenFileParms>().openKind, 0);
}

// Bit 0x2 must follow the instance and not the caller, while the other bits pass through. Caller
// flags 0x5 on a written instance give 0x7; 0x2 on an unwritten one is stripped to 0x0.
TEST_F(FileRequests, CloseReportsWhetherTheOpenWasWrittenThrough)
{
  struct Case {
    int flags;
    uint8_t kernelFlags;
    int sent;
  } cases[] = {{0x0, OI_KERNEL_WRITTEN, 0x2}, {0x5, OI_KERNEL_WRITTEN, 0x7},
               {0x2, 0, 0x0},                 {0x7, 0, 0x5}};
  for (const Case& c : cases) {
    RequestReceiver::reset();
    oi.flags = c.kernelFlags;
    ASSERT_EQ(kKVLClose(&kop, &vinfo, c.flags), 0);
    const auto& p = only().as<MBCloseFileParms>();
    EXPECT_EQ(p.oiP, &oi);
    EXPECT_EQ(p.closeFlags, c.sent) << c.flags;
  }
}

TEST_F(FileRequests, TruncateBeyondTheLargestSizeSignalsAndFailsBeforeAnyMailbox)
{
  const long long max = TestCaller::maxFileSize;
  // The largest size itself is accepted, which fixes the comparison as strictly greater. The
  // values 3, 7 and 55 differ so that swapped fields would show.
  EXPECT_EQ(kKVLFtrunc(&kop, FILE_A, &vinfo, 3, max, cred(0, 0), 7, 55), 0);
  const auto& p = only().as<MBFTruncFileParms>();
  EXPECT_EQ(p.oiP, &oi);
  EXPECT_EQ(p.flags, 3);
  EXPECT_EQ(p.newSize, max);
  EXPECT_EQ(p.checkSize, 7u);
  EXPECT_EQ(p.quotaFlags, SU_UID0);
  EXPECT_EQ(p.expectedSize, 55);
  EXPECT_TRUE(TestCaller::signals.empty());

  RequestReceiver::reset();
  // One byte more is refused with exactly one signal. No mailbox is taken, because truncate checks
  // before it calls runRequest.
  EXPECT_EQ(kKVLFtrunc(&kop, FILE_A, &vinfo, 0, max + 1, cred(), 0, 0), E_FBIG);
  EXPECT_EQ(TestCaller::signals, std::vector<int>{SIGXFSZ});
  EXPECT_EQ(RequestReceiver::taken, 0);

  FileUID snap = FILE_A;
  snap.snapId = 2;
  // Size 0 would pass the size check, so the E_PERM can only come from the nonzero snapId.
  EXPECT_EQ(kKVLFtrunc(&kop, snap, &vinfo, 0, 0, cred(), 0, 0), E_PERM);
  EXPECT_EQ(RequestReceiver::taken, 0);
}

// The first two cases sit on either side of the limit: 100 bytes from max - 100 end exactly at
// max, and 101 go one past it. Negative values are refused without a signal, unlike sizes that are
// too large.
TEST_F(FileRequests, ClearChecksItsRangeWithoutOverflowAndPreallocateDoesNot)
{
  const long long max = TestCaller::maxFileSize;
  // Twice this value wraps to -512, which a check on the sum would let through. Subtracting it
  // from any 64-bit maximum leaves at most 255, so the check used here still refuses the length.
  const long long huge = 0x7FFFFFFFFFFFFF00ll;
  struct Case {
    long long offset, length;
    Errno rc;
    bool signalled;
  } cases[] = {
      {max - 100, 100, E_OK, false},
      {max - 100, 101, E_FBIG, true},
      {huge, huge, E_FBIG, true},   // the sum would wrap to a negative size
      {-1, 10, E_INVAL, false},
      {0, -5, E_INVAL, false},
  };
  for (const Case& c : cases) {
    RequestReceiver::reset();
    TestCaller::signals.clear();
    EXPECT_EQ(kKVLClear(&kop, &vinfo, 9, c.offset, c.length, cred(0, 1)), c.rc) << c.offset;
    EXPECT_EQ(TestCaller::signals.size(), c.signalled ? 1u : 0u);
    EXPECT_EQ(RequestReceiver::sent.size(), c.rc == E_OK ? 1u : 0u);
    // Clear checks its range after a mailbox has been taken, so a refusal must give it back.
    // Comparing the two counts catches a leak, where expecting none taken would be wrong.
    EXPECT_EQ(RequestReceiver::freed, RequestReceiver::taken);
  }

  RequestReceiver::reset();
  // The same range that clear refuses goes out untouched here.
  ASSERT_EQ(kKVLPreAlloc(&kop, &vinfo, 4, huge, huge, cred(3, 0)), 0);
  const SentRequest& s = only();
  EXPECT_EQ(s.type, MBFPreAlloc);
  // The request was filled as MBFClearFileParms but is read as MBFPreAllocParms, so these checks
  // also show that the two layouts agree on the fields used.
  const auto& pa = s.as<MBFPreAllocParms>();
  EXPECT_EQ(pa.oiP, &oi);
  EXPECT_EQ(pa.flags, 4);
  EXPECT_EQ(pa.start, huge);
  EXPECT_EQ(pa.length, huge);
  EXPECT_EQ(pa.quotaFlags, SU_UID0);
}

// The lengths straddle each boundary: 216 and 217 around the inline array, 15360 and 15361 around
// the largest storable record, and 8 below the smallest header.
TEST_F(FileRequests, AnACLTravelsInlineUpTo216BytesElseInATaggedBuffer)
{
  struct Case {
    uint32_t len;
    Errno rc;
    bool inlined;
  } cases[] = {{24, E_OK, true},     {216, E_OK, true},   {217, E_OK, false},
               {15360, E_OK, false}, {15361, E_INVAL, false}, {8, E_INVAL, false}};
  for (const Case& c : cases) {
    RequestReceiver::reset();
    // Cleared by hand for each case, so the tags checked at the end belong to this case's
    // allocations alone.
    shAllocTags.clear();
    // At least 4 bytes, so that the length word always fits. The filler shows up any byte that is
    // not carried over, and the first 4 bytes are then overwritten with the length.
    std::vector<uint8_t> acl(std::max<uint32_t>(c.len, 4), 0xA7);
    std::memcpy(acl.data(), &c.len, 4);
    std::vector<uint8_t> seen;
    RequestReceiver::handler = [&](MailboxMsgType, char* body) {
      auto* p = reinterpret_cast<MBPutACLInlineParms*>(body);
      const uint8_t* a = static_cast<const uint8_t*>(p->aclP);
      // The bytes are copied while the request is being handled, since a buffer behind aclP need
      // not outlive the call. The inline test below is made here too, on the block itself, where
      // both addresses belong together.
      seen.assign(a, a + p->unused);
      EXPECT_EQ(p->aclP == p->acl, c.inlined) << c.len;
    };
    EXPECT_EQ(kKVLPutACL(&kop, GenNum(6), of, reinterpret_cast<ACL*>(acl.data())), c.rc) << c.len;
    if (c.rc) {
      // Both bad lengths are refused before runRequest, so not even a mailbox is taken.
      EXPECT_EQ(RequestReceiver::taken, 0);
      continue;
    }
    EXPECT_EQ(seen, acl);
    const auto& p = only().as<MBPutACLInlineParms>();
    EXPECT_EQ(p.unused, int32_t(c.len));
    EXPECT_EQ(p.sgP, &sg);
    EXPECT_EQ(uint32_t(p.gen), 6u);
    EXPECT_EQ(p.ofP, of);
    // An inline record allocates nothing; a longer one makes exactly one allocation, under this
    // tag.
    EXPECT_EQ(shAllocTags, c.inlined ? std::vector<std::string>{}
                                     : std::vector<std::string>{"kKVLPutACL buffer"});
  }
}

TEST_F(FileRequests, ExtendedAttributesAreLimitedTo16PerRequest)
{
  // One entry more than the limit, so that the refused call with n = 17 still has real memory
  // behind it.
  unsigned char ids[17];
  unsigned char records[17 * MB_XATTR_RECORD_BYTES];
  for (int i = 0; i < 17; i++)
    ids[i] = uint8_t(i + 1);
  // The byte values wrap after 256, which is just the 16 records of 16 bytes that are sent, so
  // every byte sent is distinct and a shifted copy would be noticed.
  for (int i = 0; i < 17 * MB_XATTR_RECORD_BYTES; i++)
    records[i] = uint8_t(i);
  EXPECT_EQ(kKVLSetXAttr(&kop, of, 0x100, 16, 1, ids, records, 5, cred(1, 1)), 0);
  const auto& p = only().as<MBSetXAttrParms>();
  EXPECT_EQ(p.sgP, &sg);
  EXPECT_EQ(p.ofP, of);
  EXPECT_EQ(p.bits, 0x100);
  EXPECT_EQ(p.nAttrs, 16);
  EXPECT_EQ(p.forceLog, 1);
  EXPECT_EQ(std::memcmp(p.appIds, ids, 16), 0);
  EXPECT_EQ(std::memcmp(p.attrs, records, MB_XATTR_LIST_BYTES), 0);
  EXPECT_EQ(p.dmFlags, 5);
  // One above the limit, a negative count and a far larger one. For 1000 the arrays are much too
  // short, so the call must return before it copies anything.
  for (int n : {17, -1, 1000}) {
    RequestReceiver::reset();
    EXPECT_EQ(kKVLSetXAttr(&kop, of, 0, n, 0, ids, records, 0, cred()), E_INVAL) << n;
    EXPECT_EQ(RequestReceiver::taken, 0);
  }
}

TEST_F(FileRequests, DirectIOReportsTheBytesMovedAlsoWhenItFails)
{
  cxiXmem_t xmem{0x1122334455667788ull};
  char buf[8];
  for (Errno answer : {Errno(E_OK), Errno(5)}) {
    RequestReceiver::reset();
    RequestReceiver::handler = [&](MailboxMsgType, char* body) {
      auto* p = reinterpret_cast<MBDioXmemParms*>(body);
      EXPECT_EQ(p->xmemP, &p->xmem);   // the daemon reads the copy in the block
      p->done = 4096;
      p->result = answer;
    };
    // Starts at 77 so that a count left unwritten can be told from both 4096 and 0.
    unsigned done = 77;
    EXPECT_EQ(kKVLDio(&kop, of, 1, 8192, 65536, buf, &xmem, &done), answer);
    EXPECT_EQ(done, 4096u);
    const auto& p = only().as<MBDioXmemParms>();
    EXPECT_EQ(p.ofP, of);
    EXPECT_EQ(p.flags, 1);
    EXPECT_EQ(p.offset, 8192);
    EXPECT_EQ(p.length, 65536u);
    EXPECT_EQ(p.bufferP, buf);
    EXPECT_EQ(p.xmem.word0, xmem.word0);
  }
  // Now the send itself fails and no answer is read, so done must be the 0 stored at the start of
  // the call.
  RequestReceiver::sendRc = E_DAEMON_DEATH;
  unsigned done = 77;
  EXPECT_EQ(kKVLDio(&kop, of, 0, 0, 1, buf, &xmem, &done), E_DAEMON_DEATH);
  EXPECT_EQ(done, 0u);
}

TEST_F(FileRequests, TheReasonOfAReplicationChangeComesBackOnlyOnFailure)
{
  for (Errno answer : {Errno(E_OK), Errno(E_NOSPC)}) {
    RequestReceiver::reset();
    RequestReceiver::handler = [&](MailboxMsgType, char* body) {
      auto* p = reinterpret_cast<MBSetVRfattrFileParms*>(body);
      p->result = answer;
      p->reasons[0] = 1, p->reasons[1] = 2, p->reasons[2] = 3;
    };
    // The handler writes reasons in both rounds, so the 9s can survive a success only if the copy
    // depends on the result.
    vrfattrReasonCodeInfo reason{{9, 9, 9}};
    EXPECT_EQ(kKVLSetVRfattr(&kop, &vinfo, 21, 2, 2, 1, 1, &reason, cred(0, 0)), answer);
    EXPECT_EQ(reason.words[0], answer ? 1 : 9);
    EXPECT_EQ(reason.words[2], answer ? 3 : 9);
    const auto& p = only().as<MBSetVRfattrFileParms>();
    EXPECT_EQ(p.oiP, &oi);
    EXPECT_EQ(p.args[0], 21);
    EXPECT_EQ(p.args[4], 1);
    EXPECT_EQ(p.quotaFlags, SU_UID0);
  }
  RequestReceiver::reset();
  // A caller may pass no reason record at all; this request succeeds, so nothing would be copied
  // anyway.
  EXPECT_EQ(kKVLSetVRfattr(&kop, &vinfo, 21, 0, 0, 0, 0, nullptr, cred()), 0);
}

TEST_F(FileRequests, ABlockAddressComesBackWhenAskedFor)
{
  fsDiskAddr answerAddr;
  answerAddr.nValidDiskAddrs = 1;
  answerAddr.setNSubblocks(32);
  RequestReceiver::handler = [&](MailboxMsgType, char* body) {
    auto* p = reinterpret_cast<MBRetrieveDiskAddrParms*>(body);
    // Copied as raw bytes, because the block holds the address as plain storage that the request
    // reads back as an fsDiskAddr.
    std::memcpy(p->diskAddr, &answerAddr, sizeof answerAddr);
    p->result = 0;
  };
  fsDiskAddr got;
  EXPECT_EQ(kKVLRetrieveDiskAddr(&kop, of, 12, &got), 0);
  EXPECT_EQ(got.nValidDiskAddrs, 1);
  EXPECT_EQ(got.getNSubblocks(), 32);
  EXPECT_EQ(only().as<MBRetrieveDiskAddrParms>().unused, 0);
  EXPECT_EQ(only().as<MBRetrieveDiskAddrParms>().blockNum, 12);
  // Only the sent list is cleared, so the handler stays in place and still answers with an
  // address. The null pointer below must make the request ignore it.
  RequestReceiver::sent.clear();
  EXPECT_EQ(kKVLRetrieveDiskAddr(&kop, of, 12, nullptr), 0);
  EXPECT_EQ(only().as<MBRetrieveDiskAddrParms>().unused, 1);
}

// The requests that only pass their arguments on: each one's type and block.
TEST_F(FileRequests, PassThroughRequestsSendTheirArguments)
{
  // Never initialised, because only its address is sent and compared.
  int record;
  struct Case {
    const char* what;
    MailboxMsgType type;
    std::function<Errno()> call;
    std::function<void(const SentRequest&)> check;
  } cases[] = {
      {"set buffering", MBSetBuffgFile, [&] { return kKVLSetBuffs(&kop, -1, 5, &vinfo); },
       [&](const SentRequest& s) {
         EXPECT_EQ(s.as<MBSetBuffgFileParms>().oiP, &oi);
         EXPECT_EQ(s.as<MBSetBuffgFileParms>().mode, -1);
       }},
      {"expand last block", MBExpandLastBlock,
       [&] { return kKVLExpandLastBlock(&kop, &vinfo, 1ll << 33, cred()); },
       [&](const SentRequest& s) {
         const auto& p = s.as<MBExpandLastBlockParms>();
         EXPECT_EQ(p.oiP, &oi);
         EXPECT_EQ(p.newSize, 1ll << 33);
         EXPECT_EQ(p.quotaFlags, SU_UID0);
       }},
      {"copy on write", MBCopyDataOnWrite,
       [&] { return kKVLCopyDataOnWrite(&kop, FILE_A, 4096, 8192, cred(0, 9)); },
       [&](const SentRequest& s) {
         const auto& p = s.as<MBCopyDataOnWriteParms>();
         EXPECT_EQ(p.sgP, &sg);
         EXPECT_EQ(p.fileUID.inodeNum, 41);
         EXPECT_EQ(p.start, 4096);
         EXPECT_EQ(p.second, 8192);
         EXPECT_EQ(p.quotaFlags, 0u);   // neither user nor group id 0
       }},
      {"fsync", MBFSyncFile,
       [&] { return kKVLFsync(&kop, 41, 0, ByteRange{0, ByteRange::infinity}, cred()); },
       [&](const SentRequest& s) {
         const auto& p = s.as<MBFSyncFileParms>();
         EXPECT_EQ(p.sgP, &sg);
         EXPECT_EQ(p.inodeNum, 41);
         EXPECT_EQ(p.range.end, ByteRange::infinity);
         EXPECT_EQ(p.quotaFlags, SU_UID0);
       }},
      {"toss buffers", MBTossBuffers, [&] { return kKVLTossBuffers(&kop, of); },
       [&](const SentRequest& s) { EXPECT_EQ(s.as<MBTossBuffersParms>().ofP, of); }},
      {"chown", MBChown, [&] { return kKVLChown(&kop, GenNum(4), of, 3, 500, 600, cred(2, 0)); },
       [&](const SentRequest& s) {
         const auto& p = s.as<MBChownParms>();
         EXPECT_EQ(p.sgP, &sg);
         EXPECT_EQ(uint32_t(p.gen), 4u);
         EXPECT_EQ(p.ofP, of);
         EXPECT_EQ(p.flags, 3);
         EXPECT_EQ(p.uid, 500u);
         EXPECT_EQ(p.gid, 600u);
         EXPECT_EQ(s.cred, credWords);
       }},
      {"remote retry", MBRemoteRetry, [&] { return kKVLRemoteRetry(&kop, &record); },
       [&](const SentRequest& s) { EXPECT_EQ(s.as<MBRemoteRetryParms>().retryP, &record); }},
  };
  // Tells the receiver where a block keeps its credential. Of the requests in this table only
  // chown sends one, and the others answer null so that no unrelated bytes are read as a
  // credential.
  RequestReceiver::credArea = [](MailboxMsgType type, char* body) -> const MBCredArea* {
    return type == MBChown ? &reinterpret_cast<MBChownParms*>(body)->cred : nullptr;
  };
  for (const Case& c : cases) {
    // Clears the list but does not reset the receiver, so credArea stays set and the mailbox
    // counts keep growing; the comparison after the loop then covers all the cases.
    RequestReceiver::sent.clear();
    EXPECT_EQ(c.call(), 0) << c.what;
    ASSERT_EQ(RequestReceiver::sent.size(), 1u) << c.what;
    EXPECT_EQ(RequestReceiver::sent[0].type, c.type) << c.what;
    c.check(RequestReceiver::sent[0]);
  }
  EXPECT_EQ(RequestReceiver::taken, RequestReceiver::freed);
}

// Neither request has an answer step of its own, so these results come back through runRequest
// alone. Two different blocks are used, each with its own result field.
TEST_F(FileRequests, TheHandlersResultIsReturnedUnchanged)
{
  RequestReceiver::handler = [](MailboxMsgType, char* body) {
    reinterpret_cast<MBCloseFileParms*>(body)->result = E_NOT_MOUNTED;
  };
  EXPECT_EQ(kKVLClose(&kop, &vinfo, 0), E_NOT_MOUNTED);
  RequestReceiver::handler = [](MailboxMsgType, char* body) {
    reinterpret_cast<MBTossBuffersParms*>(body)->result = E_DAEMON_DEATH;
  };
  EXPECT_EQ(kKVLTossBuffers(&kop, of), E_DAEMON_DEATH);
}

}  // namespace
