// Truncate, clear and fsync as the layer calls them, against the receiver
// in place of the daemon: what each refuses before a request, the request
// it sends, the temporary open of a truncate without one, the retry when
// the size moved, which data-management events are raised, and the line a
// failure answered as EIO leaves.
#include "kernext/TruncOps.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fs/names/FSOperation.h"
#include "fs/cache/KernelRequestParms.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/KernelNode.h"
#include "kernext/RequestTestSupport.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/OpenOps.h"

// The events raised, and what the next truncate event answers.
namespace {
struct DmEvent {
  int ev;
  int64_t offset, length;
};
std::vector<DmEvent> dmEvents;
int dmCheckSize = 0;
}  // namespace

Errno dmGenerateDataEvent(KernelOperation*, zeltVfsData_t*, cxiNode_t*, int ev, int,
                          int64_t offset, int64_t length, int* checkSizeP, int64_t* sizeP, int*)
{
  dmEvents.push_back({ev, offset, length});
  *checkSizeP = ev == DM_EVENT_TRUNCATE ? dmCheckSize : 0;
  *sizeP = 1234;
  return E_OK;
}

// The close of a temporary open is the Linux layer's, which this program
// does not link: it counts the closes.
namespace {
int closesDone = 0;
}  // namespace

int closeFile(KernelOperation*, zeltVfsData_t*, zeltNode_t*, int, KARVVInfo*)
{
  closesDone++;
  return 0;
}

// So is the open of a cached NFS record.
Errno openNFS(KernelOperation*, zeltVfsData_t*, cxiNode_t*, KARVVInfo*, int, ext_cred_t*)
{
  return E_NOSYS;
}

namespace {

constexpr int INO = 41;
constexpr int64_t ALL = -1;

struct TruncOps : RequestFixture, TestSegment {
  void SetUp() override
  {
    RequestFixture::SetUp();
    install();
    vfs = {};
    vfs.vfsFlags = VFS_MOUNTED;
    vfs.sgPtr = &sg;
    vfs.mountVersions[0] = 5;
    std::memset(static_cast<void*>(&node), 0, sizeof node);
    node.fileId = FileUID{INO, GenNum(8), 0};
    VinfoInit(&vi);
    vi.oiP = &oi;
    vi.openMountIndex = 0;
    vi.openMountVersion = 5;
    oi.vinfoP = &vi;
    // A writer's open: counted as a writer and holding access-modify.
    oi.smbAccess = 2;
    oi.smbShareCounts[1] = 1;
    dmEvents.clear();
    dmCheckSize = 0;
  }
  void TearDown() override
  {
    RequestFixture::TearDown();
    remove();
  }
  // The daemon's answers: the open gives oi, the first `sizeMoves`
  // truncates find the size moved.
  void daemonAnswers(int sizeMoves = 0)
  {
    RequestReceiver::handler = [this, sizeMoves](MailboxMsgType t, char* body) mutable {
      if (t == MBOpenFile) {
        auto* p = reinterpret_cast<MBOpenFileParms*>(body);
        p->result = E_OK;
        p->oiP = &oi;
      } else if (t == MBFTruncFile) {
        reinterpret_cast<MBFTruncFileParms*>(body)->result =
            sizeMoves-- > 0 ? E_SIZE_CHANGED : E_OK;
      } else if (t == MBFClearFile) {
        reinterpret_cast<MBFClearFileParms*>(body)->result = E_OK;
      } else if (t == MBFSyncFile) {
        reinterpret_cast<MBFSyncFileParms*>(body)->result = E_OK;
      }
    };
  }
  std::vector<MailboxMsgType> types()
  {
    std::vector<MailboxMsgType> t;
    for (const SentRequest& r : RequestReceiver::sent)
      t.push_back(r.type);
    return t;
  }

  zeltVfsData_t vfs;
  zeltNode_t node;
  KARVVInfo vi{};
  alignas(OpenInstance) char oiMem[sizeof(OpenInstance)] = {};
  OpenInstance& oi = *reinterpret_cast<OpenInstance*>(oiMem);
};

TEST_F(TruncOps, FsyncSendsTheInodeAndTheRangeAsked)
{
  daemonAnswers();
  struct Case {
    int64_t offset, length;   // ALL: the whole file through zeltFsync
    uint64_t first, last;
  } cases[] = {
      {ALL, 0, 0, ByteRange::infinity},
      {100, 50, 100, 149},
      {100, 0, 100, ByteRange::infinity},   // length 0: to the end of the file
      {0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    RequestReceiver::sent.clear();
    int rc = c.offset == ALL ? zeltFsync(&vfs, &node, 7, cred())
                             : zeltFsyncRange(&vfs, &node, 7, c.offset, c.length, cred());
    ASSERT_EQ(rc, 0) << c.offset;
    const auto& p = only().as<MBFSyncFileParms>();
    EXPECT_EQ(only().type, MBFSyncFile);
    EXPECT_EQ(p.inodeNum, INO);
    EXPECT_EQ(p.flags, 0);
    EXPECT_EQ(p.sgP, &sg);
    EXPECT_EQ(p.range.start, c.first) << c.offset << "+" << c.length;
    EXPECT_EQ(p.range.end, c.last) << c.offset << "+" << c.length;
  }
}

TEST_F(TruncOps, AnNFSCommitSyncsOnlyUnderNfssync)
{
  daemonAnswers();
  EXPECT_EQ(zeltSyncNFS(&vfs, &node, 0, cred()), 0);
  EXPECT_TRUE(RequestReceiver::sent.empty());

  sg.nfsSync = 1;
  ASSERT_EQ(zeltSyncNFS(&vfs, &node, 0, cred()), 0);
  const auto& p = only().as<MBFSyncFileParms>();
  EXPECT_EQ(p.flags, FSYNC_NFS);
  EXPECT_EQ(p.range.start, 0u);
  EXPECT_EQ(p.range.end, 0u);

  vfs.vfsFlags |= VFS_READONLY;   // a commit is a change
  EXPECT_EQ(zeltSyncNFS(&vfs, &node, 0, cred()), E_ROFS);
}

// Each refusal comes before any request to the daemon.
TEST_F(TruncOps, RefusalsComeBeforeAnyRequest)
{
  daemonAnswers();
  zeltNode_t snap = node;
  snap.fileId.snapId = 3;
  struct Case {
    const char* what;
    std::function<int()> call;
    int rc;
  } cases[] = {
      {"truncate in a snapshot", [&] { return zeltFtrunc(&vfs, &snap, 2, 10, &vi, cred(), 1); },
       E_PERM},
      {"clear in a snapshot", [&] { return zeltFclear(&vfs, &snap, 2, 0, 10, &vi, cred()); },
       E_PERM},
      {"clear at a negative offset", [&] { return zeltFclear(&vfs, &node, 2, -1, 10, &vi, cred()); },
       E_INVAL},
      {"clear of a negative length", [&] { return zeltFclear(&vfs, &node, 2, 0, -4, &vi, cred()); },
       E_INVAL},
      {"truncate past the largest size",
       [&] { return zeltFtrunc(&vfs, &node, 2, TestCaller::maxFileSize + 1, &vi, cred(), 1); },
       E_FBIG},
  };
  for (const Case& c : cases) {
    RequestReceiver::sent.clear();
    EXPECT_EQ(c.call(), c.rc) << c.what;
    EXPECT_TRUE(RequestReceiver::sent.empty()) << c.what;
  }
  EXPECT_EQ(TestCaller::signals, std::vector<int>{SIGXFSZ});
}

// A hole punch changes the file: a read-only mount refuses it as it refuses
// a truncate, while an fsync still goes through.
TEST_F(TruncOps, AReadOnlyMountRefusesHolePunchesAndTruncates)
{
  daemonAnswers();
  vfs.vfsFlags |= VFS_READONLY;
  EXPECT_EQ(zeltFclear(&vfs, &node, 2, 0, 4096, &vi, cred()), E_ROFS);
  EXPECT_EQ(zeltFtrunc(&vfs, &node, 2, 0, &vi, cred(), 1), E_ROFS);
  EXPECT_TRUE(RequestReceiver::sent.empty());
  EXPECT_EQ(zeltFsync(&vfs, &node, 0, cred()), 0);
  EXPECT_EQ(types(), std::vector<MailboxMsgType>{MBFSyncFile});
}

TEST_F(TruncOps, ARecordOfAnEarlierMountIsRefused)
{
  daemonAnswers();
  vfs.mountVersions[0] = 6;
  EXPECT_EQ(zeltFclear(&vfs, &node, 2, 0, 10, &vi, cred()), E_NOT_MOUNTED);
  EXPECT_EQ(zeltFtrunc(&vfs, &node, 2, 10, &vi, cred(), 1), E_NOT_MOUNTED);
  EXPECT_TRUE(RequestReceiver::sent.empty());
}

TEST_F(TruncOps, ClearSendsTheRangeWithTheOpen)
{
  daemonAnswers();
  ASSERT_EQ(zeltFclear(&vfs, &node, 0x802, 8192, 4096, &vi, cred()), 0);
  const auto& p = only().as<MBFClearFileParms>();
  EXPECT_EQ(only().type, MBFClearFile);
  EXPECT_EQ(p.oiP, &oi);
  EXPECT_EQ(p.flags, 0x802);
  EXPECT_EQ(p.start, 8192);
  EXPECT_EQ(p.length, 4096);
  EXPECT_EQ(p.quotaFlags, 1u);   // the user is root
}

// A flush or hole punch the daemon fails is answered as EIO with one line
// naming the operation, the file and the daemon's code, an EIO included.
TEST_F(TruncOps, AFailedFsyncOrHolePunchIsLoggedWithItsFileAndCode)
{
  RequestReceiver::handler = [](MailboxMsgType t, char* body) {
    if (t == MBFSyncFile)
      reinterpret_cast<MBFSyncFileParms*>(body)->result = E_IO;
    else if (t == MBFClearFile)
      reinterpret_cast<MBFClearFileParms*>(body)->result = E_VALIDATE;
  };
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* logged;
  } cases[] = {
      {"fsync", [&] { return zeltFsync(&vfs, &node, 0, cred()); },
       "karv: fsync of inode 41 failed with internal code 5, answered as EIO"},
      {"hole punch", [&] { return zeltFclear(&vfs, &node, 2, 0, 4096, &vi, cred()); },
       "karv: hole punch of inode 41 failed with internal code 214, answered as EIO"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(), E_IO) << c.what;
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.logged), std::string::npos) << c.what << ": " << out;
  }
}

TEST_F(TruncOps, TruncateSendsTheSizeAndAddsSyncForNFSUnderNfssync)
{
  daemonAnswers();
  ASSERT_EQ(zeltFtrunc(&vfs, &node, 2, 5000, &vi, cred(0, 10), 1), 0);
  const auto& p = only().as<MBFTruncFileParms>();
  EXPECT_EQ(p.oiP, &oi);
  EXPECT_EQ(p.flags, 2);
  EXPECT_EQ(p.newSize, 5000);
  EXPECT_EQ(p.quotaFlags, 0u);   // neither user nor group is root

  sg.nfsSync = 1;
  TestCaller::nfsThread = true;
  RequestReceiver::sent.clear();
  ASSERT_EQ(zeltFtrunc(&vfs, &node, 2, 5000, &vi, cred(), 1), 0);
  EXPECT_EQ(only().as<MBFTruncFileParms>().flags, 2 | TF_SYNC);
}

TEST_F(TruncOps, ATruncateWithoutAnOpenOpensForWritingFirst)
{
  daemonAnswers();
  vi.openMountVersion = 0;   // the record is the open's, its version taken then
  closesDone = 0;
  ASSERT_EQ(zeltFtrunc(&vfs, &node, 0, 0, nullptr, cred(), 1), 0);
  EXPECT_EQ(closesDone, 1);
  ASSERT_EQ(types(), (std::vector<MailboxMsgType>{MBOpenFile, MBFTruncFile}));
  const auto& open = RequestReceiver::sent[0].as<MBOpenFileParms>();
  EXPECT_EQ(open.openFlags, TF_WRITE);
  EXPECT_EQ(open.fileUID.inodeNum, INO);
  EXPECT_EQ(RequestReceiver::sent[1].as<MBFTruncFileParms>().oiP, &oi);
  EXPECT_EQ(vi.openMountVersion, 5u);
}

TEST_F(TruncOps, DataManagementEventsOfTruncateAndClear)
{
  sg.dmapiEnabled = 1;
  // Twice the size moved after the event: each round raises it again.
  daemonAnswers(2);
  dmCheckSize = 1;
  ASSERT_EQ(zeltFtrunc(&vfs, &node, 2, 300, &vi, cred(), 1), 0);
  EXPECT_EQ(dmEvents.size(), 3u);
  EXPECT_EQ(types(), (std::vector<MailboxMsgType>{MBFTruncFile, MBFTruncFile, MBFTruncFile}));
  const auto& p = RequestReceiver::sent.back().as<MBFTruncFileParms>();
  EXPECT_EQ(p.checkSize, 1u);
  EXPECT_EQ(p.expectedSize, 1234);
  for (const DmEvent& e : dmEvents)
    EXPECT_EQ(e.ev, DM_EVENT_TRUNCATE);

  // No events when the caller says so.
  dmEvents.clear();
  ASSERT_EQ(zeltFtrunc(&vfs, &node, 2, 300, &vi, cred(), 0), 0);
  EXPECT_TRUE(dmEvents.empty());

  // A clear raises the write event over its range, except for the
  // data-management interface's own calls.
  KernelOperation own;
  own.sgP = &sg;
  own.context = 4;
  EXPECT_EQ(fclearInternal(&own, &vfs, &node, 2, 0, 100, &vi, cred()), 0);
  EXPECT_TRUE(dmEvents.empty());
  ASSERT_EQ(zeltFclear(&vfs, &node, 2, 512, 100, &vi, cred()), 0);
  ASSERT_EQ(dmEvents.size(), 1u);
  EXPECT_EQ(dmEvents[0].ev, DM_EVENT_WRITE);
  EXPECT_EQ(dmEvents[0].offset, 512);
  EXPECT_EQ(dmEvents[0].length, 100);
}

}  // namespace
