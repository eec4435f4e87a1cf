// The file layer's kernel requests on the daemon's side: the registrations
// against the table their senders rely on, the refusal before the daemon
// is ready, the refusal of parameter blocks that name too much (names
// without their end, counts past their arrays, bad lengths), what create
// and open hand back, the mount request's wait for its helper's pending
// mount and its trigger point, unmount by mount id, and a remove forwarded
// to the file's metanode: its
// message byte for byte, the metanode's answers, and the metanode's check
// of the credential it carries.  The operations the handlers call are the
// tests' own, which count their calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "classes/basic/ErrnoMap.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FileRevoke.h"
#include "fs/cache/FsInit.h"
#include "fs/cache/KernelRequests.h"
#include "fs/mnode/MNodeMsgs.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/TriggerPoint.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"

namespace {

// --- What the operations saw

struct Seen {
  // Shared by the file operations and by mounting. Unmounts, metanode queries, sends, socket
  // lookups and ended pending mounts have counters of their own, so a check that calls is 0 says
  // nothing about those.
  int calls = 0;
  bool renameTargetIsKernels = false;   // the scope KVLRename ran in
  // The file id as each KVLRemove received it, copied before that call writes genFound over its
  // generation.
  std::vector<FileUID> removeTargets;
  std::deque<Errno> removeAnswers;    // KVLRemove's answers, in turn (then 0)
  // The generation KVLRemove writes into its caller's file id. In the forwarded message it appears
  // high byte first, as 00 01 00 05.
  GenNum genFound = GenNum::of(0x10005);
  Errno openAnswer = E_OK;
  int queries = 0;
  int sends = 0;
  // The two parts of the last message sent, copied byte for byte so that a test can compare them
  // after the handler has returned.
  std::string info, namePart;
  // The metanode's answers: status, error, and the reply's error.
  struct Answer {
    // A send can fail in two places. When status is not success, err is what the send returns and
    // no reply exists; when it is success, replyErr travels inside the encoded reply.
    int32_t status;
    Errno err;
    Errno replyErr;
  };
  std::deque<Answer> answers;
  // Mounting: the lookup that finds the helper's pending mount (0 never),
  // and what mounting and unmounting were given.
  int sockLookups = 0, sockFoundAt = 0, pendingDone = 0;
  // mountSock starts at -2 so that the -1 passed for a mount without a helper can be told from a
  // mount that never reached KVLMountFS.
  int mountSock = -2, mountPid = 0, unmounts = 0;
  unsigned mountId = 0;
};
// One object for all the operations below, which are plain functions and have no other way to
// reach the running test. The fixture's SetUp resets it, and a test with several cases must reset
// it between them if it checks counts per case.
Seen seen;

}  // namespace

Errno KVLCreate(StripeGroup*, FileUID, const char*, int, ext_cred_t*, int, unsigned int,
                unsigned int, unsigned long long, FileUID* newP, OpenFile** ofPP,
                OpenInstance** oiPP, int, int, unsigned int*)
{
  seen.calls++;
  *newP = FileUID{77, GenNum::of(0x10001), 0};
  // Each pointer is filled only where the caller gave a place for it, so a null file or instance
  // in the answered block reflects what the handler asked for or chose to hand back. The addresses
  // are mere markers with no object behind them.
  if (ofPP)
    *ofPP = reinterpret_cast<OpenFile*>(0x1000);
  if (oiPP)
    *oiPP = reinterpret_cast<OpenInstance*>(0x2000);
  return E_OK;
}
Errno KVLOpen(StripeGroup*, FileUID*, int, KVL_Open_Mode, ext_cred_t*, void*, OpenInstance** oiPP,
              unsigned int, int, unsigned int)
{
  seen.calls++;
  *oiPP = reinterpret_cast<OpenInstance*>(0x2000);
  // The instance above is set even when the answer is an error. A block without an instance after
  // a failed open therefore shows that the handler itself withheld it.
  return seen.openAnswer;
}
Errno KVLLinkFile(StripeGroup*, FileUID, char*, FileUID, ext_cred_t*, OpenFile**, int)
{
  return ++seen.calls, E_OK;
}
Errno KVLMkdir(StripeGroup*, FileUID, char*, int, unsigned int, unsigned int, void*, FileUID*,
               OpenFile**, ext_cred_t*, int)
{
  return ++seen.calls, E_OK;
}
Errno KVLRmdir(StripeGroup*, FileUID, char*, int*, ext_cred_t*, unsigned int)
{
  return ++seen.calls, E_OK;
}
Errno KVLRename(StripeGroup*, FileUID, char*, int, FileUID, char*, int dstInode,
                LkObj::LockModeEnum, ext_cred_t*)
{
  // The question has to be put from inside the rename, because the mark ends with it. The id is
  // rebuilt from the inode number and genFound, so a test must give its target that same
  // generation.
  seen.renameTargetIsKernels = removedForItsKernel(FileUID{dstInode, seen.genFound, 0});
  return ++seen.calls, E_OK;
}
Errno KVLSymlink(StripeGroup*, FileUID, const char*, char*, FileUID*, OpenFile**, ext_cred_t*, int)
{
  return ++seen.calls, E_OK;
}
Errno KVLPreAlloc(OpenInstance*, int, long long, long long) { return ++seen.calls, E_OK; }
Errno KVLSetXAttr(StripeGroup*, OpenFile*, int, int, uint8_t*, void*, int, unsigned int)
{
  return ++seen.calls, E_OK;
}
Errno KVLIReadX(StripeGroup*, FileUID, int, long long, long long*, void*, int, int*)
{
  return ++seen.calls, E_OK;
}
Errno KVLRemove(StripeGroup*, FileUID, const char*, int, FileUID* fileIdP, LkObj::LockModeEnum,
                unsigned int, ext_cred_t*)
{
  seen.calls++;
  // Recorded before the next line changes it, so the tests see the generation the handler passed
  // in and not the one found.
  seen.removeTargets.push_back(*fileIdP);
  // Written on failing calls too: a remove that answers E_DATA_SHIPPING still tells its caller
  // which generation it found, and the message to the metanode carries that one.
  fileIdP->gen = seen.genFound;
  if (seen.removeAnswers.empty())
    return E_OK;
  Errno e = seen.removeAnswers.front();
  seen.removeAnswers.pop_front();
  return e;
}
Errno MNodeMgr::queryMNodeAddr(StripeGroup*, int, int32_t* addrP, int)
{
  // The node is the same on each query, and sendDSMNMsg expects exactly this 4. A second query
  // shows up only in the counter.
  seen.queries++;
  *addrP = 4;
  return E_OK;
}
// Plays the metanode's side of a forwarded remove: it keeps both message parts, takes the next
// prepared answer, and either fails the send or builds an encoded reply. With no answer prepared,
// the remove succeeds.
Errno MNodeMgr::sendDSMNMsg(int32_t* nodeP, unsigned, unsigned short msgType, VrcReply* replyP,
                            int len1, const void* data1, int len2, const void* data2)
{
  EXPECT_EQ(*nodeP, 4);
  EXPECT_EQ(msgType, mnMsgRemoveFile);
  seen.sends++;
  seen.info.assign(static_cast<const char*>(data1), size_t(len1));
  seen.namePart.assign(static_cast<const char*>(data2), size_t(len2));
  Seen::Answer a = seen.answers.empty() ? Seen::Answer{VrcReply::success, 0, 0}
                                        : seen.answers.front();
  if (!seen.answers.empty())
    seen.answers.pop_front();
  replyP->status = a.status;
  replyP->err = a.err;
  // A failed send leaves before reply_data is set. Its result must not be 0, so a failed status
  // without an error of its own becomes E_NODE_FAILED.
  if (a.status != VrcReply::success)
    return a.err ? a.err : E_NODE_FAILED;
  // The reply has to outlive this call, so it is on the heap and passes to the caller along with
  // replyP; nothing here frees it.
  replyP->reply_data = std::malloc(MN_REMOVE_REPLY_BYTES);
  replyP->reply_len = MN_REMOVE_REPLY_BYTES;
  // The reply claims to come from a node like this one, so its error number reaches the handler
  // without being mapped. Mapping is checked separately by the MNodeRemoveReply test.
  replyP->nodeCharP = &myNodeChar;
  // The reply names inode 31, the victim of the tests, only when it carries no error; otherwise
  // the inode is 0.
  encodeRemoveReply(a.replyErr ? 0 : 31, a.replyErr, static_cast<uint8_t*>(replyP->reply_data));
  return E_OK;
}

int PendingVfsMount::getMsgSock(StripeGroup*, int)
{
  seen.sockLookups++;
  // The count is raised before the comparison, so it is at least 1 here and sockFoundAt 0 never
  // matches. With sockFoundAt 3, lookups one and two give -1 and the third gives socket 9.
  return seen.sockLookups == seen.sockFoundAt ? 9 : -1;
}
void PendingVfsMount::done(StripeGroup*, int, Errno) { seen.pendingDone++; }
Errno KVLMountFS(StripeGroup*, unsigned mountId, unsigned, int, char*, int helperPid, int cmdSock)
{
  seen.calls++;
  seen.mountId = mountId;
  seen.mountPid = helperPid;
  seen.mountSock = cmdSock;
  return E_OK;
}
Errno KVLUnmountFS(StripeGroup*, unsigned) { return ++seen.unmounts, E_OK; }

namespace {

// --- Mailboxes of the tests

struct TestMailbox {
  // Header and parameter block in one buffer that starts as zeros. An expected 116 or 22 must
  // therefore have been written by the handler, while an E_OK could also be an untouched word,
  // which is why tests of success check the call counts or other output as well.
  alignas(16) unsigned char bytes[sizeof(Mailbox) + 2048] = {};
  KernelMailbox* mb(MailboxMsgType type)
  {
    auto* m = reinterpret_cast<KernelMailbox*>(bytes);
    m->msgType = type;
    return m;
  }
  // The parameter block begins directly after the Mailbox header. P is not checked against the
  // message type, so the caller must name the block that the handler will read.
  template <class P> P* parms() { return reinterpret_cast<P*>(bytes + sizeof(Mailbox)); }
};

// Points credP at the inline area of the same block, the case in which the group count is checked
// against the room there. The group entries are not filled, so a count such as 33 or 1000 is a
// bare claim.
void setCred(MBCredArea& a, uint32_t uid, int nGroups)
{
  a.credP = reinterpret_cast<ext_cred_t*>(a.inlineCred);
  a.credP->uid = uid;
  a.credP->gid = 100;
  a.credP->nGroups = uint16_t(nGroups);
}

// Gives each test a shared segment of its own whose ready word it controls, and clears what the
// operations saw. Derived fixtures must call this SetUp first and this TearDown last.
class KernelRequestTest : public ::testing::Test {
 protected:
  SharedSeg* segP = nullptr;
  SharedSeg* savedSegP = SharedSegmentBase;

  void SetUp() override
  {
    segP = static_cast<SharedSeg*>(std::calloc(1, sizeof(SharedSeg)));
    SharedSegmentBase = segP;
    // The value 1 passes both READY_ONE and READY_NONZERO, so tests that say nothing about
    // readiness get past the refusal with 116.
    ready(1);
    seen = Seen();
  }
  void TearDown() override
  {
    // The global pointer goes back before the segment is freed, so it never points at freed
    // memory.
    SharedSegmentBase = savedSegP;
    std::free(segP);
  }
  void ready(int32_t v) { segP->ready = v; }
};

// --- The registrations

struct PartRow {
  // One expected row. The size includes the 44-byte header as peers count it, and the class,
  // thread name and disposition are plain numbers, so a renumbered enumerator shows up as a
  // difference here.
  MailboxMsgType type;
  int size;
  int cls;
  int threadName;
  int disp;
  int ready;
};
// The registration table as the kernel module's senders rely on it, in
// registration order.
const PartRow partTable[] = {
    {8, 80, 4, 215, 1, READY_NONE},      {9, 56, 4, 216, 1, READY_NONE},
    {1, 224, 4, 6, 1, READY_ONE},        {104, 208, 4, 217, 1, READY_ONE},
    {105, 208, 4, 217, 3, READY_ONE},    {2, 56, 4, 7, 1, READY_NONE},
    {3, 512, 4, 8, 1, READY_ONE},        {11, 324, 4, 115, 1, READY_ONE},
    {12, 64, 4, 113, 1, READY_ONE},      {29, 488, 4, 9, 1, READY_ONE},
    {30, 496, 4, 10, 1, READY_ONE},      {31, 476, 4, 11, 1, READY_ONE},
    {32, 760, 4, 12, 1, READY_ONE},      {33, 484, 4, 13, 1, READY_ONE},
    {4, 76, 4, 14, 1, READY_NONZERO},    {43, 76, 4, 109, 1, READY_NONZERO},
    {5, 80, 4, 15, 1, READY_NONZERO},    {6, 80, 4, 16, 1, READY_NONZERO},
    {34, 748, 4, 18, 1, READY_ONE},      {13, 56, 4, 20, 1, READY_NONZERO},
    {17, 232, 4, 24, 1, READY_ONE},      {45, 216, 4, 102, 1, READY_ONE},
    {23, 48, 6, 29, 3, READY_NONZERO},   {102, 84, 4, 29, 1, READY_NONZERO},
    {14, 68, 4, 33, 1, READY_ONE},       {15, 68, 4, 33, 1, READY_ONE},
    {22, 56, 4, 31, 1, READY_NONE},      {44, 116, 4, 32, 1, READY_ONE},
    {38, 88, 4, 91, 1, READY_NONZERO},   {86, 76, 4, 161, 1, READY_NONZERO},
    {41, 64, 4, 96, 1, READY_NONZERO},   {37, 60, 4, 101, 1, READY_NONE},
    {7, 52, 4, 88, 1, READY_NONE},       {39, 284, 4, 100, 1, READY_ONE},
    {42, 52, 4, 104, 1, READY_NONZERO},  {52, 340, 4, 123, 1, READY_ONE},
    {96, 56, 4, 176, 1, READY_NONZERO},  {98, 1600, 5, 178, 1, READY_NONE},
    {99, 48, 4, 179, 1, READY_NONE},     {40, 80, 4, 47, 1, READY_NONZERO},
    {36, 52, 4, 53, 1, READY_NONZERO},   {107, 68, 4, 201, 1, READY_NONZERO},
    {108, 52, 4, 214, 1, READY_NONE},    {103, 84, 4, 198, 1, READY_NONZERO},
    {110, 96, 4, 115, 1, READY_NONZERO}, {121, 80, 4, 235, 1, READY_NONZERO},
};

TEST_F(KernelRequestTest, EveryRequestIsRegisteredAsItsSendersExpect)
{
  // Rows are compared by position, so a change in registration order fails as well as a changed
  // value. The count is asserted first because the loop indexes both tables with it.
  int n = 0;
  const KernelRequestEntry* t = kernelRequestTable(&n);
  ASSERT_EQ(n, int(sizeof partTable / sizeof partTable[0]));

  MailboxState* savedState = Mailbox::stateP;
  auto* state = static_cast<MailboxState*>(std::calloc(1, sizeof(MailboxState)));
  Mailbox::stateP = state;
  // The handler table starts out empty, so each handler found below was put there by
  // RegisterTARNMailboxes and not by something that ran earlier.
  std::memset(Mailbox::handlerP, 0, sizeof Mailbox::handlerP);
  for (MailboxHandlerEntry& h : Mailbox::handlerP)
    h.threadName = UnknownThread;
  RegisterTARNMailboxes();

  for (int i = 0; i < n; i++) {
    const PartRow& want = partTable[i];
    SCOPED_TRACE("message " + std::to_string(want.type));
    EXPECT_EQ(t[i].type, want.type);
    EXPECT_EQ(t[i].partSize, want.size);
    EXPECT_EQ(int(t[i].allocClass), want.cls);
    EXPECT_EQ(t[i].readyTest, want.ready);
    // The handler table is indexed by message type, whereas t and partTable are indexed by
    // registration order.
    const MailboxHandlerEntry& h = Mailbox::handlerP[want.type];
    EXPECT_NE(h.rtnP, nullptr);
    EXPECT_EQ(int(h.threadName), want.threadName);
    EXPECT_EQ(int(h.disposition), want.disp);
    // Every mailbox of the class holds our block, which may be longer.
    EXPECT_GE(state->mailboxMaxSize[want.cls], want.size + MB_HEADER_GROWTH);
    // partSize already contains the peers' header, but bodySize does not, so the size of our own
    // Mailbox header is added here.
    EXPECT_GE(state->mailboxMaxSize[want.cls], int(sizeof(Mailbox)) + t[i].bodySize);
  }
  // Types 104 and 105 differ only in their disposition, 1 against 3, and types 14 and 15 only in
  // their number. Each pair must lead to one handler.
  EXPECT_EQ(Mailbox::handlerP[104].rtnP, Mailbox::handlerP[105].rtnP);
  EXPECT_EQ(Mailbox::handlerP[14].rtnP, Mailbox::handlerP[15].rtnP);
  Mailbox::stateP = savedState;
  std::free(state);
}

// --- Not ready

// Where each request with a ready test answers (the byte-range request in
// its not-served word; the one-way sync writes nothing).
int resultOffset(MailboxMsgType type)
{
  switch (type) {
    case MBOpenFile: return offsetof(MBOpenFileParms, result);
    case MBInodeDelete: case MBInodeDeleteAsync: return offsetof(MBInodeDeleteParms, result);
    case MBCreateFile: return offsetof(MBCreateFileParms, result);
    case MBCreateMix: return offsetof(MBCreateMixParms, result);
    case MBNoOp: return offsetof(MBNoOpParms, result);
    case MBLinkFile: return offsetof(MBLinkFileParms, result);
    case MBMkdir: return offsetof(MBMkdirParms, result);
    case MBRmdir: return offsetof(MBRmdirParms, result);
    case MBRename: return offsetof(MBRenameParms, result);
    case MBRemoveFile: return offsetof(MBRemoveFileParms, result);
    case MBFClearFile: case MBFPreAlloc: return offsetof(MBFClearFileParms, result);
    case MBFSyncFile: return offsetof(MBFSyncFileParms, result);
    case MBFTruncFile: return offsetof(MBFTruncFileParms, result);
    case MBSymlink: return offsetof(MBSymlinkParms, result);
    case MBSetBuffgFile: return offsetof(MBSetBuffgFileParms, result);
    case MBSetVRfattrFile: return offsetof(MBSetVRfattrFileParms, result);
    case MBChown: return offsetof(MBChownParms, result);
    case MBSyncOneFS: return offsetof(MBSyncOneFSParms, result);
    case MBMountBegin: case MBMountEnd: return offsetof(MBMountParms, result);
    case MBByteRange: return offsetof(MBByteRangeParms, notServed);
    case MBAcquireBRT: return offsetof(MBAcquireBRTParms, result);
    case MBRelinquishBRT: return offsetof(MBRelinquishBRTParms, result);
    case MBExpandLastBlock: return offsetof(MBExpandLastBlockParms, result);
    case MBPutACL: return offsetof(MBPutACLParms, result);
    case MBUpdateMtime: return offsetof(MBUpdateMtimeParms, result);
    case MBSetXAttr: return offsetof(MBSetXAttrParms, result);
    case MBIsFileMapped: return offsetof(MBIsFileMappedParms, result);
    case MBDio: return offsetof(MBDioParms, result);
    case MBTossBuffers: return offsetof(MBTossBuffersParms, result);
    case MBGetSnapDirMinSnapId: return offsetof(MBGetSnapDirMinSnapIdParms, result);
    case MBCopyDataOnWrite: return offsetof(MBCopyDataOnWriteParms, result);
    case MBIReadX: return offsetof(MBIReadXParms, result);
    case MBRetrieveDiskAddr: return offsetof(MBRetrieveDiskAddrParms, result);
    // A type without an entry gives -1, which stops the readiness test at its assertion. A new
    // request with a ready test needs its case here.
    default: return -1;
  }
}

// The ready word as the daemon's start and shutdown leave it: 0 before it
// is ready, 2 while it starts (some requests need exactly 1).
TEST_F(KernelRequestTest, RequestsWithAReadyTestAnswer116UntilTheDaemonIsReady)
{
  int n = 0;
  const KernelRequestEntry* t = kernelRequestTable(&n);
  for (int32_t word : {0, 2}) {
    ready(word);
    for (int i = 0; i < n; i++) {
      const KernelRequestEntry& e = t[i];
      // READY_ONE refuses both words, 0 and 2; READY_NONZERO refuses only 0. Message 1 is thus
      // tried twice, message 4 only with word 0, and message 8, which has no ready test, not at
      // all.
      bool refuses = e.readyTest == READY_ONE || (e.readyTest == READY_NONZERO && word == 0);
      // MBRemoteRetry is passed over because resultOffset has no answer word for it.
      if (!refuses || e.type == MBRemoteRetry)
        continue;
      SCOPED_TRACE("message " + std::to_string(e.type) + " ready " + std::to_string(word));
      TestMailbox box;
      e.handler(box.mb(e.type));
      if (e.type == MBSyncFS) {
        // The scan begins after the header, since mb() has already stored the message type there.
        for (size_t b = sizeof(Mailbox); b < sizeof box.bytes; b++)
          ASSERT_EQ(box.bytes[b], 0) << "the one-way sync writes nothing";
        continue;
      }
      int off = resultOffset(e.type);
      ASSERT_GE(off, 0);
      Errno r;
      // The answer lies at a byte offset that depends on the message, so it is copied out rather
      // than read through a block type.
      std::memcpy(&r, box.bytes + sizeof(Mailbox) + off, sizeof r);
      EXPECT_EQ(r, E_DAEMON_NOT_READY);
    }
  }
  // The 116 alone would not show that a handler stopped early; the count shows that none of the
  // counted operations ran on the way to it.
  EXPECT_EQ(seen.calls, 0);
}

// --- Parameter blocks that name too much

struct BadBlock {
  const char* what;
  MailboxMsgType type;
  void (*handler)(KernelMailbox*);
  void (*fill)(TestMailbox&);
  // The offset stands in each row because the loop treats blocks of many types alike. It counts
  // from the start of the parameter block, not of the mailbox.
  int resultOffset;
};

// Fills the whole array and leaves no room for a terminator, so reading this name as a string
// would run on into the fields behind it.
void longName(char* name) { std::memset(name, 'a', MB_NAME_BYTES); }

const BadBlock badBlocks[] = {
    {"create: name without its end", MBCreateFile, HandleMBCreateFile,
     [](TestMailbox& b) {
       // Only the name is at fault: the credential is in order, so the 22 cannot come from the
       // credential check. The other rows likewise fill in what their handler would otherwise
       // refuse first.
       auto* p = b.parms<MBCreateFileParms>();
       longName(p->name);
       setCred(p->cred, 0, 0);
     },
     offsetof(MBCreateFileParms, result)},
    {"create: empty name", MBCreateFile, HandleMBCreateFile,
     [](TestMailbox& b) { setCred(b.parms<MBCreateFileParms>()->cred, 0, 0); },
     offsetof(MBCreateFileParms, result)},
    {"create: no credential", MBCreateFile, HandleMBCreateFile,
     [](TestMailbox& b) { std::strcpy(b.parms<MBCreateFileParms>()->name, "f"); },
     offsetof(MBCreateFileParms, result)},
    {"create: inline credential with 33 groups", MBCreateFile, HandleMBCreateFile,
     [](TestMailbox& b) {
       auto* p = b.parms<MBCreateFileParms>();
       std::strcpy(p->name, "f");
       // One more than the 32 groups that the inline area holds;
       // BlocksAtTheirBoundsReachTheirOperation has 32 accepted.
       setCred(p->cred, 0, 33);
     },
     offsetof(MBCreateFileParms, result)},
    {"link: name without its end", MBLinkFile, HandleMBLinkFile,
     [](TestMailbox& b) {
       auto* p = b.parms<MBLinkFileParms>();
       longName(p->name);
       setCred(p->cred, 5, 0);
     },
     offsetof(MBLinkFileParms, result)},
    {"mkdir: name without its end", MBMkdir, HandleMBMkdir,
     [](TestMailbox& b) {
       auto* p = b.parms<MBMkdirParms>();
       longName(p->name);
       setCred(p->cred, 5, 0);
     },
     offsetof(MBMkdirParms, result)},
    {"rmdir: name without its end", MBRmdir, HandleMBRmdir,
     [](TestMailbox& b) {
       auto* p = b.parms<MBRmdirParms>();
       longName(p->name);
       setCred(p->cred, 5, 0);
     },
     offsetof(MBRmdirParms, result)},
    {"rename: target name without its end", MBRename, HandleMBRename,
     [](TestMailbox& b) {
       auto* p = b.parms<MBRenameParms>();
       // The source name is good, so the check has to go on to the second name to find the fault.
       std::strcpy(p->srcName, "a");
       longName(p->dstName);
       setCred(p->cred, 5, 0);
     },
     offsetof(MBRenameParms, result)},
    {"remove: name without its end", MBRemoveFile, HandleMBRemoveFile,
     [](TestMailbox& b) {
       auto* p = b.parms<MBRemoveFileParms>();
       longName(p->name);
       setCred(p->cred, 5, 0);
     },
     offsetof(MBRemoveFileParms, result)},
    {"remove: group count past the inline area", MBRemoveFile, HandleMBRemoveFile,
     [](TestMailbox& b) {
       auto* p = b.parms<MBRemoveFileParms>();
       std::strcpy(p->name, "victim");
       setCred(p->cred, 5, 1000);
     },
     offsetof(MBRemoveFileParms, result)},
    {"symlink: text that does not follow the name", MBSymlink, HandleMBSymlink,
     [](TestMailbox& b) {
       auto* p = b.parms<MBSymlinkParms>();
       std::strcpy(p->nameAndText, "link");
       // The text must start right behind the name's terminator. "link" takes bytes 0 to 4, so 5
       // is the only accepted start and 10 is refused.
       p->linkTextP = p->nameAndText + 10;
       setCred(p->cred, 5, 0);
     },
     offsetof(MBSymlinkParms, result)},
    {"symlink: text without its end", MBSymlink, HandleMBSymlink,
     [](TestMailbox& b) {
       auto* p = b.parms<MBSymlinkParms>();
       // The fill comes first and the name is copied over it. The name then ends at byte 4, while
       // the text from byte 5 runs to the end of the array without a terminator.
       std::memset(p->nameAndText, 't', MB_SYMLINK_BYTES);
       std::strcpy(p->nameAndText, "link");
       p->linkTextP = p->nameAndText + 5;
       setCred(p->cred, 5, 0);
     },
     offsetof(MBSymlinkParms, result)},
    {"set attributes: 17 attributes", MBSetXAttr, HandleMBSetXAttr,
     [](TestMailbox& b) { b.parms<MBSetXAttrParms>()->nAttrs = MB_XATTR_MAX + 1; },
     offsetof(MBSetXAttrParms, result)},
    {"set attributes: a negative count", MBSetXAttr, HandleMBSetXAttr,
     [](TestMailbox& b) { b.parms<MBSetXAttrParms>()->nAttrs = -1; },
     offsetof(MBSetXAttrParms, result)},
    {"preallocate: negative start", MBFPreAlloc, HandleMBFPreAlloc,
     [](TestMailbox& b) {
       auto* p = b.parms<MBFPreAllocParms>();
       p->oiP = reinterpret_cast<OpenInstance*>(0x2000);
       p->start = -1;
       p->length = 10;
     },
     offsetof(MBFPreAllocParms, result)},
    {"preallocate: a length past 64 bits", MBFPreAlloc, HandleMBFPreAlloc,
     [](TestMailbox& b) {
       auto* p = b.parms<MBFPreAllocParms>();
       p->oiP = reinterpret_cast<OpenInstance*>(0x2000);
       p->start = 4096;
       // 4096 + INT64_MAX does not fit a signed 64-bit offset. The longest length accepted with
       // this start is INT64_MAX - 4096.
       p->length = INT64_MAX;
     },
     offsetof(MBFPreAllocParms, result)},
    {"inode read: a negative buffer length", MBIReadX, HandleMBIReadX,
     [](TestMailbox& b) { b.parms<MBIReadXParms>()->bufLen = -4; },
     offsetof(MBIReadXParms, result)},
    {"mount: device name without its end", MBMountBegin, HandleMBMount,
     [](TestMailbox& b) {
       // The block holds only a pointer to the device name, and the handler reads it after this
       // function has returned, so the array must be static.
       static char dev[MB_NAME_BYTES];
       std::memset(dev, 'd', sizeof dev);
       b.parms<MBMountParms>()->nameP = dev;
       b.parms<MBMountParms>()->helperPid = -1;
     },
     offsetof(MBMountParms, result)},
    {"unmount: mount id 0", MBUnmount, HandleMBUnmount, [](TestMailbox&) {},
     offsetof(MBUnmountParms, result)},
    {"malloc: no size", MBMalloc, HandleMBMalloc, [](TestMailbox&) {},
     offsetof(MBMallocParms, result)},
};

TEST_F(KernelRequestTest, BlocksThatNameTooMuchAnswer22AndReachNoOperation)
{
  for (const BadBlock& c : badBlocks) {
    SCOPED_TRACE(c.what);
    TestMailbox box;
    KernelMailbox* mbP = box.mb(c.type);
    c.fill(box);
    c.handler(mbP);
    Errno r;
    std::memcpy(&r, box.bytes + sizeof(Mailbox) + c.resultOffset, sizeof r);
    EXPECT_EQ(r, E_INVAL);
  }
  // No row may reach a counted operation, so a handler that did its work first and answered 22
  // afterwards would fail here.
  EXPECT_EQ(seen.calls, 0);
}

// The inline symlink text right after the name, and a credential of 32
// groups (the inline area's most), are accepted.
TEST_F(KernelRequestTest, BlocksAtTheirBoundsReachTheirOperation)
{
  TestMailbox sym;
  auto* s = sym.parms<MBSymlinkParms>();
  std::strcpy(s->nameAndText, "link");
  // The text starts at byte 5, directly after "link" and its terminator, and linkTextP below must
  // point to that same byte.
  std::strcpy(s->nameAndText + 5, "target");
  s->linkTextP = s->nameAndText + 5;
  setCred(s->cred, 5, 32);
  HandleMBSymlink(sym.mb(MBSymlink));
  EXPECT_EQ(s->result, E_OK);

  TestMailbox pre;
  auto* p = pre.parms<MBFPreAllocParms>();
  p->oiP = reinterpret_cast<OpenInstance*>(0x2000);
  p->start = 4096;
  // The end, 4096 + (INT64_MAX - 4096), is exactly INT64_MAX, the last value that does not
  // overflow.
  p->length = INT64_MAX - 4096;
  HandleMBFPreAlloc(pre.mb(MBFPreAlloc));
  EXPECT_EQ(p->result, E_OK);
  // One call for the symlink and one for the preallocation. Both result words started as 0, so it
  // is this count that proves the operations were reached.
  EXPECT_EQ(seen.calls, 2);
}

// The target a rename replaces is a removal of the kernel's own: the kernel
// ends its node of that file itself, so the target's last close within the
// rename need not ask it to.
TEST_F(KernelRequestTest, ARenameServesTheReplacedTargetAsTheKernelsOwnRemoval)
{
  // The main thread is registered only if it is not known yet, as an earlier test in the same
  // process may have done it.
  if (Thread::currentThP() == nullptr)
    ThreadRegisterMain();
  TestMailbox box;
  auto* p = box.parms<MBRenameParms>();
  std::strcpy(p->srcName, "a");
  std::strcpy(p->dstName, "b");
  // KVLRename asks about inode 9 with genFound, so this id needs the same generation for the two
  // to name one file.
  p->dstUID = FileUID{9, seen.genFound, 0};
  setCred(p->cred, 5, 0);
  HandleMBRename(box.mb(MBRename));
  EXPECT_EQ(p->result, E_OK);
  EXPECT_TRUE(seen.renameTargetIsKernels);
  EXPECT_FALSE(removedForItsKernel(p->dstUID));   // only while the rename runs
}

TEST_F(KernelRequestTest, CreateHandsBackOnlyWhatItsFlagsAskForAndAlwaysTheNewFilesId)
{
  struct Case {
    int flags;
    bool file, instance;
  };
  // A file handed back goes on to the kernel thread under the file's mutex,
  // which needs a cached file: these cases hand none back.
  for (Case c : {Case{0, false, false}, Case{CR_RETURN_INSTANCE, false, true}}) {
    SCOPED_TRACE(c.flags);
    TestMailbox box;
    auto* p = box.parms<MBCreateFileParms>();
    std::strcpy(p->name, "new");
    setCred(p->cred, 0, 0);
    // KVLCreate fills both pointers whenever it gets places for them, so a pointer that was not
    // asked for and is null in the block was kept back by the handler.
    p->requestFlags = c.flags;
    HandleMBCreateFile(box.mb(MBCreateFile));
    EXPECT_EQ(p->result, E_OK);
    EXPECT_EQ(p->newUID.inodeNum, 77);
    EXPECT_EQ(p->ofP != nullptr, c.file);
    EXPECT_EQ(p->oiP != nullptr, c.instance);
  }
}

TEST_F(KernelRequestTest, AnOpenOfAClosedFileSystemAnswers2AndNoInstance)
{
  for (Errno answer : {E_FS_CLOSED, Errno(E_ACCES), Errno(E_OK)}) {
    seen.openAnswer = answer;
    TestMailbox box;
    auto* p = box.parms<MBOpenFileParms>();
    setCred(p->cred, 5, 0);
    HandleMBOpenFile(box.mb(MBOpenFile));
    // Only 208 is turned into E_NOENT; E_ACCES must come through unchanged. KVLOpen sets an
    // instance in all three cases, so the null after a failure is the handler's doing.
    EXPECT_EQ(p->result, answer == E_FS_CLOSED ? Errno(E_NOENT) : answer);
    EXPECT_EQ(p->oiP != nullptr, answer == E_OK);
  }
}

// --- Mounting and unmounting

class MountRequestTest : public KernelRequestTest {
 protected:
  StripeGroup sg;
  char name[4] = "fs1";

  void SetUp() override
  {
    KernelRequestTest::SetUp();
    sg.nameP = name;   // not the segment's: given back before the object goes
    sg.mountId = 5;
    sg.useCount = 1;   // the mount's own use: a request's is never the last
    // The handlers find the file system through the global table, so its mutex must be ready
    // before the condition variable that is bound to it, and both before the entry is added.
    StripeGroupCfg::SGTableMutex.init(mtxStripeGroupTable);
    StripeGroupCfg::SGTableCond.init(&StripeGroupCfg::SGTableMutex, cvStripeGroupTable);
    StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = &sg;
  }
  void TearDown() override
  {
    // Takes away the last entry, which is ours as long as a test leaves the table as long as it
    // found it.
    StripeGroupCfg::stripeGroupP[--StripeGroupCfg::nStripeGroups] = nullptr;
    sg.nameP = nullptr;
    KernelRequestTest::TearDown();
  }
  // Runs one mount request in a fresh mailbox. A helperPid of -1 means that there is no helper;
  // the mount id 5 and the name match the entry SetUp put into the table.
  Errno mount(int helperPid)
  {
    TestMailbox box;
    auto* p = box.parms<MBMountParms>();
    p->mountId = 5;
    p->nameP = name;
    p->helperPid = helperPid;
    HandleMBMount(box.mb(MBMountBegin));
    return p->result;
  }
  Errno unmount(int mountId)
  {
    TestMailbox box;
    box.parms<MBUnmountParms>()->mountId = mountId;
    HandleMBUnmount(box.mb(MBUnmount));
    return box.parms<MBUnmountParms>()->result;
  }
};

TEST_F(MountRequestTest, AMountWithoutAHelperLooksForNoSocket)
{
  EXPECT_EQ(mount(-1), E_OK);
  EXPECT_EQ(seen.sockLookups, 0);
  EXPECT_EQ(seen.mountSock, -1);
  EXPECT_EQ(seen.mountId, 5u);
  EXPECT_EQ(seen.pendingDone, 0);
  // The request holds the file system while it runs and must give that use back, leaving the
  // mount's own 1. The tests below check the same after late, failed and unmounting requests.
  EXPECT_EQ(sg.useCount, 1);
}

TEST_F(MountRequestTest, AHelpersPendingMountFoundLateMountsWithItsSocketAndIsEnded)
{
  seen.sockFoundAt = 3;
  EXPECT_EQ(mount(4321), E_OK);
  EXPECT_EQ(seen.sockLookups, 3);
  EXPECT_EQ(seen.mountSock, 9);
  EXPECT_EQ(seen.mountPid, 4321);
  // The pending mount must be ended once, however many lookups it took to find it.
  EXPECT_EQ(seen.pendingDone, 1);
  EXPECT_EQ(sg.useCount, 1);
}

// The helper's command holds the panicked file system, so a wait for its
// cleanup would last until the command gave up.
TEST_F(MountRequestTest, AHelpersMountOfAPanickedFileSystemEndsAtOnceWithItsReason)
{
  sg.panicked = 1;
  sg.panicReason = 212;
  EXPECT_EQ(mount(4321), Errno(212));
  // Without a recorded reason the request still has to fail, so it answers E_PANIC instead of the
  // reason's 0.
  sg.panicReason = 0;
  EXPECT_EQ(mount(4321), E_PANIC);
  sg.panicked = 0;
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(seen.sockLookups, 0);
  // Two mounts were refused, and each one ended its helper's pending mount although it never
  // looked for the socket.
  EXPECT_EQ(seen.pendingDone, 2);
  EXPECT_EQ(sg.useCount, 1);
}

TEST_F(MountRequestTest, TheArmedTriggerPointFailsOneMountWith10)
{
  ASSERT_TRUE(TriggerPoint::arm("MBMountFail", 1));
  EXPECT_EQ(mount(-1), E_CHILD);
  EXPECT_EQ(MBMountFailTP.remaining, -1) << "disarmed once it fired";
  EXPECT_EQ(mount(-1), E_OK);
  // Of the two mounts only the second reached KVLMountFS; the trigger point stopped the first
  // before it.
  EXPECT_EQ(seen.calls, 1);
}

TEST_F(MountRequestTest, UnmountOfAMountIdNotKnownHereSucceedsAndAKnownOneUnmounts)
{
  // No entry has mount id 77, so there is nothing to unmount and the request succeeds without
  // reaching KVLUnmountFS. Mount id 0, by contrast, is refused with 22.
  EXPECT_EQ(unmount(77), E_OK);
  EXPECT_EQ(seen.unmounts, 0);
  EXPECT_EQ(unmount(5), E_OK);
  EXPECT_EQ(seen.unmounts, 1);
  EXPECT_EQ(sg.useCount, 1);
}

// --- A remove forwarded to the metanode

void le(std::string& s, uint64_t v, int bytes)
{
  // Appends the low bytes of v, least significant first, whatever the byte order of the machine:
  // le(s, 0x01020304, 4) adds 04 03 02 01. Bits beyond the given number of bytes are dropped.
  for (int i = 0; i < bytes; i++)
    s.push_back(char(v >> (8 * i)));
}

class ForwardedRemoveTest : public KernelRequestTest {
 protected:
  StripeGroup sg;
  TestMailbox box;
  MBRemoveFileParms* p = nullptr;

  void SetUp() override
  {
    KernelRequestTest::SetUp();
    // Stored low byte first, these two words are the bytes 1 to 8 in order, which is what the
    // message test expects at its start.
    sg.uid = DiskUID{{0x04030201, 0x08070605}};
    p = box.parms<MBRemoveFileParms>();
    p->sgP = &sg;
    p->dirUID = FileUID{3, GenNum::of(1), 0};
    std::strcpy(p->name, "victim");
    // The kernel's generation 9 must not turn up in the message. The remove starts with the
    // generation unknown, and the message carries the one KVLRemove found.
    p->victimUID = FileUID{31, GenNum::of(9), 2};
    setCred(p->cred, 501, 2);
    p->cred.credP->credFlags = 0;
    p->cred.credP->groups[0] = 20;
    p->cred.credP->groups[1] = 0x01020304;
    p->smbMode = 6;
    p->noOplockCheck = 1;
  }
  Errno run()
  {
    HandleMBRemoveFile(box.mb(MBRemoveFile));
    return p->result;
  }
};

TEST_F(ForwardedRemoveTest, TheMessageCarriesTheFilesTheOptionsAndTheCredential)
{
  // E_DATA_SHIPPING from the local remove is what makes the handler forward the request to the
  // metanode. No metanode answer is prepared, so the send succeeds.
  seen.removeAnswers = {E_DATA_SHIPPING};
  EXPECT_EQ(run(), E_OK);
  ASSERT_EQ(seen.sends, 1);

  std::string info;
  // The fixed part built here comes to 56 bytes: the 8 of the id, 16 for each of the two files,
  // and four words of 4. Generations are high byte first, unlike the numbers around them.
  for (int b = 1; b <= 8; b++)
    info.push_back(char(b));                   // the file system's id, raw
  le(info, 3, 8);                              // directory inode
  info += std::string("\0\0\0\1", 4);          // its generation, disk order
  le(info, 0, 4);                              // its snapshot
  le(info, 31, 8);                             // the file
  info += std::string("\0\1\0\5", 4);          // the generation the remove found
  le(info, 2, 4);
  le(info, 0, 4);                              // no kernel operation's context
  le(info, 6, 4);                              // share mode
  le(info, 1, 4);                              // no oplock check
  le(info, 0, 4);
  EXPECT_EQ(seen.info, info);

  // The second part is the name with its terminator, 7 bytes, and the credential right behind it
  // without padding: user, group, a 2-byte group count, 2 more bytes, then 4 for each group.
  std::string name("victim\0", 7);
  le(name, 501, 4);
  le(name, 100, 4);
  le(name, 2, 2);
  le(name, 0, 2);
  le(name, 20, 4);
  le(name, 0x01020304, 4);
  EXPECT_EQ(seen.namePart, name);
}

TEST_F(ForwardedRemoveTest, TheMetanodesAnswersDecideWhatHappensNext)
{
  struct Case {
    const char* what;
    std::deque<Seen::Answer> answers;
    Errno result;
    int removes, queries, sends;
  };
  const Case cases[] = {
      {"the metanode removes it", {{VrcReply::success, 0, 0}}, E_OK, 1, 1, 1},
      {"the metanode refuses", {{VrcReply::success, 0, E_ACCES}}, E_ACCES, 1, 1, 1},
      {"the file moved on: ask for the metanode again, remove once",
       {{VrcReply::success, 0, E_DATA_SHIPPING}, {VrcReply::success, 0, 0}}, E_OK, 1, 2, 2},
      {"the metanode failed: start again with the generation unknown",
       {{VrcReply::node_failed, E_NODE_FAILED, 0}, {VrcReply::success, 0, 0}}, E_OK, 2, 2, 2},
      {"no metanode: start again",
       {{VrcReply::handler_error, E_NO_MNODE, 0}, {VrcReply::success, 0, 0}}, E_OK, 2, 2, 2},
      {"another send error is the answer", {{VrcReply::handler_error, E_IO, 0}}, E_IO, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen = Seen();
    // Two are queued because a request that starts again calls KVLRemove a second time and must be
    // sent to the metanode again. Cases that remove once leave the second unused.
    seen.removeAnswers = {E_DATA_SHIPPING, E_DATA_SHIPPING};
    seen.answers = c.answers;
    EXPECT_EQ(run(), c.result);
    // The three counts tell the two kinds of retry apart. A file that moved on repeats only the
    // query and the send, giving 1, 2, 2; a failed or absent metanode repeats the remove as well,
    // giving 2, 2, 2.
    EXPECT_EQ(seen.calls, c.removes);
    EXPECT_EQ(seen.queries, c.queries);
    EXPECT_EQ(seen.sends, c.sends);
    for (const FileUID& t : seen.removeTargets)
      EXPECT_EQ(t.gen.raw, GenNum::any) << "every remove starts with the generation unknown";
  }
}

// A metanode that keeps answering that the file moved on ends the request
// instead of holding the kernel thread for ever.
TEST_F(ForwardedRemoveTest, AMetanodeThatKeepsMovingEndsTheRequest)
{
  seen.removeAnswers = {E_DATA_SHIPPING};
  // Far more answers than the handler may use up. If they ran out, the next send would succeed and
  // hide an endless retry; the check below for fewer than 1000 sends leaves the exact limit open.
  for (int i = 0; i < 1000; i++)
    seen.answers.push_back({VrcReply::success, 0, E_DATA_SHIPPING});
  EXPECT_EQ(run(), E_DATA_SHIPPING);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_LT(seen.sends, 1000);
}

TEST_F(ForwardedRemoveTest, TheMetanodeReadsTheCredentialAndRefusesOneThatDoesNotFit)
{
  seen.removeAnswers = {E_DATA_SHIPPING};
  ASSERT_EQ(run(), E_OK);
  // The metanode receives the two parts as one run of bytes, so joining what was sent checks the
  // sender's encoding against the receiver's decoding.
  const std::string msg = seen.info + seen.namePart;
  // Room for the fixed part and 8 groups, aligned because it is read as an ext_cred_t. The message
  // carries 2 groups, so the refusals below do not come from a lack of room.
  alignas(8) unsigned char credBuf[CRED_FIXED_BYTES + 4 * 8];
  auto* cred = reinterpret_cast<ext_cred_t*>(credBuf);
  MnRemoveRequest r{};
  const char* name = nullptr;
  auto decode = [&](const std::string& m) {
    return decodeRemoveRequest(reinterpret_cast<const uint8_t*>(m.data()), uint32_t(m.size()),
                               false, &r, &name, cred, sizeof credBuf);
  };
  ASSERT_EQ(decode(msg), E_OK);
  EXPECT_STREQ(name, "victim");
  EXPECT_EQ(r.dirUID.inodeNum, 3);
  EXPECT_EQ(r.targetUID.inodeNum, 31);
  EXPECT_EQ(r.targetUID.gen.value(), 0x10005u);
  EXPECT_EQ(r.smbMode, 6);
  EXPECT_EQ(r.noOplockCheck, 1u);
  EXPECT_EQ(cred->uid, 501u);
  EXPECT_EQ(cred->gid, 100u);
  ASSERT_EQ(cred->nGroups, 2);
  EXPECT_EQ(cred->groups[1], 0x01020304u);

  // The credential starts after the fixed part and the 7 bytes of "victim" with its terminator.
  const size_t credAt = MN_INFO_BYTES + 7;
  std::string moreGroups = msg;
  // The group count follows the 4-byte user and the 4-byte group, and its low byte comes first.
  // Raising it from 2 to 3 claims 4 bytes more than the message has.
  moreGroups[credAt + 8] = 3;   // claims a third group it does not carry
  std::string unterminated = msg.substr(0, MN_INFO_BYTES) + std::string(300, 'n');
  struct Case {
    const char* what;
    std::string m;
    Errno want;
  };
  // A message that ends cleanly after the name has no credential and is answered with E_PERM. Any
  // damage to the layout, such as 6 credential bytes or 4 bytes too many, gives E_INVAL instead.
  const Case cases[] = {
      {"no credential", msg.substr(0, credAt), E_PERM},
      {"a group count past the credential's bytes", moreGroups, E_INVAL},
      {"bytes after the groups", msg + "xxxx", E_INVAL},
      {"half a credential", msg.substr(0, credAt + 6), E_INVAL},
      {"a name without its end", unterminated, E_INVAL},
      {"an empty name", msg.substr(0, MN_INFO_BYTES) + std::string(1, '\0'), E_INVAL},
      {"a short fixed part", msg.substr(0, MN_INFO_BYTES - 1), E_INVAL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode(c.m), c.want) << c.what;
}

TEST(MNodeRemoveReply, ItsErrorIsMappedFromAnotherNumberingAndAShortOneIsRefused)
{
  uint8_t reply[MN_REMOVE_REPLY_BYTES];
  encodeRemoveReply(31, 45, reply);
  NodeChar native = myNodeChar, other = myNodeChar;
  // Changing only osKind marks the reply as coming from a node with another error numbering. The
  // bytes decoded are the same both times: 45 stays 45 for the native sender and goes through
  // OruToLinuxErrno for the other, while the inode is not mapped.
  other.osKind = 0;
  int64_t inode = 0;
  Errno err = 0;
  ASSERT_EQ(decodeRemoveReply(reply, sizeof reply, &native, &inode, &err), E_OK);
  EXPECT_EQ(inode, 31);
  EXPECT_EQ(err, 45);
  ASSERT_EQ(decodeRemoveReply(reply, sizeof reply, &other, &inode, &err), E_OK);
  EXPECT_EQ(err, OruToLinuxErrno(45));
  // One byte less than the fixed reply size is enough for a refusal, so a cut-off reply is never
  // read in part.
  EXPECT_EQ(decodeRemoveReply(reply, sizeof reply - 1, &native, &inode, &err), E_INVAL);
}

}  // namespace
