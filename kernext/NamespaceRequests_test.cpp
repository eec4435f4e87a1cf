// The namespace requests against a receiver in place of the daemon: what
// each one refuses before a mailbox is taken, the block it sends field by
// field, and what it takes from the answer.  This file also holds the
// receiver's mailbox calls and the caller's kind for all request tests.
#include "kernext/NamespaceRequests.h"

#include "fs/cache/FileRequestParms.h"
#include "kernext/RequestTestSupport.h"
#include "platform/host/Cxi.h"

// The daemon's end of the mailboxes, for the module's request tests.
Errno KernelMailbox::getFree(KernelOperation* kop, MailboxAllocType typeNeeded, unsigned,
                             KernelMailbox** mbPP)
{
  *mbPP = nullptr;
  // An injected failure leaves *mbPP null and is not counted in taken, as no mailbox changed
  // hands.
  if (RequestReceiver::getFreeRc)
    return RequestReceiver::getFreeRc;
  // The boxes are used in rotation, so several requests of one test lie in different boxes until
  // the count wraps. The symlink test counts on the first request after a reset landing in
  // boxes[0].
  char* box = RequestReceiver::boxes[RequestReceiver::next++ % RequestReceiver::N_BOXES];
  std::memset(box, 0x5A, RequestReceiver::BOX_BYTES);   // stale bytes of an earlier request
  auto* mbP = reinterpret_cast<KernelMailbox*>(box);
  mbP->allocType = typeNeeded;
  // The context is cut to 32 bits; a request without an operation gets 0.
  mbP->callerContext = kop ? uint32_t(kop->context) : 0;
  RequestReceiver::taken++;
  *mbPP = mbP;
  return E_OK;
}
// Only the count changes, so the tests can compare taken with freed to find a mailbox that was
// lost or given back twice.
void KernelMailbox::kFree() { RequestReceiver::freed++; }
// An injected send error returns before the handler runs and before anything is recorded.
// Otherwise the handler writes its answer into the block first, so the recorded request shows the
// answer's fields over those that were sent.
Errno KernelMailbox::sendToDaemonWithReply()
{
  if (RequestReceiver::sendRc)
    return RequestReceiver::sendRc;
  if (RequestReceiver::handler)
    RequestReceiver::handler(msgType, body());
  RequestReceiver::record(this);
  return E_OK;
}
// No handler runs here: a one-way sender gets no answer, so the record shows the block just as it
// was filled.
Errno KernelMailbox::sendToDaemon()
{
  if (RequestReceiver::sendRc)
    return RequestReceiver::sendRc;
  RequestReceiver::record(this);
  return E_OK;
}

// The caller's kind comes from TestCaller, so a test can play an NFS or Samba thread without being
// one.
bool cxiIsNFSThread() { return TestCaller::nfsThread; }
bool cxiIsSambaOrLockdThread() { return TestCaller::smbThread; }
int64_t cxiGetMaxFileSize() { return TestCaller::maxFileSize; }
void cxiSendSigThread(int sig) { TestCaller::signals.push_back(sig); }

namespace {

const FileUID DIR{40, GenNum(7), 0};
const FileUID FILE_A{41, GenNum(8), 0};
// Same inode and generation as DIR; the snapId alone differs, so a refusal can come from nothing
// else.
const FileUID SNAP_DIR{40, GenNum(7), 3};
// Stands for a rename target that does not exist. Its snapId is -1, which is nonzero, so the
// rename tests also show that the target file's id is not taken for a snapshot's.
const FileUID NONE{-1, GenNum(0xFFFFFFFF), -1};

using NamespaceRequests = RequestFixture;

// Every name-taking request, with one name.
struct NameCase {
  // A label for failure messages, the message type expected, the call with the name left open, and
  // where that name begins in the block, since each parameter struct places it differently.
  const char* what;
  MailboxMsgType type;
  std::function<Errno(RequestFixture&, char*)> call;
  size_t nameOffset;
};
std::vector<NameCase> nameCases()
{
  // Static because the lambdas run after this function has returned, and because a lambda without
  // captures can name a static.
  static char other[] = "other";
  return {
      {"create", MBCreateFile,
       [](RequestFixture& f, char* n) {
         // Create reads and writes the id through its pointer, so it needs a real one even though
         // this test ignores it.
         FileUID u = FILE_A;
         return kKVLCreate(&f.kop, DIR, n, 0, f.cred(), 0100644, 022, 0, nullptr, nullptr, &u);
       },
       offsetof(MBCreateFileParms, name)},
      {"mkdir", MBMkdir,
       [](RequestFixture& f, char* n) {
         return kKVLMkdir(&f.kop, DIR, n, 040755, 022, f.cred(), nullptr, nullptr);
       },
       offsetof(MBMkdirParms, name)},
      {"symlink", MBSymlink,
       [](RequestFixture& f, char* n) {
         return kKVLSymlink(&f.kop, DIR, n, other, f.cred(), nullptr, nullptr);
       },
       offsetof(MBSymlinkParms, nameAndText)},
      {"link", MBLinkFile,
       [](RequestFixture& f, char* n) { return kKVLLink(&f.kop, DIR, n, FILE_A, f.cred(), nullptr); },
       offsetof(MBLinkFileParms, name)},
      {"rmdir", MBRmdir,
       [](RequestFixture& f, char* n) { return kKVLRmdir(&f.kop, DIR, n, FILE_A, f.cred()); },
       offsetof(MBRmdirParms, name)},
      {"remove", MBRemoveFile,
       [](RequestFixture& f, char* n) { return kKVLRemove(&f.kop, DIR, n, FILE_A, f.cred(), 0); },
       offsetof(MBRemoveFileParms, name)},
      {"rename source", MBRename,
       [](RequestFixture& f, char* n) {
         // The other name is short, so a length refusal can come only from the name under test;
         // the next case swaps the two.
         return kKVLRename(&f.kop, DIR, n, FILE_A, DIR, other, NONE, f.cred());
       },
       offsetof(MBRenameParms, srcName)},
      {"rename target", MBRename,
       [](RequestFixture& f, char* n) {
         return kKVLRename(&f.kop, DIR, other, FILE_A, DIR, n, NONE, f.cred());
       },
       offsetof(MBRenameParms, dstName)},
  };
}

TEST_F(NamespaceRequests, ANameOf255BytesIsSentAnd256AreRefusedWithoutAMailbox)
{
  std::string longest(255, 'n'), tooLong(256, 'n');
  for (const NameCase& c : nameCases()) {
    // The counts and the recorded requests start afresh for each case, as only() expects a single
    // request.
    RequestReceiver::reset();
    std::string name = longest;
    ASSERT_EQ(c.call(*this, name.data()), E_OK) << c.what;
    const SentRequest& s = only();
    EXPECT_EQ(s.type, c.type) << c.what;
    // Building the string stops at the first zero. The box was filled with 0x5A, so a missing zero
    // after the 255 bytes would make the string longer and fail here.
    EXPECT_EQ(std::string(s.body.data() + c.nameOffset), longest) << c.what;
    EXPECT_EQ(RequestReceiver::freed, 1) << c.what;

    RequestReceiver::reset();
    name = tooLong;
    EXPECT_EQ(c.call(*this, name.data()), E_NAMETOOLONG) << c.what;
    // No mailbox taken shows that the length is checked before the request begins.
    EXPECT_EQ(RequestReceiver::taken, 0) << c.what;
  }
}

// Link and rename name two places each, so each has a case with just one side in the snapshot. The
// inode delete is absent because it makes no such check.
TEST_F(NamespaceRequests, ChangesInASnapshotAreRefusedWithoutAMailbox)
{
  char name[] = "x";
  zelt_iattr attrs{};
  FileUID u = FILE_A;
  // FILE_A's inode and generation, but in snapshot 3.
  FileUID snapFile{41, GenNum(8), 3};
  const std::pair<const char*, std::function<Errno()>> cases[] = {
      {"create", [&] { return kKVLCreate(&kop, SNAP_DIR, name, 0, cred(), 0, 0, 0, nullptr, nullptr, &u); }},
      {"mkdir", [&] { return kKVLMkdir(&kop, SNAP_DIR, name, 0, 0, cred(), nullptr, nullptr); }},
      {"symlink", [&] { return kKVLSymlink(&kop, SNAP_DIR, name, name, cred(), nullptr, nullptr); }},
      {"link into", [&] { return kKVLLink(&kop, SNAP_DIR, name, FILE_A, cred(), nullptr); }},
      {"link of", [&] { return kKVLLink(&kop, DIR, name, snapFile, cred(), nullptr); }},
      {"rmdir", [&] { return kKVLRmdir(&kop, SNAP_DIR, name, FILE_A, cred()); }},
      {"remove", [&] { return kKVLRemove(&kop, SNAP_DIR, name, FILE_A, cred(), 0); }},
      {"rename from", [&] { return kKVLRename(&kop, SNAP_DIR, name, FILE_A, DIR, name, NONE, cred()); }},
      {"rename to", [&] { return kKVLRename(&kop, DIR, name, FILE_A, SNAP_DIR, name, NONE, cred()); }},
      {"create-mix", [&] { return kKVLCreateMix(&kop, SNAP_DIR, name, 0, cred(), nullptr, &attrs); }},
  };
  for (const auto& [what, call] : cases) {
    EXPECT_EQ(call(), E_PERM) << what;
    // Nothing is reset between the cases: one mailbox taken by any of them would show in this and
    // every later check.
    EXPECT_EQ(RequestReceiver::taken, 0) << what;
  }
}

TEST_F(NamespaceRequests, CreateSendsItsFieldsAndTakesOutputsOnlyOnSuccess)
{
  // Made-up addresses that are compared and never followed.
  auto* of = reinterpret_cast<OpenFile*>(0x1000);
  auto* oi = reinterpret_cast<OpenInstance*>(0x2000);
  const FileUID made{77, GenNum(9), 0};
  Errno answer = E_OK;
  // flags is the value expected in the block: 1 for the file, 2 for the instance. In the last case
  // the daemon answers 17 and yet fills every output, so unchanged outputs prove that the error
  // stopped them from being taken.
  struct Case {
    bool wantOF, wantOI;
    Errno answer;
    int flags;
  } cases[] = {
      {false, false, E_OK, 0}, {true, false, E_OK, 1}, {false, true, E_OK, 2},
      {true, true, E_OK, 3},   {true, true, Errno(17), 3},
  };
  char name[] = "newfile";
  for (const Case& c : cases) {
    RequestReceiver::reset();
    // answer is captured by reference, so the value set below, after the handler is installed, is
    // the one it uses.
    RequestReceiver::handler = [&](MailboxMsgType, char* body) {
      auto* p = reinterpret_cast<MBCreateFileParms*>(body);
      p->result = answer;
      p->newUID = made;
      // Like the daemon, the handler hands back only what the flags ask for, so a wrong flag also
      // shows up as a missing pointer.
      p->ofP = (p->requestFlags & CR_RETURN_FILE) ? of : nullptr;
      p->oiP = (p->requestFlags & CR_RETURN_INSTANCE) ? oi : nullptr;
    };
    answer = c.answer;
    FileUID uid = FILE_A;
    OpenFile* gotOF = nullptr;
    OpenInstance* gotOI = nullptr;
    EXPECT_EQ(kKVLCreate(&kop, DIR, name, 0x41, cred(), 0100640, 027, 0x0000000300000005ull,
                         c.wantOF ? &gotOF : nullptr, c.wantOI ? &gotOI : nullptr, &uid),
              c.answer);
    const auto& p = only().as<MBCreateFileParms>();
    EXPECT_EQ(p.sgP, &sg);
    EXPECT_EQ(p.dirUID.inodeNum, DIR.inodeNum);
    EXPECT_EQ(uint32_t(p.dirUID.gen), uint32_t(DIR.gen));
    EXPECT_STREQ(p.name, "newfile");
    EXPECT_EQ(p.requestFlags, c.flags);
    EXPECT_EQ(p.openFlags, 0x41);
    EXPECT_EQ(p.mode, 0100640u);
    EXPECT_EQ(p.umask, 027u);
    EXPECT_EQ(p.rdev, 0x0000000300000005ull);
    EXPECT_EQ(p.kernelTid, cxiGetThreadId());
    // The block was recorded after the handler ran, so this holds in the error case too; the id
    // that the caller sent is already overwritten.
    EXPECT_EQ(p.newUID.inodeNum, made.inodeNum);   // the handler's answer, in place
    bool ok = c.answer == E_OK;
    // On error 17 the caller still has FILE_A's inode 41, not 77.
    EXPECT_EQ(uid.inodeNum, ok ? made.inodeNum : FILE_A.inodeNum);
    EXPECT_EQ(gotOF, ok && c.wantOF ? of : nullptr);
    EXPECT_EQ(gotOI, ok && c.wantOI ? oi : nullptr);
    EXPECT_EQ(RequestReceiver::freed, 1);
  }
}

TEST_F(NamespaceRequests, MkdirSymlinkAndLinkTakeTheirOutputsAfterAnyAnswer)
{
  auto* of = reinterpret_cast<OpenFile*>(0x1000);
  const FileUID made{88, GenNum(2), 0};
  char name[] = "d", target[] = "t";
  // With 28 the handler fills the outputs as well, and the same expectations hold for both
  // answers. This is where these three requests differ from create.
  for (Errno answer : {Errno(E_OK), Errno(28)}) {
    RequestReceiver::reset();
    RequestReceiver::handler = [&](MailboxMsgType type, char* body) {
      if (type == MBMkdir) {
        auto* p = reinterpret_cast<MBMkdirParms*>(body);
        p->result = answer, p->newUID = made, p->ofP = of;
      } else if (type == MBSymlink) {
        auto* p = reinterpret_cast<MBSymlinkParms*>(body);
        p->result = answer, p->newUID = made, p->ofP = of;
      } else {
        // The remaining type is the link, whose answer has no new id.
        auto* p = reinterpret_cast<MBLinkFileParms*>(body);
        p->result = answer, p->ofP = of;
      }
    };
    OpenFile* o1 = nullptr;
    OpenFile* o2 = nullptr;
    OpenFile* o3 = nullptr;
    FileUID u1{}, u2{};
    EXPECT_EQ(kKVLMkdir(&kop, DIR, name, 040700, 02, cred(), &o1, &u1), answer);
    EXPECT_EQ(kKVLSymlink(&kop, DIR, name, target, cred(), &o2, &u2), answer);
    EXPECT_EQ(kKVLLink(&kop, DIR, name, FILE_A, cred(), &o3), answer);
    EXPECT_EQ(o1, of);
    EXPECT_EQ(o2, of);
    EXPECT_EQ(o3, of);
    EXPECT_EQ(u1.inodeNum, made.inodeNum);
    EXPECT_EQ(u2.inodeNum, made.inodeNum);
    // The requests are recorded in the order of the calls: mkdir at 0, symlink at 1, link at 2.
    ASSERT_EQ(RequestReceiver::sent.size(), 3u);
    const auto& m = RequestReceiver::sent[0].as<MBMkdirParms>();
    EXPECT_EQ(m.dirUID.inodeNum, DIR.inodeNum);
    EXPECT_EQ(m.requestFlags, CR_RETURN_FILE);
    EXPECT_EQ(m.mode, 040700u);
    EXPECT_EQ(m.umask, 02u);
    EXPECT_EQ(m.kernelTid, cxiGetThreadId());
    const auto& l = RequestReceiver::sent[2].as<MBLinkFileParms>();
    EXPECT_EQ(l.fileUID.inodeNum, FILE_A.inodeNum);
    EXPECT_EQ(l.requestFlags, CR_RETURN_FILE);
    EXPECT_EQ(RequestReceiver::freed, 3);
  }
}

TEST_F(NamespaceRequests, ASymlinkTargetTravelsInlineWhileNameAndTargetFit512Bytes)
{
  std::string name(255, 'n');
  // With the 255-byte name, the three targets make 512, 513 and 4257 bytes with both zeros: the
  // last length that fits, the first that does not, and one far beyond.
  for (size_t targetLen : {size_t(255), size_t(256), size_t(4000)}) {
    RequestReceiver::reset();
    shAllocTags.clear();
    std::string target(targetLen, 't');
    std::string seen;
    RequestReceiver::handler = [&](MailboxMsgType, char* body) {
      // The text must be copied while the handler runs. A separate buffer is freed after the
      // reply, so the recorded linkTextP could no longer be followed.
      seen = reinterpret_cast<MBSymlinkParms*>(body)->linkTextP;
    };
    ASSERT_EQ(kKVLSymlink(&kop, DIR, name.data(), target.data(), cred(), nullptr, nullptr), 0);
    const auto& p = only().as<MBSymlinkParms>();
    bool fits = name.size() + 1 + targetLen + 1 <= 512;
    EXPECT_EQ(seen, target);
    EXPECT_STREQ(p.nameAndText, name.c_str());
    // The recorded pointer still holds the address in the original box, so it is compared with the
    // box and not with the copy: past the mailbox header, the field's offset and the 256 bytes of
    // the name with its zero.
    EXPECT_EQ(p.linkTextP == RequestReceiver::boxes[0] + sizeof(Mailbox) +
                               offsetof(MBSymlinkParms, nameAndText) + name.size() + 1,
              fits)
        << targetLen;
    // The allocation's tag shows that a buffer was used for the long targets and none for the one
    // that fits.
    EXPECT_EQ(shAllocTags, fits ? std::vector<std::string>{}
                                : std::vector<std::string>{"kKVLSymlink target"});
    EXPECT_EQ(credBuffersLive, 0);   // the buffer is freed after the reply
  }
}

TEST_F(NamespaceRequests, RemoveAndRenameSendTheSMBOpenModeOfTheCaller)
{
  char name[] = "victim", to[] = "to";
  struct Case {
    bool smbThread;
    unsigned removeFlags;
    // The modes expected in the two blocks. The third case separates them: flags of 1 turn a
    // remove's 120 into 0, while a rename has no flags and keeps 120.
    int32_t removeMode, renameMode;
  } cases[] = {{false, 0, 0, 0}, {true, 0, 120, 120}, {true, 1, 0, 120}};
  for (const Case& c : cases) {
    RequestReceiver::reset();
    TestCaller::smbThread = c.smbThread;
    ASSERT_EQ(kKVLRemove(&kop, DIR, name, FILE_A, cred(), c.removeFlags), 0);
    ASSERT_EQ(kKVLRename(&kop, DIR, name, FILE_A, FileUID{50, GenNum(1), 0}, to, NONE, cred()), 0);
    const auto& rm = RequestReceiver::sent[0].as<MBRemoveFileParms>();
    EXPECT_EQ(rm.smbMode, c.removeMode);
    EXPECT_EQ(rm.noOplockCheck, c.removeFlags);
    EXPECT_EQ(rm.victimUID.inodeNum, FILE_A.inodeNum);
    const auto& mv = RequestReceiver::sent[1].as<MBRenameParms>();
    EXPECT_EQ(mv.smbMode, c.renameMode);
    EXPECT_EQ(mv.srcUID.inodeNum, FILE_A.inodeNum);
    EXPECT_EQ(mv.dstDirUID.inodeNum, 50);
    EXPECT_STREQ(mv.dstName, "to");
    // The id of the missing target goes to the daemon unchanged.
    EXPECT_EQ(mv.dstUID.inodeNum, -1);
  }
}

TEST_F(NamespaceRequests, TheNFSSyncBitNeedsTheOptionAndAnNFSServerThread)
{
  char name[] = "f";
  // Of the four combinations only option 1 on an NFS thread sets the bit. No output is asked for,
  // so the whole flag word can be compared.
  for (int option : {0, 1})
    for (bool nfs : {false, true}) {
      RequestReceiver::reset();
      sg.nfsSync = option;
      TestCaller::nfsThread = nfs;
      ASSERT_EQ(kKVLMkdir(&kop, DIR, name, 0, 0, cred(), nullptr, nullptr), 0);
      EXPECT_EQ(only().as<MBMkdirParms>().requestFlags, option && nfs ? CR_NFS_CALLER : 0);
    }
}

TEST_F(NamespaceRequests, ACredentialOfManyGroupsTravelsInABufferThatIsAlwaysFreed)
{
  char name[] = "f";
  // Tells the receiver where this request's block holds its credential, so that the record can
  // include the words the daemon would read.
  RequestReceiver::credArea = [](MailboxMsgType, char* body) {
    return &reinterpret_cast<MBRmdirParms*>(body)->cred;
  };
  // 32 groups still fit inside the block; 33 is the first count that needs a buffer, and 200 is
  // well beyond.
  for (int groups : {32, 33, 200}) {
    for (Errno sendRc : {Errno(E_OK), Errno(E_DAEMON_DEATH)}) {
      // Only the list is cleared, since only() wants one request. The taken and freed counts run
      // on, so the comparison at the end covers every round.
      RequestReceiver::sent.clear();
      RequestReceiver::sendRc = sendRc;
      shAllocTags.clear();
      EXPECT_EQ(kKVLRmdir(&kop, DIR, name, FILE_A, cred(groups, 0)), sendRc);
      EXPECT_EQ(shAllocTags.size(), groups > 32 ? 1u : 0u) << groups;
      EXPECT_EQ(credBuffersLive, 0);
      // After a failed send nothing was recorded, so there is no credential to compare.
      if (sendRc == E_OK) {
        EXPECT_EQ(only().cred, credWords) << groups;
      }
    }
  }
  // The send error is lifted first, so that E_NOMEM can come only from the failing allocation. The
  // mailbox was already taken by then and must still go back.
  RequestReceiver::sendRc = E_OK;
  shAllocFails = true;
  EXPECT_EQ(kKVLRmdir(&kop, DIR, name, FILE_A, cred(33)), E_NOMEM);
  EXPECT_EQ(RequestReceiver::taken, RequestReceiver::freed);
}

TEST_F(NamespaceRequests, CreateMixPassesItsStringsInTaggedBuffers)
{
  zelt_iattr attrs{};
  attrs.ia_version = 1;
  attrs.ia_reclen = 104;
  char name[] = "restored";
  std::string seenName, seenTarget;
  // The handler copies the strings while their buffers exist, and is kept in a variable because it
  // is installed again after the reset.
  auto handler = [&](MailboxMsgType, char* body) {
    auto* p = reinterpret_cast<MBCreateMixParms*>(body);
    seenName = p->nameP ? p->nameP : "(none)";
    seenTarget = p->linkTextP ? p->linkTextP : "(none)";
  };
  RequestReceiver::handler = handler;
  ASSERT_EQ(kKVLCreateMix(&kop, DIR, name, 0x40, cred(), "../there", &attrs), 0);
  EXPECT_EQ(seenName, "restored");
  EXPECT_EQ(seenTarget, "../there");
  // The order matters: the name's buffer is requested before the target's.
  EXPECT_EQ(shAllocTags,
            (std::vector<std::string>{"kKVLCreateMix name", "kKVLCreateMix symlink target"}));
  const auto& p = only().as<MBCreateMixParms>();
  EXPECT_EQ(p.createFlags, 0x40);
  EXPECT_EQ(p.attr.ia_reclen, 104u);

  RequestReceiver::reset();
  RequestReceiver::handler = handler;
  // The box was filled with 0x5A, so seeing null pointers here also shows that the block is
  // cleared before the request's own fields go in.
  ASSERT_EQ(kKVLCreateMix(&kop, DIR, nullptr, 2, cred(), nullptr, &attrs), 0);
  EXPECT_EQ(seenName, "(none)");
  EXPECT_EQ(seenTarget, "(none)");

  // A pool with no room: nothing is sent, and the mailbox goes back.
  RequestReceiver::reset();
  shAllocFails = true;
  EXPECT_EQ(kKVLCreateMix(&kop, DIR, name, 0, cred(), "../there", &attrs), E_NOMEM);
  EXPECT_TRUE(RequestReceiver::sent.empty());
  EXPECT_EQ(RequestReceiver::taken, RequestReceiver::freed);
}

TEST_F(NamespaceRequests, AnInodeDeleteWaitsOrIsOnlyQueued)
{
  FileUID victim = FILE_A;
  RequestReceiver::handler = [](MailboxMsgType, char* body) {
    reinterpret_cast<MBInodeDeleteParms*>(body)->result = 2;
  };
  // The daemon's result, 2, comes back as the function's result because the caller waited for it.
  EXPECT_EQ(kKVLInodeDelete(&kop, &victim, 0, cred(), nullptr), 2);
  EXPECT_EQ(only().type, MBInodeDelete);
  EXPECT_EQ(RequestReceiver::freed, 1);

  // Queued: the daemon gives the mailbox back after serving it.
  RequestReceiver::reset();
  // No answer exists yet, so 0 means queued, not deleted.
  EXPECT_EQ(kKVLInodeDelete(&kop, &victim, 1, cred(), nullptr), 0);
  EXPECT_EQ(only().type, MBInodeDeleteAsync);
  EXPECT_EQ(only().as<MBInodeDeleteParms>().fileUID.inodeNum, FILE_A.inodeNum);
  EXPECT_EQ(RequestReceiver::freed, 0);

  // A failed queueing frees it here.
  RequestReceiver::reset();
  RequestReceiver::sendRc = E_DAEMON_DEATH;
  // The daemon never got the mailbox, so it cannot be the one to give it back.
  EXPECT_EQ(kKVLInodeDelete(&kop, &victim, 1, cred(), nullptr), E_DAEMON_DEATH);
  EXPECT_EQ(RequestReceiver::freed, 1);

  // A credential too big for the block waits, so that its buffer outlives
  // the daemon's reading of it.
  RequestReceiver::reset();
  // Queueing is asked for, but 40 groups exceed the 32 that fit, so the message type is the
  // waiting one and the mailbox is freed by this side.
  EXPECT_EQ(kKVLInodeDelete(&kop, &victim, 1, cred(40), nullptr), 0);
  EXPECT_EQ(only().type, MBInodeDelete);
  EXPECT_EQ(RequestReceiver::freed, 1);
}

TEST_F(NamespaceRequests, TransportFailuresAreReturnedAndTheMailboxGivenBack)
{
  char name[] = "f";
  FileUID uid = FILE_A;
  // A marker value that shows whether a failed request writes to the caller's pointer.
  OpenFile* of = reinterpret_cast<OpenFile*>(0x99);
  RequestReceiver::getFreeRc = E_DAEMON_DEATH;
  EXPECT_EQ(kKVLCreate(&kop, DIR, name, 0, cred(), 0, 0, 0, &of, nullptr, &uid), E_DAEMON_DEATH);
  RequestReceiver::getFreeRc = E_OK;
  RequestReceiver::sendRc = E_DAEMON_DEATH;
  EXPECT_EQ(kKVLCreate(&kop, DIR, name, 0, cred(), 0, 0, 0, &of, nullptr, &uid), E_DAEMON_DEATH);
  // Mkdir takes its outputs after any answer from the daemon, but a failed send is no answer, so
  // the id and the pointer must stay as they were.
  EXPECT_EQ(kKVLMkdir(&kop, DIR, name, 0, 0, cred(), &of, &uid), E_DAEMON_DEATH);
  EXPECT_EQ(uid.inodeNum, FILE_A.inodeNum);   // nothing of the block is read
  EXPECT_EQ(of, reinterpret_cast<OpenFile*>(0x99));
  // Three requests, two mailboxes: the first failed before it had one, and the two failed sends
  // each gave theirs back.
  EXPECT_EQ(RequestReceiver::taken, 2);
  EXPECT_EQ(RequestReceiver::freed, 2);
}

}  // namespace
