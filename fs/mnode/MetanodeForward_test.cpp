// The metanode's side of the file operations other nodes forward to it, on
// a one-node file system with its log: a remove, a truncate and a clear
// arrive as the forwarding node encodes them, are carried out here and
// answered as the requester reads the answer; a requester that failed
// meanwhile changes nothing; a remove runs with the credential it carries.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>
#include <string>
#include <vector>

#include "classes/vrcomm/NodeTableCalls.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/meta/FileRepair.h"
#include "fs/names/Create.h"
#include "fs/names/DirOps.h"
#include "fs/meta/FileLifeTestEnv.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/KernelRequests.h"
#include "fs/mnode/MNodeMsgs.h"
#include "fs/mnode/Metanode.h"
#include "fs/mnode/MevMnodeState.h"
#include "karvd/ConfigSettings.h"
#include "tasking/TestThreads.h"
#include "fs/names/Names.h"
#include "fs/cache/OpenFile.h"
#include "stripe/StripeGroupTable.h"

// Whether the requesting node counts as failed since its request was sent,
// answered by a node table of the test's own; the program has no cluster
// configuration, so its other answers are the least ones.
bool requesterFailed = false;
const VrcNodeTable requesterTable = [] {
  VrcNodeTable t = vrcNoNodeTable;
  // The lambda captures nothing and reads the global flag at the moment it is called, so a test
  // can flip requesterFailed after SetUp has installed the table and the next request sees the new
  // value.
  t.hasFailed = [](int32_t, uint32_t) { return requesterFailed; };
  return t;
}();

// What the metanode's remove was asked, and what it answers: the file
// system's own remove unless a test scripts the answer.
struct RemoveCall {
  int calls = 0;
  FileUID dir{}, target{};
  std::string name;
  // The -1 in kind and smbMode marks a value not yet recorded, so a check against 1 or 2 can't
  // pass on a remove that never ran.
  int kind = -1;
  int smbMode = -1;
  unsigned noOplockCheck = 0;
  bool hadCred = false;
  ext_cred_t cred{};
  std::vector<uint32_t> groups;
  // While this is false the wrapper runs the real remove and ignores answer and answerInode; a
  // test that wants those two used has to set it after resetting removeCall.
  bool scripted = false;
  Errno answer = E_OK;
  int answerInode = -1;
} removeCall;
// These names follow the linker's wrap convention: __real_ and __wrap_ in front of the mangled
// name of KVLRemove. The mangled name encodes the parameter types, so a change to that signature
// must be carried into both names and into the link option, or calls no longer come through here.
extern "C" Errno __real__Z9KVLRemoveP11StripeGroup7FileUIDPKciPS1_N9LockModes12LockModeEnumEjP10ext_cred_t(
    StripeGroup*, FileUID, const char*, int, FileUID*, LkObj::LockModeEnum, unsigned, ext_cred_t*);
extern "C" Errno __wrap__Z9KVLRemoveP11StripeGroup7FileUIDPKciPS1_N9LockModes12LockModeEnumEjP10ext_cred_t(
    StripeGroup* sg, FileUID dir, const char* name, int kind, FileUID* fileIdP,
    LkObj::LockModeEnum smbMode, unsigned noOplockCheck, ext_cred_t* credP)
{
  RemoveCall& c = removeCall;
  c.calls++;
  c.dir = dir;
  // The target is copied before the remove runs because fileIdP is also an output: the scripted
  // path below overwrites its inode number. It is read without a check, so callers must pass a
  // file id.
  c.target = *fileIdP;
  c.name = name;
  c.kind = kind;
  c.smbMode = smbMode;
  c.noOplockCheck = noOplockCheck;
  c.hadCred = credP != nullptr;
  // The credential is copied by value, since the test looks at it after the handler has returned.
  // The group list is copied separately by nGroups, because it may run on past the entries
  // declared inside ext_cred_t, which the plain struct copy would not bring along.
  if (credP != nullptr) {
    c.cred = *credP;
    c.groups.assign(credP->groups, credP->groups + credP->nGroups);
  }
  if (!c.scripted)
    return __real__Z9KVLRemoveP11StripeGroup7FileUIDPKciPS1_N9LockModes12LockModeEnumEjP10ext_cred_t(
        sg, dir, name, kind, fileIdP, smbMode, noOplockCheck, credP);
  // A scripted answer replaces just the inode number; the generation and snapshot in the caller's
  // file id stay as they came in.
  fileIdP->inodeNum = c.answerInode;
  return c.answer;
}

// The storage-network clients' state as its subsystem would keep it, with
// what the commands asked of it.
struct MevScript {
  int setUps = 0, tearDowns = 0;
  // Empty means that no command got as far as setting sizes; tests rely on this to show that a
  // refused request changed nothing.
  std::vector<long long> sizes;
  HiResTime lease;
  // A non-zero value, so that a reply whose result word was left at zero fails the comparison.
  unsigned unlockResult = 7;
} mevScript;
// Attaches a fresh state that is already pinned once for the caller. The handler has to give that
// pin back: the active map test expects the count at 0 once the command is over.
Errno mevSetupMnodeState(OpenFile* of)
{
  auto* st = new MevMNodeState(0, 0);
  st->mevMNStatePin = 1;
  of->mevMNodeStateP = st;
  mevScript.setUps++;
  return E_OK;
}
// Marks the state locked without blocking, and reports E_NOENT when the file has none. Tests read
// the flag afterwards to see that a handler released what it took.
Errno lockMevMNodeState(OpenFile* of)
{
  MevMNodeState* st = mevMNodeStateOf(of);
  if (st == nullptr)
    return E_NOENT;
  st->mevMNStateLocked = true;
  return E_OK;
}
// Reads the state without a null check, so the unlock has to come before the state is torn down.
void unlockMevMNodeState(OpenFile* of) { mevMNodeStateOf(of)->mevMNStateLocked = false; }
void doMevClearMNState(OpenFile* of)
{
  // Deleting and clearing the pointer go together: the fixture's TearDown deletes whatever state
  // is still attached, and a stale pointer would be freed twice.
  delete mevMNodeStateOf(of);
  of->mevMNodeStateP = nullptr;
  mevScript.tearDowns++;
}
Errno mevUpdateMnodeState(OpenFile*, HiResTime expiry, unsigned)
{
  mevScript.lease = expiry;
  return E_OK;
}
Errno mevUnlockMnodeState(OpenFile*, unsigned* resultP, FSOperation*, unsigned)
{
  *resultP = mevScript.unlockResult;
  return E_OK;
}
Errno mevSetMnodeSizes(FSOperation*, OpenFile*, long long size, long long allocated,
                       long long hyper)
{
  // Kept in argument order, so a handler that swapped two of the sizes would fail the comparison
  // with the numbers sent.
  mevScript.sizes = {size, allocated, hyper};
  return E_OK;
}

// The repair of a file's replicas as the metanode was asked for it.
struct RepairScript {
  int calls = 0;
  uint64_t inode = 0;
  uint32_t options = 0;
  int resultFlag = 1;
  Errno err = E_OK;
} repairScript;
Errno KVLRepairFile(StripeGroup*, FileUID fileId, int options, unsigned* resultP, BrokenAddrMsg*)
{
  RepairScript& r = repairScript;
  r.calls++;
  r.inode = uint64_t(fileId.inodeNum);
  r.options = uint32_t(options);
  EXPECT_EQ(*resultP, 1) << "the result flag starts at 1";
  *resultP = r.resultFlag;
  return r.err;
}

namespace {

// Differs from address 1, which MetanodeMev gives this node, so the requester is a remote node
// there.
constexpr int32_t REQUESTER = 2;

// The answers the handlers send back to the requester, as it receives them.
struct Answers {
  // One entry per reply, so the size of the vector counts replies and an empty reply still shows
  // up as an empty entry. The initializer of saved runs before the constructor body replaces the
  // transport. Use one Answers at a time: cur is a single static pointer, needed because the
  // transport is a plain function, and the destructor doesn't set it back to an outer object.
  std::vector<std::vector<uint8_t>> bodies;
  VrcTransportFn saved = vrcTransport;
  static Answers* cur;
  Answers()
  {
    cur = this;
    vrcTransport = capture;
  }
  ~Answers() { vrcTransport = saved; }
  static Errno capture(int32_t node, const struct iovec* iov, int iovcnt, uint32_t, uint32_t)
  {
    EXPECT_EQ(node, REQUESTER);
    std::vector<uint8_t> body;
    // Starts at 1 to leave out the first piece, so a body holds just the handler's own answer,
    // joined from however many pieces it was sent in.
    for (int i = 1; i < iovcnt; i++) {
      auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
      body.insert(body.end(), p, p + iov[i].iov_len);
    }
    cur->bodies.push_back(body);
    return E_OK;
  }
};
Answers* Answers::cur;

// A message from the requester as the RPC layer hands it to a handler.
Errno deliver(VrcHandler h, int type, std::vector<uint8_t> body, int* repliedP = nullptr)
{
  // The header and context are built by hand and the handler is called directly, with no dispatch
  // by message type. Passing myNodeChar as the sender's characteristics means the body must be
  // encoded in this node's byte order. The handler gets a pointer into deliver's own copy of the
  // body, so callers can reuse their message.
  VrcMsgHeader hdr;
  hdr.service = MN_SERVICE;
  hdr.version = MN_SERVICE_VERSION;
  hdr.sourceNode = REQUESTER;
  hdr.msg_type = uint8_t(type);
  hdr.msg_len = uint32_t(body.size());
  NodeIncarnation inc;
  inc.node = REQUESTER;
  RpcContext ctx{&hdr, &inc, &myNodeChar, 0};
  Errno e = h(&ctx, body.data());
  if (repliedP != nullptr)
    *repliedP = ctx.replied;
  return e;
}

class MetanodeForward : public FileLifeTestEnv {
 protected:
  void SetUp() override
  {
    setUpLife();
    StripeGroupDesc& d = sg()->sgDesc;
    // One replica of data and of metadata, as default and as maximum, in keeping with a file
    // system on a single node.
    d.defaultDataReplicas = d.defaultMaxDataReplicas = 1;
    d.defaultMetadataReplicas = d.defaultMaxMetadataReplicas = 1;
    // The file system as a mounted one of the node's table, by its id.
    sg()->mounted = 1;
    sg()->uid = DiskUID{{0x4D4E4657, 0x54455354}};
    // Appended at the end of the table; TearDown removes the last entry, so a test must not leave
    // another file system registered behind this one.
    StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = sg();
    requesterFailed = false;
    // TearDown puts back vrcNoNodeTable itself and not a saved pointer, which is right only if
    // that was the table in place here.
    ASSERT_EQ(vrcNodeTableP, &vrcNoNodeTable);
    vrcNodeTableP = &requesterTable;
  }
  void TearDown() override
  {
    requesterFailed = false;
    vrcNodeTableP = &vrcNoNodeTable;
    StripeGroupCfg::stripeGroupP[--StripeGroupCfg::nStripeGroups] = nullptr;
    sg()->mounted = 0;
    tearDownLife();
  }

  // All zero: user 0, group 0 and no supplementary groups, which the tests use as the superuser.
  ext_cred_t root{};

  FileUID create(const char* name)
  {
    OpenInstance* oi = nullptr;
    unsigned existed = 0;
    FileUID fid{};
    EXPECT_EQ(KVLCreate(sg(), rootUID(), name, KO_READ | KO_WRITE, &root, CREATE_USERFILE,
                        0100644, 022, 0, &fid, nullptr, &oi, 0, 0, &existed),
              E_OK);
    // Closes the instance that the create opened, so the file starts out empty and not held open
    // by the test.
    if (oi != nullptr) {
      EXPECT_EQ(KVLClose(oi, 0), E_OK);
    }
    return fid;
  }
  Errno lookup(const char* name, FileUID* fidP) { return lookupFile(rootUID(), name, sg(), fidP); }
  // Reads the size from the inode under the file lock, checking the generation in fid. It returns
  // -1 if the file or its inode can't be had, which no expected size equals, and releases the lock
  // on both paths.
  int64_t sizeOf(FileUID fid)
  {
    FSOperation op;
    OpenFile* of = nullptr;
    EXPECT_EQ(op.createLockedFile(sg(), fid, olmNone, LkObj::rf, &of, nullptr, 0), E_OK);
    int64_t size = -1;
    if (of != nullptr && of->metadata.getInode(fid.gen, 0, nullptr) == E_OK)
      size = of->metadata.inode.h.fileSize;
    op.relFileLock();
    return size;
  }

  // The forwarding node's two parts of a remove of name in the root.
  std::vector<uint8_t> removeMsg(const char* name, FileUID target, const ext_cred_t* cred,
                                 uint32_t context = 1, int smbMode = 0, uint32_t noOplockCheck = 0)
  {
    MnRemoveRequest r{};
    mnFsIdOf(sg(), r.fsId);
    r.dirUID = rootUID();
    r.targetUID = target;
    r.context = context;
    r.smbMode = smbMode;
    r.noOplockCheck = noOplockCheck;
    std::vector<uint8_t> m(MN_INFO_BYTES);
    encodeRemoveInfo(r, m.data());
    // Without a credential the second part is just the name and its terminating zero byte. The
    // handler can still read such a message, and answers it with E_PERM instead of failing to
    // decode it.
    if (cred == nullptr) {
      m.insert(m.end(), name, name + std::strlen(name) + 1);
      return m;
    }
    std::vector<uint8_t> part(size_t(mnRemoveNamePartBytes(name, cred)));
    encodeRemoveNamePart(name, cred, part.data());
    m.insert(m.end(), part.begin(), part.end());
    return m;
  }
  MnRangeRequest rangeReq(FileUID fid, int64_t first, int64_t second)
  {
    // The two numbers depend on the operation. For a truncate, first is the new size and second
    // the size the requester expects, compared when checkSize is set. For a clear, first is the
    // offset and second the length.
    MnRangeRequest r{};
    mnFsIdOf(sg(), r.fsId);
    r.fileUID = fid;
    r.first = first;
    r.second = second;
    r.flags = KO_WRITE;   // the requester's instance was opened for writing
    // Must not be 0: the handlers refuse a request without an operation context.
    r.context = 1;
    return r;
  }
  static std::vector<uint8_t> truncMsg(const MnRangeRequest& r)
  {
    std::vector<uint8_t> m(MN_INFO_BYTES);
    encodeFTruncInfo(r, m.data());
    return m;
  }
  static std::vector<uint8_t> clearMsg(const MnRangeRequest& r)
  {
    std::vector<uint8_t> m(MN_INFO_BYTES);
    encodeFClearInfo(r, m.data());
    return m;
  }
  // The remove's answer as the requester reads it.
  static void readRemoveReply(const std::vector<uint8_t>& body, int64_t* inodeP, Errno* errP)
  {
    // A failed assertion leaves this helper but not the calling test, so callers preset their
    // inode and error to -1 and their later checks then fail too.
    ASSERT_EQ(body.size(), size_t(MN_REMOVE_REPLY_BYTES));
    ASSERT_EQ(decodeRemoveReply(body.data(), uint32_t(body.size()), &myNodeChar, inodeP, errP),
              E_OK);
  }
};

// The remove runs with what the request carries, field for field, and
// above all with the requester's credential; its answer, failure or not,
// travels in the one reply.
TEST_F(MetanodeForward, AForwardedRemoveRunsHereWithTheCarriedCredentialAndAnswersInItsReply)
{
  // nGroups is 3 but the credential is initialised with one group, 7; more has to follow it
  // directly so that reading three entries from groups yields 7, 8 and 9. A member put between
  // them would break the list.
  struct Cred {
    ext_cred_t c;
    uint32_t more[2];
  } user{{1000, 100, 3, 0, {7}}, {8, 9}};
  // The generation has four different bytes, so a swapped byte order on the way would be noticed.
  FileUID target{17, GenNum(0x01020304), 0};
  struct Case {
    const char* what;
    const ext_cred_t* cred;
    Errno answer;      // the remove's own
    Errno replied;     // what the requester reads
  };
  const Case cases[] = {
      {"a user's remove", &user.c, E_OK, E_OK},
      {"the superuser's remove that fails", &root, E_NOENT, E_NOENT},
      {"a request that carries no credential is not run", nullptr, E_OK, E_PERM},
  };
  for (const Case& c : cases) {
    removeCall = RemoveCall{};
    removeCall.scripted = true;
    removeCall.answer = c.answer;
    // On success the scripted remove names inode 17, the target; on failure -1, and the reply has
    // to carry that -1 as well.
    removeCall.answerInode = c.answer == E_OK ? target.inodeNum : -1;
    Answers answers;
    int replied = 0;
    EXPECT_EQ(deliver(MNodeMgr::mhRemoveFile, mnMsgRemoveFile,
                      removeMsg("victim", target, c.cred, 5, 2, 1), &replied),
              E_OK)
        << c.what << ": a failed remove still returns 0";
    EXPECT_EQ(replied, 1) << c.what;
    ASSERT_EQ(answers.bodies.size(), 1u) << c.what << ": exactly one reply";
    int64_t inode = -1;
    Errno err = -1;
    readRemoveReply(answers.bodies[0], &inode, &err);
    EXPECT_EQ(err, c.replied) << c.what;
    // The refusal comes before the remove is called, yet it still travels in a reply, unlike the
    // undecodable requests, which get none. Nothing was recorded, so the remaining checks are
    // skipped.
    if (c.cred == nullptr) {
      EXPECT_EQ(removeCall.calls, 0) << c.what;
      continue;
    }
    ASSERT_EQ(removeCall.calls, 1) << c.what;
    EXPECT_EQ(inode, removeCall.answerInode) << c.what;
    EXPECT_EQ(removeCall.dir.inodeNum, ROOT_DIR_INODE) << c.what;
    EXPECT_EQ(removeCall.target.inodeNum, target.inodeNum) << c.what;
    EXPECT_EQ(removeCall.target.gen.raw, target.gen.raw) << c.what;
    EXPECT_EQ(removeCall.name, "victim") << c.what;
    // removeMsg never sets a kind, so this 1 comes from the handler. The 2 and the 1 below are
    // arguments of removeMsg that differ from its defaults and so show that the fields were
    // carried.
    EXPECT_EQ(removeCall.kind, 1) << c.what;
    EXPECT_EQ(removeCall.smbMode, 2) << c.what;
    EXPECT_EQ(removeCall.noOplockCheck, 1u) << c.what;
    ASSERT_TRUE(removeCall.hadCred) << c.what;
    EXPECT_EQ(removeCall.cred.uid, c.cred->uid) << c.what;
    EXPECT_EQ(removeCall.cred.gid, c.cred->gid) << c.what;
    EXPECT_EQ(removeCall.groups,
              std::vector<uint32_t>(c.cred->groups, c.cred->groups + c.cred->nGroups))
        << c.what;
  }
}

// Through the file system's own remove: a user who may not write the root
// directory removes nothing, whatever the requesting node may claim.
TEST_F(MetanodeForward, AUserWithoutWriteAccessToTheDirectoryRemovesNothing)
{
  FileUID fid = create("victim");
  // Back to the unscripted state, so that the wrapper passes this remove to the real one and the
  // permission check is the file system's own.
  removeCall = RemoveCall{};
  ext_cred_t user{1000, 1000, 0, 0, {0}};
  Answers answers;
  ASSERT_EQ(deliver(MNodeMgr::mhRemoveFile, mnMsgRemoveFile, removeMsg("victim", fid, &user)),
            E_OK);
  ASSERT_EQ(answers.bodies.size(), 1u);
  int64_t inode = -1;
  Errno err = -1;
  readRemoveReply(answers.bodies[0], &inode, &err);
  EXPECT_EQ(err, E_ACCES);
  FileUID found{};
  EXPECT_EQ(lookup("victim", &found), E_OK);
}

// Errors found before the remove can run are returned by the handler itself and not put into a
// reply; the file is looked up at the end to show that none of these requests removed it.
TEST_F(MetanodeForward, ARemoveThatCannotBeReadOrFindsNoFileSystemIsAnErrorWithoutAReply)
{
  FileUID fid = create("kept");
  std::vector<uint8_t> good = removeMsg("kept", fid, &root);
  std::vector<uint8_t> noContext = removeMsg("kept", fid, &root, 0);
  std::vector<uint8_t> otherFs = good;
  // The file system id leads the message, so flipping its first byte gives an id that matches no
  // entry of the table while the rest stays readable.
  otherFs[0] ^= 0xFF;
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    Errno err;
  };
  // The fixed part is 56 bytes. Cutting at 40 therefore ends inside it, while 58 leaves it whole
  // and adds two bytes of the name part, too few for "kept" and its terminator.
  const Case cases[] = {
      {"shorter than the fixed part", std::vector<uint8_t>(good.begin(), good.begin() + 40), E_INVAL},
      {"a name without its end", std::vector<uint8_t>(good.begin(), good.begin() + 58), E_INVAL},
      {"no operation context", noContext, E_INVAL},
      {"a file system that is not here", otherFs, E_NO_MNODE},
  };
  for (const Case& c : cases) {
    Answers answers;
    int replied = 0;
    EXPECT_EQ(deliver(MNodeMgr::mhRemoveFile, mnMsgRemoveFile, c.body, &replied), c.err) << c.what;
    EXPECT_EQ(replied, 0) << c.what;
  }
  FileUID found{};
  EXPECT_EQ(lookup("kept", &found), E_OK);
}

// The steps build on each other: the truncate grows an empty file to 12388 bytes, the refused
// truncate must leave that size, and the clear then starts exactly at it.
TEST_F(MetanodeForward, AForwardedTruncateAndClearChangeTheFileHereAndAnswerEmpty)
{
  FileUID fid = create("f");
  const int64_t size = 3 * 4096 + 100;
  {
    Answers answers;
    int replied = 0;
    ASSERT_EQ(deliver(MNodeMgr::mhFTruncFile, mnMsgFTrunc, truncMsg(rangeReq(fid, size, 0)),
                      &replied),
              E_OK);
    EXPECT_EQ(replied, 1);
    ASSERT_EQ(answers.bodies.size(), 1u);
    EXPECT_TRUE(answers.bodies[0].empty());
  }
  EXPECT_EQ(sizeOf(fid), size);

  // Asks for a cut to 10 bytes provided the size is 12387. The file has 12388, so the handler must
  // refuse before it changes anything.
  MnRangeRequest checked = rangeReq(fid, 10, size - 1);
  checked.checkSize = 1;
  EXPECT_EQ(deliver(MNodeMgr::mhFTruncFile, mnMsgFTrunc, truncMsg(checked)), E_SIZE_CHANGED)
      << "a size that is not the expected one";
  EXPECT_EQ(sizeOf(fid), size);

  {
    Answers answers;
    // Clears 50 bytes from offset 12388, the end of the file, so the new size is 12438.
    ASSERT_EQ(deliver(MNodeMgr::mhFClearFile, mnMsgFClear, clearMsg(rangeReq(fid, size, 50))),
              E_OK);
    ASSERT_EQ(answers.bodies.size(), 1u);
  }
  EXPECT_EQ(sizeOf(fid), size + 50) << "a clear past the end grows the file";
}

TEST_F(MetanodeForward, ARequesterThatFailedMeanwhileGets248AndTheFileIsUnchanged)
{
  FileUID fid = create("f");
  // Set after the file was created, so just the forwarded requests see a failed sender. Both are
  // otherwise valid and would have grown the empty file, which makes the size of 0 below
  // meaningful.
  requesterFailed = true;
  Answers answers;
  EXPECT_EQ(deliver(MNodeMgr::mhFTruncFile, mnMsgFTrunc, truncMsg(rangeReq(fid, 8192, 0))),
            E_SENDER_FAILED);
  EXPECT_EQ(deliver(MNodeMgr::mhFClearFile, mnMsgFClear, clearMsg(rangeReq(fid, 8192, 10))),
            E_SENDER_FAILED);
  EXPECT_TRUE(answers.bodies.empty());
  requesterFailed = false;
  EXPECT_EQ(sizeOf(fid), 0);
}

// Both fixed-size bodies must have exactly the expected length, so one extra byte is refused just
// like a missing one. The valid truncate would set the size to 100, so a final 0 shows that none
// of the variants ran.
TEST_F(MetanodeForward, TruncateAndClearBodiesAreRefusedByLengthAndContext)
{
  FileUID fid = create("f");
  std::vector<uint8_t> t = truncMsg(rangeReq(fid, 100, 0));
  MnRangeRequest noCtx = rangeReq(fid, 100, 0);
  noCtx.context = 0;
  struct Case {
    const char* what;
    VrcHandler h;
    std::vector<uint8_t> body;
  };
  std::vector<uint8_t> longer = t;
  longer.push_back(0);
  const Case cases[] = {
      {"a truncate one byte short", MNodeMgr::mhFTruncFile,
       std::vector<uint8_t>(t.begin(), t.end() - 1)},
      {"a truncate one byte long", MNodeMgr::mhFTruncFile, longer},
      {"a truncate without context", MNodeMgr::mhFTruncFile, truncMsg(noCtx)},
      {"a clear without context", MNodeMgr::mhFClearFile, clearMsg(noCtx)},
      {"a clear one byte short", MNodeMgr::mhFClearFile,
       std::vector<uint8_t>(t.begin(), t.end() - 1)},
  };
  // The type is 0 because deliver calls the handler directly and nothing is dispatched by it.
  for (const Case& c : cases)
    EXPECT_EQ(deliver(c.h, 0, c.body), E_INVAL) << c.what;
  EXPECT_EQ(sizeOf(fid), 0);
}

// A body from a node of the other byte order: every converted field read
// in the sender's order, the id and the generation as they travel.
TEST_F(MetanodeForward, TruncateAndClearBodiesAreReadInTheSendersByteOrder)
{
  // Running both orders means that one of them is foreign to this node, whichever kind of machine
  // the test runs on.
  for (bool big : {false, true}) {
    ByteWriter w(big);
    const uint8_t fsId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t gen[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    w.bytes(fsId, 8);
    w.u64(41);
    w.bytes(gen, 4);
    w.u32(3);
    // This value doesn't fit in 32 bits and the next is negative, so a decoder that cut the
    // numbers short or lost the sign would fail.
    w.u64(uint64_t(int64_t(1) << 40));
    w.u64(uint64_t(-2));
    w.u32(0x402);
    w.u32(7);        // truncate: the size check, normalised; clear: the privilege word
    w.u32(3);        // truncate: the privilege word; clear: the context
    w.u32(5);        // truncate: the context; clear: padding
    ASSERT_EQ(w.len(), MN_INFO_BYTES);
    const auto* b = reinterpret_cast<const uint8_t*>(w.data());
    // The same bytes are decoded twice; the layouts agree up to the flags and differ in the last
    // three words, 7, 3 and 5. The truncate turns its size check of 7 into 1, while the clear
    // keeps 7 as its privilege word.
    MnRangeRequest t{}, c{};
    ASSERT_EQ(decodeFTruncInfo(b, MN_INFO_BYTES, big, &t), E_OK) << big;
    ASSERT_EQ(decodeFClearInfo(b, MN_INFO_BYTES, big, &c), E_OK) << big;
    for (const MnRangeRequest* r : {&t, &c}) {
      EXPECT_EQ(std::memcmp(r->fsId, fsId, 8), 0) << big;
      EXPECT_EQ(r->fileUID.inodeNum, 41) << big;
      EXPECT_EQ(std::memcmp(&r->fileUID.gen.raw, gen, 4), 0) << big;
      EXPECT_EQ(r->fileUID.snapId, 3) << big;
      EXPECT_EQ(r->first, int64_t(1) << 40) << big;
      EXPECT_EQ(r->second, -2) << big;
      EXPECT_EQ(r->flags, 0x402) << big;
    }
    EXPECT_EQ(t.checkSize, 1u) << big;
    EXPECT_EQ(t.quotaFlags, 3u) << big;
    EXPECT_EQ(t.context, 5u) << big;
    EXPECT_EQ(c.quotaFlags, 7u) << big;
    EXPECT_EQ(c.context, 3u) << big;
  }
}

// The repair's sender and the metanode's handler, the one's message handed
// to the other as it travels.
Errno repairLoop(int32_t, int type, const ByteWriter& body, VrcReply* rep)
{
  Answers answers;
  Errno e = deliver(MNodeMgr::mhRepairFile, type,
                    std::vector<uint8_t>(body.data(), body.data() + body.len()));
  // A handler's error becomes a handler_error status with the code in err and no data, which is
  // how RepairFile comes to return E_IO in the test below.
  if (e != E_OK) {
    rep->status = VrcReply::handler_error;
    rep->err = e;
    return e;
  }
  EXPECT_EQ(answers.bodies.size(), 1u);
  rep->status = VrcReply::success;
  rep->reply_len = uint32_t(answers.bodies[0].size());
  // The answer has to be copied because answers, which owns the bytes, is destroyed when this
  // function returns.
  rep->reply_data = malloc(rep->reply_len);   // the RPC layer's reply buffer
  std::memcpy(rep->reply_data, answers.bodies[0].data(), rep->reply_len);
  rep->nodeCharP = &myNodeChar;
  return E_OK;
}

TEST_F(MetanodeForward, ARepairRunsOnTheMetanodeWithItsOptionsAndBringsBackItsResultFlag)
{
  FileUID fid = create("f");
  ObjKey key = openFileKey(sg(), fid);
  // mnSend is a global hook, so it is saved here and put back at the end; otherwise later tests
  // would send through repairLoop.
  MnSendFn saved = mnSend;
  mnSend = repairLoop;
  struct Case {
    int flag;
    Errno err;
    unsigned result;
  };
  // Flag 0 comes back as 0 and flag 3 as 1, so the result is reduced to yes or no. With E_IO the
  // caller's value must stay untouched, hence the 9 that it starts with.
  for (const Case& c : {Case{0, E_OK, 0}, Case{3, E_OK, 1}, Case{1, E_IO, 9}}) {
    repairScript = RepairScript{};
    repairScript.resultFlag = c.flag;
    repairScript.err = c.err;
    unsigned result = 9;
    EXPECT_EQ(MNodeMgr::RepairFile(REQUESTER, 0x15, &result, key, fid.gen), c.err) << c.flag;
    EXPECT_EQ(repairScript.calls, 1);
    EXPECT_EQ(repairScript.inode, uint64_t(fid.inodeNum));
    EXPECT_EQ(repairScript.options, 0x15u);
    EXPECT_EQ(result, c.result) << c.flag;
  }
  repairScript = RepairScript{};
  unsigned result = 0;
  // Neither value is the address of a node, so RepairFile has to give up before it sends; the
  // reset call count stays at 0.
  for (int32_t none : {mnodeAddrUnknown, mnodeAddrBecoming})
    EXPECT_EQ(MNodeMgr::RepairFile(none, 0, &result, key, fid.gen), E_NO_MNODE);
  EXPECT_EQ(repairScript.calls, 0) << "no metanode: nothing sent";
  mnSend = saved;
}

// The storage-network clients' commands on the metanode.
class MetanodeMev : public MetanodeForward {
 protected:
  void SetUp() override
  {
    MetanodeForward::SetUp();
    mevScript = MevScript{};
    savedMe = myNodeAddr;
    myNodeAddr = 1;   // a started node: the active map's file becomes its metanode's
  }
  void TearDown() override
  {
    // A state kept by an active map outlives the command, so it is deleted here, directly and not
    // through doMevClearMNState, before the file system under it is taken down.
    if (of != nullptr && mevMNodeStateOf(of) != nullptr) {
      delete mevMNodeStateOf(of);
      of->mevMNodeStateP = nullptr;
    }
    if (of != nullptr) {
      // makeFile wrote the token fields by hand, so the real values go back before the base class
      // shuts the file system down. The null check covers a test that never got its file open.
      of->mnodeLk.eff_token_mode = saved.mode;
      of->mnodeLk.status = saved.status;
      of->mnodeLk.mnode_addr = saved.addr;
      of->mnodeLk.mnodeFailCount = saved.count;
    }
    myNodeAddr = savedMe;
    MetanodeForward::TearDown();
  }
  int32_t savedMe = -3;
  OpenFile* of = nullptr;
  FileUID fid{};
  void makeFile()
  {
    fid = create("shared");
    FSOperation op;
    ASSERT_EQ(op.createLockedFile(sg(), fid, olmNone, LkObj::rf, &of, nullptr, 0), E_OK);
    op.relFileLock();
    // This node the file's active metanode, as its token would leave it.
    saved = {of->mnodeLk.eff_token_mode, of->mnodeLk.status, of->mnodeLk.mnode_addr,
             of->mnodeLk.mnodeFailCount};
    // Set by hand, without acquiring a token; the previous values were saved just above for
    // TearDown.
    of->mnodeLk.eff_token_mode = LkObj::xw;
    of->mnodeLk.status = LkObj::valid;
    of->mnodeLk.mnode_addr = myNodeAddr;
    of->mnodeLk.mnodeFailCount = -1;
  }
  struct Token {
    uint8_t mode, status;
    int32_t addr, count;
  } saved{};
  void putFileId(ByteWriter& w)
  {
    // The 24 bytes that open all three command messages: 8 of file system id, 8 of inode number, 4
    // of generation and 4 of snapshot. The id and generation are written as raw bytes, the numbers
    // in the writer's order. The inode goes through uint32_t so that widening it doesn't extend a
    // sign.
    w.bytes(sg()->uidBytes(), 8);
    w.u64(uint64_t(uint32_t(fid.inodeNum)));
    w.bytes(&fid.gen.raw, 4);
    w.u32(uint32_t(fid.snapId));
  }
  std::vector<uint8_t> sizesMsg(int64_t a, int64_t b, int64_t c)
  {
    // Written in this node's own order, which is what deliver tells the handler about the sender.
    ByteWriter w(mnBigEndian());
    putFileId(w);
    w.u64(uint64_t(a));
    w.u64(uint64_t(b));
    w.u64(uint64_t(c));
    return std::vector<uint8_t>(w.data(), w.data() + w.len());
  }
  std::vector<uint8_t> activeMsg()
  {
    ByteWriter w(mnBigEndian());
    putFileId(w);
    mnPut(w, FileKey::of(openFileKey(sg(), fid)));
    w.u32(0);
    w.u32(1000);   // the lease's end
    w.u32(0);
    w.u32(1);
    return std::vector<uint8_t>(w.data(), w.data() + w.len());
  }
  std::vector<uint8_t> unlockMsg()
  {
    ByteWriter w(mnBigEndian());
    putFileId(w);
    w.u32(1);
    w.u32(0);
    return std::vector<uint8_t>(w.data(), w.data() + w.len());
  }
};

// The metanode of a file serves it while its file system is open here,
// mounted or not (a manager that has not mounted it keeps the roles it
// took); the forwarded operations still need the mount.
TEST_F(MetanodeMev, AMetanodeServesItsFilesOnAFileSystemOpenButNotMounted)
{
  makeFile();
  FileKey key = FileKey::of(of->key);
  ASSERT_NE(sg()->getFsP(), nullptr);
  // Both rounds ask for the same file. Taking it as metanode by key works in each, while
  // mnUseFileSystem succeeds in the mounted round and returns E_NO_MNODE in the other.
  for (int mounted : {1, 0}) {
    sg()->mounted = mounted;
    OpenFile* found = nullptr;
    ASSERT_EQ(lockMnodeByKey(&found, key), E_OK) << "mounted " << mounted;
    EXPECT_EQ(found, of);
    unlockMnode(found);
    StripeGroup* used = nullptr;
    EXPECT_EQ(mnUseFileSystem(key.fsId, &used), mounted ? E_OK : E_NO_MNODE) << "mounted " << mounted;
    // A use that was granted has to be ended; the refused round leaves used null and has nothing
    // to give back.
    if (used != nullptr)
      used->EndUse();
  }
  sg()->mounted = 1;
}

// The handler first attaches a state for the request, then finds no active map and fails with
// E_NOENT. As it made the state itself it also removes it, so set-ups and tear-downs both count 1
// and the sizes are never passed on.
TEST_F(MetanodeMev, SizesForAFileWithoutAnActiveMapAnswer2AndLeaveNoStateBehind)
{
  makeFile();
  Answers answers;
  EXPECT_EQ(deliver(MNodeMgr::mhMevMNSetFileSizes, mnMsgMevSetFileSizes, sizesMsg(1, 2, 3)),
            E_NOENT);
  EXPECT_TRUE(answers.bodies.empty());
  EXPECT_EQ(mevScript.setUps, 1);
  EXPECT_EQ(mevScript.tearDowns, 1) << "the state made for the request goes with it";
  EXPECT_EQ(of->mevMNodeStateP, nullptr);
  EXPECT_TRUE(mevScript.sizes.empty());
}

// Follows one state through its commands: the active map creates it, and the sizes and the unlock
// reuse it, which is why setUps stays at 1 and tearDowns at 0.
TEST_F(MetanodeMev, AnActiveMapKeepsItsStateAndLaterSizesAndItsEndUseIt)
{
  makeFile();
  {
    Answers answers;
    ASSERT_EQ(deliver(MNodeMgr::mhMevMNActiveMap, mnMsgMevActiveMap, activeMsg()), E_OK);
    ASSERT_EQ(answers.bodies.size(), 1u);
    EXPECT_EQ(answers.bodies[0], std::vector<uint8_t>(4, 0));
  }
  MevMNodeState* st = mevMNodeStateOf(of);
  ASSERT_NE(st, nullptr) << "the client's map keeps its state";
  EXPECT_EQ(mevScript.lease.seconds, 1000u);
  // The state stays but what the command held on it does not: a pin, busy flag or lock left behind
  // would block later commands or keep the state from being cleared.
  EXPECT_EQ(st->mevMNStatePin, 0);
  EXPECT_FALSE(st->busy);
  EXPECT_FALSE(st->mevMNStateLocked);

  {
    Answers answers;
    ASSERT_EQ(deliver(MNodeMgr::mhMevMNSetFileSizes, mnMsgMevSetFileSizes,
                      sizesMsg(4096, 8192, 16384)),
              E_OK);
    ASSERT_EQ(answers.bodies.size(), 1u);
  }
  EXPECT_EQ(mevScript.sizes, (std::vector<long long>{4096, 8192, 16384}));
  // The lease was 1000 before, so this shows it was moved to the present plus the long lease. The
  // 1 allows for a clock that ticks in between: a handler running at second 100 and a check at 101
  // still pass.
  EXPECT_GE(mevScript.lease.seconds, HiResTime::now().seconds + unsigned(MevrolaLeaseLong) - 1)
      << "sizes extend the lease";
  EXPECT_EQ(mevScript.setUps, 1);

  {
    Answers answers;
    ASSERT_EQ(deliver(MNodeMgr::mhMevMNUnlockMap, mnMsgMevUnlockMap, unlockMsg()), E_OK);
    ASSERT_EQ(answers.bodies.size(), 1u);
    // The unlock's reply is two 32-bit words in this node's order: a zero, then the result the
    // unlock gave.
    ByteReader r(answers.bodies[0].data(), uint32_t(answers.bodies[0].size()), mnBigEndian());
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u32(), mevScript.unlockResult);
  }
  EXPECT_EQ(mevScript.tearDowns, 0);
}

// The state exists before the refused commands arrive, so unlike one made for a failing request it
// must survive them, with its busy flag and pin back at rest.
TEST_F(MetanodeMev, ACommandOnAFileBeingClearedOrFromAFailedNodeChangesNothing)
{
  makeFile();
  ASSERT_EQ(deliver(MNodeMgr::mhMevMNActiveMap, mnMsgMevActiveMap, activeMsg()), E_OK);
  MevMNodeState* st = mevMNodeStateOf(of);
  ASSERT_NE(st, nullptr);
  requesterFailed = true;
  EXPECT_EQ(deliver(MNodeMgr::mhMevMNSetFileSizes, mnMsgMevSetFileSizes, sizesMsg(1, 2, 3)),
            E_SENDER_FAILED);
  requesterFailed = false;
  // The sender counts as alive again here, so the E_PERM below comes from this flag and not from
  // the failure check.
  st->beingCleared = true;
  EXPECT_EQ(deliver(MNodeMgr::mhMevMNSetFileSizes, mnMsgMevSetFileSizes, sizesMsg(1, 2, 3)),
            E_PERM);
  EXPECT_EQ(deliver(MNodeMgr::mhMevMNUnlockMap, mnMsgMevUnlockMap, unlockMsg()), E_PERM);
  EXPECT_TRUE(mevScript.sizes.empty());
  EXPECT_EQ(mevMNodeStateOf(of), st) << "a state this request did not make stays";
  EXPECT_FALSE(st->busy);
  EXPECT_EQ(st->mevMNStatePin, 0);
}

// A command that finds another running on the file waits for it to end
// and then runs.
TEST_F(MetanodeMev, ASecondCommandOnAFileWaitsForTheFirstToEnd)
{
  makeFile();
  ASSERT_EQ(deliver(MNodeMgr::mhMevMNActiveMap, mnMsgMevActiveMap, activeMsg()), E_OK);
  MevMNodeState* st = mevMNodeStateOf(of);
  ASSERT_NE(st, nullptr);
  // No command really runs; setting the flag by hand makes the handler find the file taken until
  // the second thread clears it.
  st->busy = true;   // another client's command runs
  st->command = MEV_CMD_ACTIVE_MAP;
  struct Run {
    std::vector<uint8_t> msg;
    MevMNodeState* st;
    Errno sent = -1;
    bool ranEarly = false, waited = false;
  } run{sizesMsg(1, 2, 3), st};
  runOnThreads(
      2,
      [](int i, void* arg) {
        auto* r = static_cast<Run*>(arg);
        if (i == 0) {
          Answers answers;
          r->sent = deliver(MNodeMgr::mhMevMNSetFileSizes, mnMsgMevSetFileSizes, r->msg);
          return;
        }
        // The deadline keeps the test from hanging: if the handler never waits, the loop ends
        // after 60 seconds and waited stays false.
        HiResTime deadline = HiResTime::now();
        deadline.seconds += 60;
        while (__atomic_load_n(&r->st->cond.waitCount, __ATOMIC_ACQUIRE) == 0 &&
               HiResTime::now() < deadline)
          sched_yield();
        // With the mutex held, the waiter can't move on while this thread looks. The sizes must
        // still be empty at this point, because busy has not been cleared yet.
        r->st->mutex.acquire();
        r->waited = r->st->cond.waitCount > 0;
        r->ranEarly = !mevScript.sizes.empty();
        // Busy is cleared before the broadcast and under the mutex, so the woken command finds the
        // file free when it looks again; in the other order it could see the flag still set and go
        // back to waiting.
        r->st->busy = false;
        r->st->command = 0;
        r->st->cond.broadcast(E_OK);
        r->st->mutex.release();
      },
      &run);
  EXPECT_TRUE(run.waited) << "the second command waited";
  EXPECT_FALSE(run.ranEarly);
  EXPECT_EQ(run.sent, E_OK);
  EXPECT_EQ(mevScript.sizes, (std::vector<long long>{1, 2, 3}));
  EXPECT_FALSE(st->busy);
}

}  // namespace
