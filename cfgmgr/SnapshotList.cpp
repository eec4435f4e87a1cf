// vrlssnapshot on the file system's manager (command 36): every snapshot
// with its id, status and creation time, with -d the space it holds
// itself and with -Q the quota files it holds.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/MsgCatalog.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/Snapshot.h"
#include "bufmgr/Buffer.h"
#include "fs/cache/FsOpen.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/SnapFileOps.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"

namespace {

constexpr int MsgSet = 8;
constexpr int MaxArgs = 4;
constexpr int MinListFormat = 500;
constexpr Errno E_USAGE = 216;
constexpr int WorkThreads = 8;
constexpr int InodeStatusOffset = 8;
constexpr int UserFileStatus = 1;

// One block of a snapshot's inode file per step: the block itself, and
// what each of its user files owns.
class lsSnapshotWork : public MultiThreadWork {
 public:
  // The snapshot file is borrowed: the work object neither opens nor frees it, and it has to stay
  // valid until doit returns.
  lsSnapshotWork(StripeGroup* sg, int snapId, LLOpenFile* snapFile)
      : MultiThreadWork(sg, -1), snapId(snapId), snapFile(snapFile)
  {
  }
  // Runs on several threads at once, so a step sums into locals and touches the shared totals only
  // at its end.
  Errno doOneStep(int b) override
  {
    int per = snapFile->recordsPerBlock;
    RepDiskAddr da;
    // b * per is the first inode number in the block: with 32 records per block, block 3 starts at
    // inode 96.
    Errno e = snapFile->checkInodeAddr((long long)b * per, &da);
    // A hole or an unallocated block holds no inodes, so the step succeeds and adds nothing.
    if (e == E_HOLE || (e == E_OK && !da.isALLOC()))
      return E_OK;
    if (e != E_OK)
      return e;
    Buffer* buf = newBuffer(snapFile->dataBytesPerFileBlock, btLLData, 0, nullptr, 0);
    if (buf == nullptr)
      return E_NOMEM;
    e = snapFile->readBlock(b, buf, LLREAD_INODE_VALIDATE, nullptr, nullptr);
    // Metadata starts with the inode block itself, once for each valid disk address: a 16384-byte
    // block with two addresses counts 32768 bytes.
    long long data = 0, meta = (long long)snapFile->dataBytesPerFileBlock * da.nValidDiskAddrs;
    int recSize = sgP->sgDesc.inodeSize;
    // Testing e in the loop condition covers a failed read as well as a failed count, and both
    // then pass through the single delete of the buffer.
    for (int i = 0; e == E_OK && i < per; i++) {
      const uint8_t* rec = reinterpret_cast<uint8_t*>(buf->getDataAddr()) + (long)i * recSize;
      // Only the low three bits of the byte hold the status compared here; the mask drops the
      // rest.
      if ((rec[InodeStatusOffset] & 7) == UserFileStatus)
        e = KVLCountSnapshotFile(sgP, FileUID{b * per + i, GenNum(GenNum::any), snapId}, &data, &meta);
    }
    delete buf;
    if (e != E_OK)
      return e;
    // A step that failed has returned before this point, so the totals contain complete steps
    // only.
    mutex.acquire();
    dataBytes += data;
    metaBytes += meta;
    mutex.release();
    return E_OK;
  }
  // Bytes, not KB. Guarded by the mutex while steps run; read without it once doit has returned.
  long long dataBytes = 0, metaBytes = 0;

 private:
  int snapId;
  LLOpenFile* snapFile;
};

// The " data metadata" columns of one item, in KB.
void sizeColumns(StripeGroup* sg, int id, SGSnapStatus st, unsigned exec, char* cols, size_t len)
{
  // While a command is emptying or deleting the snapshot its inode file is not scanned. The text
  // fills the same 20 columns as the two numbers below.
  if (exec && (st == SnapBeingEmptied || st == SnapBeingDeleted)) {
    std::snprintf(cols, len, "%s", CatGets(MsgSet, 53, " -- n/a -- -- n/a --"));
    return;
  }
  LLOpenFile* f = sg->getSnapshotFileP(id);
  lsSnapshotWork work(sg, id, f);
  Errno e = E_OK;
  // Without a snapshot file no work is started, and both columns show 0.
  if (f != nullptr) {
    work.init(0, (int)(f->inode().fileSize() / f->dataBytesPerFileBlock), 0);
    e = work.doit(WorkThreads);
  }
  // Division rounds down, so 1536 bytes show as 1 and anything below 1024 as 0.
  int n = std::snprintf(cols, len, " %9lld %9lld", work.dataBytes / 1024, work.metaBytes / 1024);
  // After an error the sums of the finished steps still appear, with the code appended behind
  // them. n is the length already written, so the append starts at the terminating zero and stays
  // within len.
  if (e != E_OK && n > 0 && (size_t)n < len)
    std::snprintf(cols + n, len - n, " %s %d", CatGets(MsgSet, 48, "err"), e);
}

void usage(int sock, char* program)
{
  eprintf(sock, MsgSet, 41, "Usage: %s Device [-d][-Q]\n", usageProgramName(program));
}

// The status as a listing shows it: a half-made or half-deleted snapshot
// that no command works on any more must be deleted, one left marked for
// restore must be restored.
const char* statusWord(SGSnapStatus st, unsigned exec)
{
  // exec tells whether a command is still at work: SnapBeingDeleted with exec 0 reads
  // "DeleteRequired", and with exec 1 it keeps its plain status name.
  if (!exec && (st == SnapBeingAdded || st == SnapBeingEmptied || st == SnapBeingDeleted))
    return "DeleteRequired";
  if (!exec && st == SnapRestoring)
    return "RestoreRequired";
  return snapStatusName(st);
}

// -1 means there is no quota file of that kind. The four words are padded to 11 characters, the
// width of the heading, so that the size columns behind them line up.
const char* quotaWord(int userQF, int groupQF)
{
  if (userQF != -1 && groupQF != -1)
    return " user;group";
  if (userQF != -1)
    return " user      ";
  return groupQF != -1 ? " group     " : " none      ";
}

}  // namespace

Errno runVRLsSnapshot(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usage(sock, argv[0]);
    return E_NODEV;
  }
  // Four words are the program, the device and both options.
  if (argc > MaxArgs) {
    printCLEM(sock, CLEM_TOO_MANY_ARGS);
    usage(sock, argv[0]);
    return E_INVAL;
  }
  bool sizes = false, quotas = false;
  for (int i = 2; i < argc; i++) {
    bool d = std::strcmp(argv[i], "-d") == 0, q = std::strcmp(argv[i], "-Q") == 0;
    if (!d && !q) {
      printCLEM(sock, CLEM_BAD_PARAMETER, argv[i]);
      usage(sock, argv[0]);
      return E_USAGE;
    }
    // A repeated option is reported, but the listing goes on.
    if ((d && sizes) || (q && quotas))
      printCLEM(sock, CLEM_DUP_OPTION, argv[i]);
    sizes |= d;
    quotas |= q;
  }
  Errno e = snapManagerState(sock, sg, MinListFormat);
  if (e != E_OK)
    return e;
  // Only -d scans inode files, so only then are the permission and the open file system needed;
  // the plain listing and -Q skip both.
  bool permitted = false;
  if (sizes) {
    permitted = (e = sg->getPermissionToRun(sock, RRLsSnapshot)) == E_OK;
    if (e == E_OK)
      e = KVLOpenFS(sg, OpenForRestoreFS, 0, sock);
    if (e != E_OK) {
      // Tells the two failures apart: a refused permission leaves nothing to release, a failed
      // open does.
      if (permitted)
        sg->relPermissionToRun(sock, RRLsSnapshot);
      return e;
    }
  }
  cprintf(sock, MsgSet, 42, "Snapshots in file system %s:%s\n", sg->nameP,
          sizes ? CatGets(MsgSet, 43, " [data and metadata in KB]") : "");
  // The widths must match those of the line printed for each snapshot in the loop below.
  cprintf(sock, MsgSet, 44, "%-24s %-9s %-15s %-25s%s%s\n", "Directory", "SnapId", "Status",
          "Created", quotas ? CatGets(MsgSet, 46, " Quotas    ") : "",
          sizes ? CatGets(MsgSet, 45, "      Data  Metadata") : "");
  for (int i = 0;; i++) {
    int id = -1, uq = -1, gq = -1;
    SGSnapStatus st = SnapInvalid;
    RepDiskAddr da;
    const char* name = nullptr;
    long long t = 0;
    unsigned exec = 0;
    // Any result other than E_OK ends the list, and runVRLsSnapshot still returns E_OK.
    if (sg->getSnapItemViaIndex(i, &id, &st, &da, &name, &t, &exec, &uq, &gq) != E_OK)
      break;
    char created[32] = "";
    time_t tt = (time_t)t;
    // ctime_r ends its text with a newline, which would break the row, so it is cut off. If the
    // conversion fails, the column stays blank.
    if (ctime_r(&tt, created) != nullptr)
      created[std::strcspn(created, "\n")] = '\0';
    char cols[96] = "";
    if (sizes)
      sizeColumns(sg, id, st, exec, cols, sizeof cols);
    cprintf(sock, MsgSet, 47, "%-24s %-9d %-15s %-25s%s%s%s\n", name != nullptr ? name : "", id,
            statusWord(st, exec), created, quotas ? quotaWord(uq, gq) : "", cols, "");
  }
  if (permitted)
    sg->relPermissionToRun(sock, RRLsSnapshot);
  return E_OK;
}
