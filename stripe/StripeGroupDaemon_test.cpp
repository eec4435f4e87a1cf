// Stripe groups in a daemon of a test host: the table's lookups, limit and
// removal, the last use's cleanup, disk objects made for new "file" disks,
// replicated reads and writes over two copies, I/O suspension, panics and
// the exception threads.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bufmgr/Buffer.h"
#include "cfgmgr/EFOptions.h"
#include "classes/basic/ThreadNames.h"
#include "disk/Disk.h"
#include "disk/DiskTestEnv.h"
#include "karvd/ConfigSettings.h"
#include "karvd/StripeGroupHooks.h"
#include "stripe/SGDiskListTestSupport.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

// The file-system error records and the panic handler, counted here.
std::atomic<int> fsErrorRecords[256];
extern "C" void __wrap__Z10LogFSError7FSErrorPKcS1_z(int code, const char*, const char*, ...)
{
  fsErrorRecords[code & 0xFF]++;
}
std::atomic<int> localPanicRuns{0};
std::atomic<int> localPanicThreadName{-1};
static void countLocalPanic(StripeGroup*)
{
  localPanicThreadName = Thread::currentThP()->name;
  localPanicRuns++;
}

// Disks declared down by the writes, and the manager's answer to it.
std::atomic<int> disksDeclaredFailed{0};
Errno declareFailedAnswer = 0;
static Errno countDisksFailed(StripeGroup*, int n, const int*, const int*)
{
  disksDeclaredFailed += n;
  return declareFailedAnswer;
}

// The answer of the next transfer of one copy in place of the disk's, when
// set (the codes that no disk file gives).
std::atomic<int> nextTransferAnswer{0};
extern "C" Errno __real__ZN4Disk4doIOE13DiskOperationiiP6BufferPcP9cxiXmem_tiij(
    Disk*, DiskOperation, int, int, Buffer*, char*, cxiXmem_t*, int, int, unsigned);
extern "C" Errno __wrap__ZN4Disk4doIOE13DiskOperationiiP6BufferPcP9cxiXmem_tiij(
    Disk* d, DiskOperation op, int sector, int n, Buffer* b, char* p, cxiXmem_t* x, int off, int q,
    unsigned fs)
{
  if (int a = nextTransferAnswer.exchange(0))
    return Errno(a);
  return __real__ZN4Disk4doIOE13DiskOperationiiP6BufferPcP9cxiXmem_tiij(d, op, sector, n, b, p, x,
                                                                       off, q, fs);
}

// The program's own answers in place of the manager's, for every test.
static const bool ownAnswers = (registerStripeGroupHooks(),
                                sgRegisterExceptionHandler(sgExceptionLocalPanic, countLocalPanic),
                                sgDiskFailedHook = countDisksFailed, true);

// The site's options of every test file system, in place of the
// administration script: a disks= list naming the file system itself.
Errno getEFOptions(const char* device, char* options, int, char* mountPoint)
{
  snprintf(options, EF_OPTIONS_MAX, "rw,disks=%s", device);
  if (mountPoint != nullptr)
    std::strcpy(mountPoint, "/mnt");
  return E_OK;
}

namespace {

void tableInit()
{
  static bool done = false;
  if (!done) {
    StripeGroupCfg::init();
  }
  done = true;
}

StripeGroup* use(const char* name, int flags = SG_USE_CREATE, Errno* rcP = nullptr)
{
  tableInit();
  StripeGroup* sg = nullptr;
  Errno rc = StripeGroupCfg::useStripeGroup(&sg, name, nullptr, 0, flags, 0);
  if (rcP)
    *rcP = rc;
  return sg;
}

// Polls cond for up to ten seconds.
template <class F> bool eventually(F cond)
{
  for (int i = 0; i < 10000 && !cond(); i++)
    Thread::delayFor(HiResTime(0.001), 0, "test wait");
  return cond();
}

// A new file system over two "file" disks of 64 sectors.
struct TwoDiskFS {
  StripeGroup* sg;
  std::string a = diskTestFile("a", 64 * 512), b = diskTestFile("b", 64 * 512);
  TwoDiskFS(const char* name)
  {
    sg = use(name);
    DiskList l{a + ":file:512:1:1:1", b + ":file:512:2:1:1"};
    int ss = -1;
    EXPECT_EQ(sg->makeDisks(l.out.fd(), &l.list, &ss, 0, 0), 0) << l.out.take();
    sg->sgDesc.sectorsPerSubblock = 1;
  }
  ~TwoDiskFS()
  {
    if (sg != nullptr)
      sg->EndUse();
  }
  RepDiskAddr twoCopies(uint32_t sector)
  {
    RepDiskAddr rda;
    rda.nValidDiskAddrs = 2;
    rda.diskAddr[0] = DiskAddr48(1, sector);
    rda.diskAddr[1] = DiskAddr48(2, sector);
    return rda;
  }
};

Buffer* filled(int sectors, char c)
{
  Buffer* b = diskTestBuffer(sectors * 512);
  std::memset(b->getDataAddr(), c, size_t(sectors) * 512);
  return b;
}

Errno rejectZ(const char* data, void*) { return data[0] == 'Z' ? 214 : 0; }

}  // namespace

TEST(SGTable, LookupsByNameIdAndMountId)
{
  StripeGroup* sg = use("/dev/fs1");
  ASSERT_NE(sg, nullptr);
  EXPECT_STREQ(sg->nameP, "fs1");
  sg->uid.word[0] = 7, sg->uid.word[1] = 9;
  sg->mountId = 42;
  StripeGroup* again = nullptr;
  EXPECT_EQ(StripeGroupCfg::useStripeGroup(&again, "fs1", nullptr, 0, 0, -1), 0);
  EXPECT_EQ(again, sg);
  DiskUID other{{7, 10}};
  EXPECT_EQ(StripeGroupCfg::useStripeGroup(&again, nullptr, &sg->uid, 0, 0, -1), 0);
  EXPECT_EQ(StripeGroupCfg::useStripeGroup(&again, nullptr, nullptr, 42, 0, -1), 0);
  EXPECT_EQ(again, sg);
  EXPECT_EQ(sg->getUseCount(), 4);
  EXPECT_EQ(StripeGroupCfg::useStripeGroup(&again, nullptr, &other, 0, 0, -1), E_NODEV);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(StripeGroupCfg::useStripeGroup(&again, nullptr, nullptr, 43, 0, -1), E_NODEV);
  EXPECT_EQ(StripeGroupCfg::useStripeGroup(&again, "fs2", nullptr, 0, 0, -1), E_NODEV);
  for (int i = 0; i < 4; i++)
    sg->EndUse();
  // The last use removed the object that was not kept.
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("fs1"), nullptr);
  EXPECT_EQ(StripeGroupCfg::nStripeGroups, 0);
}

TEST(SGTable, LimitAndOrderOfRemoval)
{
  StripeGroup* sgs[MaxStripeGroups];
  char name[16];
  for (int i = 0; i < MaxStripeGroups; i++) {
    std::snprintf(name, sizeof name, "lim%d", i);
    ASSERT_NE(sgs[i] = use(name), nullptr) << i;
  }
  Errno rc = 0;
  EXPECT_EQ(use("lim32", SG_USE_CREATE, &rc), nullptr);
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(StripeGroupCfg::nStripeGroups, MaxStripeGroups);
  sgs[0]->EndUse();
  EXPECT_EQ(StripeGroupCfg::stripeGroupP[0], sgs[1]);
  EXPECT_EQ(StripeGroupCfg::stripeGroupP[1], sgs[2]);
  // A snapshot takes a use on every object.
  StripeGroup** snap = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(&snap, &n);
  EXPECT_EQ(n, MaxStripeGroups - 1);
  EXPECT_EQ(sgs[1]->getUseCount(), 2);
  for (int i = 0; i < n; i++)
    snap[i]->EndUse();
  std::free(snap);
  for (int i = 1; i < MaxStripeGroups; i++)
    sgs[i]->EndUse();
  EXPECT_EQ(StripeGroupCfg::nStripeGroups, 0);
  EXPECT_EQ(StripeGroupCfg::getLowestMaxFilesToCache([](FileSystem*) { return 50; }), 100);
}

// An administration command's use keeps the object; raising an exception
// twice before its thread runs takes one use.
TEST(SGUse, VerifiedUseKeepsTheObjectAndExceptionsTakeOneUse)
{
  tableInit();
  StripeGroup* sg = nullptr;
  ASSERT_EQ(StripeGroupCfg::useAndVerifyStripeGroup(&sg, "adm", -1, 0), 0);
  EXPECT_EQ(sg->keepObject, 1);
  StripeGroupCfg::SGTableMutex.acquire();
  sg->raiseException(sgExceptionForcedUnmount);
  sg->raiseException(sgExceptionForcedUnmount);
  EXPECT_EQ(sg->getUseCount(), 2);
  StripeGroupCfg::SGTableMutex.release();
  EXPECT_TRUE(eventually([&] { return sg->getUseCount() == 1; }));
  sg->keepObject = 0;
  sg->EndUse();
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("adm"), nullptr);
}

TEST(SGUse, LastEndUseOfAKeptObjectCleansIt)
{
  StripeGroup* sg = use("kept");
  sg->keepObject = 1;
  sg->formatted = sg->isOpen = 1;
  sg->freeSpaceChangeCount = 5;
  sg->sgDesc.sectorSize = 4096;
  sg->runningPgmCount[3] = 2;
  sg->BeginUse();
  sg->EndUse();
  EXPECT_EQ(sg->isOpen, 1);   // a use remains
  std::string shown = diskTestDump([](void* p) { static_cast<StripeGroup*>(p)->display(); }, sg);
  EXPECT_NE(shown.find("State of StripeGroup \"kept\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("use count 1, vfs users 0"), std::string::npos);
  EXPECT_NE(shown.find("vradddisk(2)"), std::string::npos);
  sg->EndUse();
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("kept"), sg);
  EXPECT_EQ(sg->getUseCount(), 0);
  EXPECT_EQ(sg->isOpen + sg->formatted + sg->runningPgmCount[3], 0);
  EXPECT_EQ(sg->freeSpaceChangeCount, 0);   // the constructor's is 1
  EXPECT_EQ(sg->sgDesc.sectorSize, 512);
  EXPECT_EQ(sg->estFullBlockReadTime, 0.05);
  // A kept object may be used again without a use; then it goes.
  sg->BeginUse();
  sg->keepObject = 0;
  sg->EndUse();
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("kept"), nullptr);
}

TEST(SGUse, ArmedLastUseFailsWithItsAssertionText)
{
  StripeGroup* sg = use("armed");
  EXPECT_DEATH(
      {
        TriggerPoint::arm("useCountIsZero", 1);
        sg->EndUse();
      },
      "exp\\(Filesystem useCount is 0\\)");
  TriggerPoint::arm("useCountIsZero", -1);   // the point lies in memory the child shared
  sg->EndUse();
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("armed"), nullptr);
}

// Every kind's handler is registered by the layer that owns it; raising a
// kind that has none stops before it takes a use or starts a thread.
TEST(SGUse, AKindWithNoHandlerFailsWhenRaised)
{
  StripeGroup* sg = use("nohandler");
  EXPECT_DEATH(
      {
        sgRegisterExceptionHandler(sgExceptionQuiesceQuota, nullptr);
        sg->raiseException(sgExceptionQuiesceQuota);
      },
      "handler != nullptr");
  EXPECT_EQ(sg->getUseCount(), 1);
  sg->EndUse();
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("nohandler"), nullptr);
}

// Another layer's part of a kind runs after the owner's handler, on the
// kind's thread and through the member of the kind's name alike; the
// handlers of the program's other kinds stay as they were.
std::atomic<int> remoteSteps[2];
std::atomic<int> remoteOrder{0};
TEST(SGUse, AFollowUpRunsAfterTheOwnersHandler)
{
  SGExceptionTab saved = StripeGroupCfg::SGExceptionTabP[sgExceptionRemoteFailure];
  sgRegisterExceptionHandler(sgExceptionRemoteFailure, [](StripeGroup*) { remoteSteps[0] = ++remoteOrder; });
  sgRegisterExceptionFollowUp(sgExceptionRemoteFailure, [](StripeGroup*) { remoteSteps[1] = ++remoteOrder; });
  StripeGroup* sg = use("followup");
  StripeGroupCfg::SGTableMutex.acquire();
  sg->raiseException(sgExceptionRemoteFailure);
  StripeGroupCfg::SGTableMutex.release();
  EXPECT_TRUE(eventually([&] { return remoteSteps[1] != 0 && sg->getUseCount() == 1; }));
  EXPECT_EQ(remoteSteps[0], 1);
  EXPECT_EQ(remoteSteps[1], 2);
  sg->handleNodeFailureOrPanic();
  EXPECT_EQ(remoteSteps[0], 3);
  EXPECT_EQ(remoteSteps[1], 4);
  sgRegisterExceptionFollowUp(sgExceptionRemoteFailure, nullptr);
  sg->handleNodeFailureOrPanic();
  EXPECT_EQ(remoteSteps[0], 5);
  EXPECT_EQ(remoteSteps[1], 4);
  StripeGroupCfg::SGExceptionTabP[sgExceptionRemoteFailure] = saved;
  sg->EndUse();
}

TEST(SGDisks, MakeDisksFillsItemsAndRefusesDuplicates)
{
  TwoDiskFS fs("mk");
  StripeGroup* sg = fs.sg;
  ASSERT_EQ(sg->getNDisks(), 2);
  for (int i = 0; i < 2; i++) {
    const SGDiskData* item = sg->diskItem(i);
    ASSERT_NE(sg->diskP[i], nullptr);
    EXPECT_EQ(item->status, DiskInUse);
    EXPECT_EQ(item->availability, DiskOK);
    EXPECT_EQ(item->nSectors, 64);
    EXPECT_EQ(item->failureGroupId, i + 1);
    EXPECT_TRUE(item->uid == sg->diskP[i]->uid);
    EXPECT_EQ(sg->getDiskIndex(sg->diskP[i]->name), i);
  }
  EXPECT_EQ(sg->isOpen, 1);
  EXPECT_EQ(sg->getNUndeletedDisks(), 2);

  // A name in use is refused; one of a disk being deleted may be reused.
  DiskList dup{fs.a + ":file:512:3:1:1"};
  int ss = 512;
  EXPECT_EQ(sg->makeDisks(dup.out.fd(), &dup.list, &ss, 1, 0), E_INVAL);
  EXPECT_EQ(dup.out.take(), "Duplicate disk name " + fs.a + ".\n");
  std::string c = diskTestFile("c", 64 * 512);
  DiskList mismatch{c + ":file:4096:3:1:1"};
  EXPECT_EQ(sg->makeDisks(mismatch.out.fd(), &mismatch.list, &ss, 1, 0), 216);
  EXPECT_NE(mismatch.out.take().find("does not match sector size 512"), std::string::npos);
}

TEST(SGReplicatedIO, TwoCopyWritesAndReads)
{
  TwoDiskFS fs("rep");
  StripeGroup* sg = fs.sg;
  RepDiskAddr rda = fs.twoCopies(10);
  Buffer* w = filled(2, 'W');
  Buffer* r = filled(2, 0);
  EXPECT_EQ(sg->writeRepDA(rda, 2, *w, 0), 0);
  for (int copy = 0; copy < 2; copy++) {
    std::memset(r->getDataAddr(), 0, 1024);
    EXPECT_EQ(sg->readDA(rda.extract(copy), 2, *r, 0), 0);
    EXPECT_EQ(r->getDataAddr()[1023], 'W') << copy;
  }

  // Copy 0 fails validation: copy 1 is returned and one record is written.
  Buffer* z = filled(2, 'Z');
  ASSERT_EQ(sg->writeDA(rda.extract(0), 2, *z, 0), 0);
  int before = fsErrorRecords[108];
  EXPECT_EQ(sg->readRepDA(rda, 2, *r, 0, rejectZ, nullptr), 0);
  EXPECT_EQ(r->getDataAddr()[0], 'W');
  EXPECT_EQ(fsErrorRecords[108] - before, 1);

  // A copy on an unavailable disk: the other is written, 217, nobody declared down.
  sg->diskItem(1)->availability = DiskUnavailable;
  Buffer* v = filled(2, 'V');
  EXPECT_EQ(sg->writeRepDA(rda, 2, *v, 0), 217);
  EXPECT_EQ(sg->readDA(rda.extract(1), 2, *r, 0), 0);
  EXPECT_EQ(r->getDataAddr()[0], 'W');   // not written
  EXPECT_EQ(sg->readRepDA(rda, 2, *r, 0, nullptr, nullptr), 0);
  EXPECT_EQ(r->getDataAddr()[0], 'V');
  // Both disks unavailable: 218, and 226 once both are being removed.
  sg->diskItem(0)->availability = DiskUnavailable;
  EXPECT_EQ(sg->readRepDA(rda, 2, *r, 0, nullptr, nullptr), 218);
  EXPECT_EQ(sg->writeRepDA(rda, 2, *v, 0), 218);
  sg->diskItem(0)->status = sg->diskItem(1)->status = DiskBeingDeletedP;
  EXPECT_EQ(sg->readRepDA(rda, 2, *r, 0, nullptr, nullptr), 226);
  for (Buffer* b : {w, r, z, v})
    delete b;
}

// A fired "shortDataReads" shortens a data read of 64 sectors to 16; a
// metadata read is not shortened.
TEST(SGReplicatedIO, ShortDataReads)
{
  TwoDiskFS fs("short");
  RepDiskAddr rda = fs.twoCopies(0);
  for (int type : {btData, btMetadata}) {
    Buffer* b = newBuffer(64 * 512, BufferType(type), 0, nullptr, 0);
    std::memset(b->getDataAddr(), 'x', 64 * 512);
    ASSERT_TRUE(TriggerPoint::arm("shortDataReads", 1));
    EXPECT_EQ(fs.sg->readRepDA(rda, 64, *b, 0, nullptr, nullptr), 0);
    // Sector s of the backing file holds the byte s.
    EXPECT_EQ(b->getDataAddr()[15 * 512], 15);
    EXPECT_EQ(b->getDataAddr()[16 * 512], type == btData ? 'x' : 16) << type;
    TriggerPoint::arm("shortDataReads", -1);
    delete b;
  }
}

TEST(SGReplicatedIO, AddressesThatAreNotRead)
{
  TwoDiskFS fs("addr");
  StripeGroup* sg = fs.sg;
  Buffer* r = filled(1, 'q');
  RepDiskAddr broken = fs.twoCopies(3);
  broken.brokenFlag = 1;
  RepDiskAddr ditto;
  ditto.nValidDiskAddrs = 1;
  ditto.diskAddr[0] = *DiskAddr48::dittoDiskAddrP;
  EXPECT_EQ(sg->readRepDA(broken, 1, *r, 0, nullptr, nullptr), 226);
  EXPECT_EQ(sg->readRepDA(ditto, 1, *r, 0, nullptr, nullptr), 226);
  EXPECT_EQ(r->getDataAddr()[0], 'q');
  int before = fsErrorRecords[109];
  EXPECT_EQ(sg->readDA(DiskAddr48(5, 0), 1, *r, 0), 214);
  EXPECT_EQ(fsErrorRecords[109] - before, 1);
  // An item without a disk object.
  sg->sgDesc.diskDataPP[2] = StripeGroupDesc::allocDiskItem();
  sg->sgDesc.nDiskDataItems = 3;
  EXPECT_EQ(sg->readDA(DiskAddr48(3, 0), 1, *r, 0), E_NODEV);
  EXPECT_EQ(sg->writeDA(DiskAddr48(3, 0), 1, *r, 0), E_NODEV);
  delete r;
}

// A transfer that fails once its disk is held lets the disk go, whatever
// its code (an NSD whose servers were dropped answers E_NODEV): a hold left
// behind would keep the last use from ever closing the disks.
TEST(SGReplicatedIO, AFailedTransferOfOneCopyLetsItsDiskGo)
{
  TwoDiskFS fs("gone");
  StripeGroup* sg = fs.sg;
  Buffer* b = filled(1, 'g');
  for (Errno code : {E_NODEV, E_BAD_DISK_INDEX, E_IO})
    for (bool write : {false, true}) {
      nextTransferAnswer = code;
      DiskAddr48 da(2, 5);
      Errno rc = write ? sg->writeDA(da, 1, *b, 0) : sg->readDA(da, 1, *b, 0);
      EXPECT_EQ(rc, code) << write;
      EXPECT_EQ(sg->diskTableUsers, 0) << code << (write ? " write" : " read");
    }
  ASSERT_NE(newThread(thnWorkerThread, [](void* p) { static_cast<StripeGroup*>(p)->EndUse(); }, sg,
                      ThPoolNonCritical),
            nullptr);
  EXPECT_TRUE(eventually([] { return StripeGroupCfg::getStripeGroup("gone") == nullptr; }));
  fs.sg = nullptr;   // its last use has ended
  delete b;
}

// The next transfer of the disk ends with an I/O error; its error recovery
// then finds the disk answering, so the requester sees the error.
void failNextTransfer(const std::string& diskName)
{
  std::string tp = "diskSpecError." + diskName;
  ASSERT_TRUE(TriggerPoint::arm(tp.c_str(), 1));
}

TEST(SGReplicatedIO, WriteErrorsDeclareDisksDownOrPanic)
{
  TwoDiskFS fs("werr");
  StripeGroup* sg = fs.sg;
  RepDiskAddr rda = fs.twoCopies(4);
  Buffer* w = filled(1, 'E');
  int before = disksDeclaredFailed;
  failNextTransfer(fs.a);
  EXPECT_EQ(sg->writeRepDA(rda, 1, *w, 0), 217);
  EXPECT_EQ(disksDeclaredFailed - before, 1);
  EXPECT_FALSE(sg->isPanicked());
  // The declaration fails: the file system panics.
  declareFailedAnswer = 5;
  failNextTransfer(fs.b);
  EXPECT_EQ(sg->writeRepDA(rda, 1, *w, 0), E_PANIC);
  EXPECT_TRUE(sg->isPanicked());
  declareFailedAnswer = 0;
  EXPECT_EQ(sg->readRepDA(rda, 1, *w, 0, nullptr, nullptr), E_PANIC);
  delete w;
}

TEST(SGReplicatedIO, OneCopyWriteErrorIsNoUsableReplica)
{
  TwoDiskFS fs("w1");
  RepDiskAddr one;
  one.nValidDiskAddrs = 1;
  one.diskAddr[0] = DiskAddr48(2, 6);
  Buffer* w = filled(1, 'O');
  failNextTransfer(fs.b);
  EXPECT_EQ(fs.sg->writeRepDA(one, 1, *w, 0), 218);
  delete w;
}

namespace {
struct Reader {
  StripeGroup* sg;
  RepDiskAddr rda;
  Buffer* buf;
  std::atomic<int> done{0};
  Errno rc = -1;
};
void readerBody(void* p)
{
  Reader* r = static_cast<Reader*>(p);
  r->rc = r->sg->readRepDA(r->rda, 1, *r->buf, 0, nullptr, nullptr);
  r->done = 1;
}
}  // namespace

TEST(SGReplicatedIO, SuspendedIOWaitsForResume)
{
  TwoDiskFS fs("susp");
  StripeGroup* sg = fs.sg;
  ASSERT_EQ(sg->suspendIO(0), 0);
  Reader r{sg, fs.twoCopies(1), filled(1, 0)};
  ASSERT_NE(newThread(thnWorkerThread, readerBody, &r, ThPoolNonCritical), nullptr);
  EXPECT_TRUE(eventually([&] { return sg->suspendIOCond.waitCount == 1; }));
  EXPECT_EQ(r.done.load(), 0);
  sg->resumeIO();
  EXPECT_TRUE(eventually([&] { return r.done.load() == 1; }));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(sg->sgIOCount, 0);
  delete r.buf;
}

namespace {
void lastUseBody(void* p) { static_cast<StripeGroup*>(p)->EndUse(); }

// Stands for n transfers using the disks; at 0 a waiting removal goes on.
void setTransfersInUse(StripeGroup* sg, int n)
{
  sg->suspendIOMutex.acquire();
  sg->diskTableUsers = n;
  sg->suspendIOCond.broadcast(0);
  sg->suspendIOMutex.release();
}
}  // namespace

// Disk objects are destroyed only after the transfers that use them; new
// transfers meanwhile find no disk.
TEST(SGUse, DiskRemovalWaitsForTransfers)
{
  TwoDiskFS fs("rm");
  StripeGroup* sg = fs.sg;
  setTransfersInUse(sg, 1);   // a transfer in progress
  ASSERT_NE(newThread(thnWorkerThread, lastUseBody, sg, ThPoolNonCritical), nullptr);
  EXPECT_TRUE(eventually([&] { return sg->diskTableClosing == DISK_TABLE_CLOSING && sg->suspendIOCond.waitCount == 1; }));
  EXPECT_NE(sg->diskP[0], nullptr);
  Buffer* r = filled(1, 0);
  EXPECT_EQ(sg->readRepDA(fs.twoCopies(2), 1, *r, 0, nullptr, nullptr), E_DISK_NOT_OPEN);
  setTransfersInUse(sg, 0);
  EXPECT_TRUE(eventually([&] { return StripeGroupCfg::getStripeGroup("rm") == nullptr; }));
  fs.sg = nullptr;   // its last use has ended
  delete r;
}

namespace {
struct Leaving {
  StripeGroup* sg;
  std::atomic<int> done{0};
};
void destroyBody(void* p)
{
  Leaving* l = static_cast<Leaving*>(p);
  l->sg->destroyDisk(1);
  l->done = 1;
}
}  // namespace

// While one disk leaves, a write to the other waits for the removal
// instead of failing, and is written once the disk is gone; the leaving
// disk's own slot is empty after it.
TEST(SGUse, AWriteToAnotherDiskWaitsForADisksRemoval)
{
  TwoDiskFS fs("leave");
  StripeGroup* sg = fs.sg;
  setTransfersInUse(sg, 1);   // a transfer in progress
  Leaving l{sg};
  ASSERT_NE(newThread(thnWorkerThread, destroyBody, &l, ThPoolNonCritical), nullptr);
  EXPECT_TRUE(eventually([&] { return sg->diskTableClosing != 0 && sg->suspendIOCond.waitCount == 1; }));
  RepDiskAddr one;
  one.nValidDiskAddrs = 1;
  one.diskAddr[0] = DiskAddr48(1, 3);
  Reader w{sg, one, filled(1, 'L')};
  ASSERT_NE(newThread(thnWorkerThread,
                      [](void* p) {
                        Reader* r = static_cast<Reader*>(p);
                        r->rc = r->sg->writeRepDA(r->rda, 1, *r->buf, 0);
                        r->done = 1;
                      },
                      &w, ThPoolNonCritical),
            nullptr);
  EXPECT_TRUE(eventually([&] { return sg->suspendIOCond.waitCount == 2; }));
  EXPECT_EQ(w.done.load(), 0) << "the write waits, it does not fail";
  setTransfersInUse(sg, 0);
  EXPECT_TRUE(eventually([&] { return l.done.load() == 1 && w.done.load() == 1; }));
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(sg->diskP[1], nullptr);
  Buffer* r = filled(1, 0);
  EXPECT_EQ(sg->readDA(one.diskAddr[0], 1, *r, 0), 0);
  EXPECT_EQ(r->getDataAddr()[0], 'L');
  delete r;
  delete w.buf;
}

// The last use dropped on a kernel-request thread while kernel users
// remain is handed to the EndUse exception, whose thread waits for them.
TEST(SGUse, LastUseOnAKernelThreadWaitsForKernelUsers)
{
  StripeGroup* sg = use("vfs");
  sg->vfsUsers = 2;
  Thread* me = Thread::currentThP();
  uintptr_t saved = me->perThreadWord[PTW_MAILBOX_CLASS];
  me->perThreadWord[PTW_MAILBOX_CLASS] = 4;   // serving a kernel request of class 4
  sg->EndUse();
  me->perThreadWord[PTW_MAILBOX_CLASS] = saved;
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("vfs"), sg);
  EXPECT_EQ(sg->exceptionNeeded[sgExceptionEndUse] + sg->exceptionRunning[sgExceptionEndUse] +
                sg->cleanupInProgress, 1);
  // The exception's thread has run EndUse and is in the shutdown's wait.
  EXPECT_TRUE(eventually([&] {
    return sg->cleanupInProgress == 1 && sg->exceptionNeeded[sgExceptionEndUse] == 0 &&
           sg->exceptionRunning[sgExceptionEndUse] == 0;
  }));
  // A new use meanwhile makes the waiting release return; the cleanup goes
  // on at the next last release.
  StripeGroup* again = use("vfs", 0);
  EXPECT_EQ(again, sg);
  sg->vfsUsers = 0;
  EXPECT_TRUE(eventually([&] { return sg->getUseCount() == 1; }));
  EXPECT_EQ(sg->cleanupInProgress, 1);
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("vfs"), sg);
  sg->EndUse();
  EXPECT_EQ(StripeGroupCfg::getStripeGroup("vfs"), nullptr);
}

TEST(SGPanic, FirstPanicReportsOnceAndRaisesTheExceptions)
{
  StripeGroup* sg = use("pan");
  sg->BeginUse();
  int runs = localPanicRuns;
  sg->SGPanic(__FILE__, __LINE__, 5, 0, 0);
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_EQ(sg->panicReason, 5);
  EXPECT_EQ(sg->panicMsgPrinted, 1);
  EXPECT_TRUE(eventually([&] { return localPanicRuns.load() == runs + 1; }));
  EXPECT_EQ(localPanicThreadName.load(), thnSGExceptionLocalPanic);
  // Both exceptions' uses are dropped by their threads.
  EXPECT_TRUE(eventually([&] { return sg->getUseCount() == 2; }));
  sg->panicMsgPrinted = 0;
  sg->SGPanic(__FILE__, __LINE__, 9, 3, 0);
  EXPECT_EQ(sg->panicReason, 5);
  EXPECT_EQ(sg->panicMsgPrinted, 0);   // nothing printed again
  sg->EndUse();
  sg->EndUse();

  // rc 666 as the first panic prints nothing but raises the exceptions;
  // 667 prints and raises none.
  StripeGroup* quiet = use("pan666");
  quiet->SGPanic(__FILE__, __LINE__, E_PANIC, 0, 0);
  EXPECT_EQ(quiet->panicMsgPrinted, 0);
  EXPECT_TRUE(eventually([&] { return localPanicRuns.load() == runs + 2; }));
  EXPECT_TRUE(eventually([&] { return quiet->getUseCount() == 1; }));
  quiet->EndUse();
  StripeGroup* loud = use("pan667");
  loud->SGPanic(__FILE__, __LINE__, E_PANIC_QUIET, 0, 0);
  EXPECT_EQ(loud->panicMsgPrinted, 1);
  EXPECT_EQ(loud->getUseCount(), 1);
  EXPECT_EQ(loud->exceptionNeeded[sgExceptionLocalPanic], 0);
  loud->EndUse();
}

// The dump's banner names where the failure was met: a panic raised through
// the call the lock layers use names its caller, not the call itself.
TEST(SGPanic, TheDumpBannerNamesTheCallersLine)
{
  char dir[] = "/tmp/sgpanicXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  DumpDataStructuresOnSGPanic = 1;
  std::snprintf(DumpDataStructuresOnSGPanicDir, sizeof DumpDataStructuresOnSGPanicDir, "%s", dir);
  StripeGroup* sg = use("pansite");
  const int line = __LINE__ + 1;
  sgPanic(sg, E_INVAL, 0);
  DumpDataStructuresOnSGPanic = 0;
  DumpDataStructuresOnSGPanicDir[0] = '\0';
  std::string dump;
  DIR* d = opendir(dir);
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::string path = std::string(dir) + "/" + e->d_name;
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    dump += text.str();
    unlink(path.c_str());
  }
  closedir(d);
  rmdir(dir);
  EXPECT_NE(dump.find("rc 22, reason 0, at line " + std::to_string(line) + " in " + __FILE__),
            std::string::npos)
      << dump.substr(0, 2000);
  EXPECT_TRUE(eventually([&] { return sg->getUseCount() == 1; }));
  sg->EndUse();
}
