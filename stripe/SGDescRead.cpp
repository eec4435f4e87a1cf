// Finding the current file-system descriptor among the disks' copies:
// reading one copy, the per-search record of what each disk gave, and the
// search from seed disks by read quorum, following newer copies, with the
// fencing of failed nodes off every disk read and settled on.
#include <cstdio>
#include <sys/stat.h>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/ByteOrder.h"
#include "disk/Disk.h"
#include "disk/DiskIOParms.h"
#include "karvd/ConfigSettings.h"
#include "quintal/DiskFence.h"
#include "quintal/Quintal.h"
#include "stripe/SGTestCalls.h"
#include "quintal/TwoNode.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "tasking/Trace.h"

// Finds the newest file-system descriptor that enough replicas confirm, and keeps failed nodes off
// the disks while doing so. readSGDesc fences the seed disks, reads a candidate from each seed in
// turn, and hands it to Search, which visits the replicas the candidate itself names and starts
// over when one holds a newer version. DescReadList remembers the outcome per disk name, so a
// restart costs no second read or fence of the same disk. Disk transfers share one static buffer,
// and its mutex must be held from the transfer until the contents are parsed. Disks that the
// search did not touch are fenced once a descriptor is settled on.
void (*sgFenceDoneHook)(StripeGroup* sg) = nullptr;

namespace {
constexpr unsigned HookReplicaSet = 0x36116001;
constexpr unsigned HookReplica = 0x36116002;
constexpr int CatSet = 28;
constexpr int ErrRecoveryQueue = 2;
constexpr int SingleNodeGroupState = 4;

// Rounds up to whole sectors: 513 bytes with 512-byte sectors give (513 + 511) / 512 = 2. The sum
// is an int, so callers must bound the byte count first.
int sectorsFor(int bytes, int s) { return (bytes + s - 1) / s; }

bool isCatalog(const char* driverType)
{
  return driverType != nullptr && std::strcmp(driverType, CatalogDriverType) == 0;
}

// Results that count a copy as unavailable rather than as an error.
bool unavailable(Errno rc)
{
  // These results feed Sums::unavail, which can still leave a quorum possible. Other failures go
  // to Sums::errors and set the error reported at the end.
  return rc == E_NOENT || rc == E_IO || rc == E_DISK_NOT_OPEN || rc == E_DISK_UNAVAIL;
}

char* ownCopy(const char* s)
{
  char* p = new (std::nothrow) char[std::strlen(s) + 1];
  if (p != nullptr)
    std::strcpy(p, s);
  return p;
}

// A fence request over some disks, letting in only the manager node.
struct FenceRequest {
  Disklist list{};
  explicit FenceRequest(int n, StripeGroup* sg)
  {
    // Room for at least one entry keeps the array valid for n = 0. add() does no bounds check, so
    // a caller may add at most the n disks it announced.
    list.disks = new (std::nothrow) DisklistEntry[n > 0 ? n : 1]();
    list.fenceList.NoNodes = FENCE_ALL_FAILED;
    int mgr = sgMgrNodeAddr(sg);
    // A negative manager address leaves the let-in list empty, because the count is then 0
    // whatever nodes[0] holds.
    list.unfenceList.NoNodes = mgr >= 0 ? 1 : 0;
    list.unfenceList.nodes[0] = mgr;
  }
  ~FenceRequest() { delete[] list.disks; }
  bool ok() const { return list.disks != nullptr; }
  void add(const char* name, const char* driverType)
  {
    list.disks[list.nDisks++] = {name, driverType2val(driverType), 0};
  }
};

// Moves every member of `from` into `to` (recycled first) and leaves
// `from` zeroed, as freshly constructed.
void takeOver(StripeGroupDesc& to, StripeGroupDesc& from)
{
  // Order matters here: the target gives up its own contents before the bytewise copy overwrites
  // its pointers, and the source is zeroed afterwards so that only one descriptor owns the moved
  // storage.
  to.recycle();
  std::memcpy(static_cast<void*>(&to), &from, sizeof to);
  std::memset(static_cast<void*>(&from), 0, sizeof from);
}

// R is the weight of replicas that answered with the candidate's version or an older one, E the
// part of it at exactly the candidate's version, both kept per weight class. An older copy counts
// in R because it too shows that its disk holds nothing newer.
struct Sums {
  int R[NQuorumClasses] = {0, 0};
  int E[NQuorumClasses] = {0, 0};
  int mismatches = 0, errors = 0, unavail = 0;
  bool reached(const int16_t* q) const { return R[0] >= q[0] && R[1] >= q[1]; }
};
}  // namespace

Errno StripeGroupDesc::readFromOneDisk(Disk* disk, int cmdFd, StripeGroup* sg)
{
  int s = disk->sectorSize == -1 ? DEFAULT_SECTOR_SIZE : disk->sectorSize;
  int areaSectors = disk->descAreaSectors;
  int first = int(disk->descAreaStart);
  // The buffer is shared by every descriptor read, so the mutex covers both transfers and the
  // parsing in readFromBuf. Releasing it earlier would let another reader replace the bytes under
  // the parser.
  DescIoMutex.acquire();
  Buffer* b = DescIoBufferP;
  unsigned char* p = reinterpret_cast<unsigned char*>(b->getDataAddr());
  Errno rc = E_OK;
  // The descriptor's length is known only from its header, so a first read fetches just the header
  // sectors and a second one the whole copy.
  int n = sectorsFor(sgdesc::HeaderSize, s);
  if (n > areaSectors)
    rc = E_INVAL;
  else
    rc = disk->doIO(diskRead, first, n, b, nullptr, nullptr, 0, ErrRecoveryQueue, 0);
  if (rc == E_OK && (getBE32(p + sgdesc::offMagic) != sgdesc::Magic ||
                     int(getBE32(p + sgdesc::offSectorSize)) != s)) {
    eprintf(cmdFd, CatSet, 1, "Incompatible file system descriptor version or not formatted.\n");
    // A right magic with a differing sector size counts as a version problem; a wrong magic, as in
    // a zeroed area, means not formatted.
    rc = getBE32(p + sgdesc::offMagic) == sgdesc::Magic ? E_DESC_VERSION : E_NOT_FORMATTED;
  }
  int version = rc == E_OK ? int(getBE32(p + sgdesc::offCurFmtVersion)) : 0;
  if (rc == E_OK && (version < sgdesc::MinFmtVersion || version > sgdesc::MaxFmtVersion)) {
    eprintf(cmdFd, CatSet, 1, "Incompatible file system descriptor version or not formatted.\n");
    rc = E_DESC_VERSION;
  }
  if (rc == E_OK) {
    // The length comes from the disk: it must fit the area and the buffer.
    uint32_t len = getBE32(p + sgdesc::offLength);
    // The length is compared as unsigned before the cast, so a huge value cannot overflow the
    // rounding. Both a length of 0 and one beyond the buffer end with n = 0 and E_INVAL. The
    // rounded size is tested again because 1000 bytes become 1024 in 512-byte sectors.
    n = len > uint32_t(DescIoBufferBytes) ? 0 : sectorsFor(int(len), s);
    if (n == 0 || n > areaSectors || n * s > DescIoBufferBytes)
      rc = E_INVAL;
    else
      rc = disk->doIO(diskRead, first, n, b, nullptr, nullptr, 0, ErrRecoveryQueue, 0);
  }
  if (rc == E_OK)
    rc = readFromBuf(reinterpret_cast<char*>(p), DescIoBufferBytes, cmdFd, sg);
  DescIoMutex.release();
  return rc;
}

Errno DescReadResult::read(StripeGroupDesc* desc, char* driverType, int sectorSize, StripeGroup* sg,
                           int cmdFd)
{
  // The catalog replica is never read here. E_NOENT makes it count as an unavailable copy, not as
  // an error.
  if (isCatalog(driverType))
    return result = E_NOENT;
  int i = sg != nullptr ? sg->getDiskIndex(name) : -1;
  // An already open disk of the file system is reused. Otherwise, or without a file system, a
  // temporary disk object is opened just for this read.
  Disk* d = i >= 0 && sg->diskP[i]->isOpen ? sg->diskP[i] : nullptr;
  Disk* temp = nullptr;
  if (d == nullptr) {
    void* mem = shAlloc(int(sizeof(Disk)), LongLived, muGeneral, nullptr, "Disk");
    if (mem == nullptr)
      return result = E_NOMEM;
    Errno rc = E_OK;
    temp = new (mem) Disk(name, driverType, sectorSize, nullptr, 0, 1, &rc, cmdFd);
    if (rc == E_OK) {
      // devOpen works in the shared descriptor buffer and so needs the mutex. It is released
      // before readFromOneDisk, which acquires it itself.
      StripeGroupDesc::DescIoMutex.acquire();
      rc = temp->devOpen(nullptr, DEVOPEN_HAS_LABEL | DEVOPEN_QUIET, StripeGroupDesc::DescIoBufferP);
      StripeGroupDesc::DescIoMutex.release();
    }
    result = rc;
    d = rc == E_OK ? temp : nullptr;
  }
  if (d != nullptr) {
    result = desc->readFromOneDisk(d, cmdFd, sg);
    // The version is kept in the record so that DescReadList::read can answer a repeated request
    // without touching the disk.
    if (result == E_OK)
      configVersion = desc->configVersion;
  }
  if (temp != nullptr) {
    // The object was built by placement new in shared memory, so it is destroyed by hand and its
    // memory given back with shFree. This also runs when the open failed.
    temp->~Disk();
    shFree(temp, muGeneral);
  }
  return result;
}

DescReadList::DescReadList(StripeGroup* sg, int fd)
    : sgP(sg), headP(nullptr), cmdFd(fd), lastReadWasCached(0)
{
}

DescReadList::~DescReadList()
{
  while (DescReadResult* r = headP) {
    headP = r->next;
    delete[] r->name;
    delete r;
  }
}

DescReadResult* DescReadList::find(const char* name) const
{
  for (DescReadResult* r = headP; r != nullptr; r = r->next)
    if (std::strcmp(r->name, name) == 0)
      return r;
  return nullptr;
}

DescReadResult* DescReadList::findOrAdd(const char* name)
{
  if (DescReadResult* r = find(name))
    return r;
  DescReadResult* r = new (std::nothrow) DescReadResult{};
  if (r == nullptr || (r->name = ownCopy(name)) == nullptr) {
    // The record goes without its name here, as either the record or the name could not be
    // allocated. Value initialisation above leaves a new record neither fenced nor read.
    delete r;
    return nullptr;
  }
  r->result = -1;
  r->next = headP;
  headP = r;
  return r;
}

Errno DescReadList::fenceDone(char* name)
{
  DescReadResult* r = findOrAdd(name);
  if (r == nullptr)
    return E_NOMEM;
  r->fenced = 1;
  return E_OK;
}

int DescReadList::isFenced(char* name)
{
  DescReadResult* r = find(name);
  return r != nullptr ? r->fenced : 0;
}

Errno DescReadList::fenceRes(const char* name, Errno res)
{
  DescReadResult* r = findOrAdd(name);
  if (r == nullptr)
    return E_NOMEM;
  r->fenceRes = res;
  return E_OK;
}

void DescReadList::UpdatefenceRes(StripeGroup*)
{
  // The results go into the descriptor of the list's own file system, matched by device name; the
  // parameter is not used. A list made without a file system has nowhere to put them.
  if (sgP == nullptr)
    return;
  StripeGroupDesc& d = sgP->sgDesc;
  for (DescReadResult* r = headP; r != nullptr; r = r->next)
    for (int i = 0; i < d.nDiskDataItems; i++) {
      SGDiskData* item = d.diskDataPP[i];
      if (item != nullptr && item->devNameHintP != nullptr && std::strcmp(item->devNameHintP, r->name) == 0) {
        item->fenceResult = r->fenceRes;
        item->isFenced = r->fenced;
      }
    }
}

Errno DescReadList::read(StripeGroupDesc* desc, char* name, char* driverType, int sectorSize,
                         DescReadResult** out)
{
  DescReadResult* r = findOrAdd(name);
  if (r == nullptr)
    return E_NOMEM;
  // A disk must be fenced before its first read, or a failed node could still write to it during
  // the search. Disks marked by fenceSeeds skip this step.
  if (!r->fenced && !isCatalog(driverType)) {
    FenceRequest req(1, sgP);
    if (!req.ok())
      return E_NOMEM;
    req.add(name, driverType);
    Errno rc = FenceDisk(&req.list, sgP, cmdFd);
    r->fenced = 1;
    r->fenceRes = req.list.disks[0].fenceState;
    if (rc != E_OK)
      return rc;
  }
  if (r->readDone) {
    // A remembered success supplies only the version number; the rest of desc is left as it was.
    // Callers must therefore ask lastWasCached() before they compare contents.
    if (r->result == E_OK)
      desc->configVersion = r->configVersion;
    lastReadWasCached = 1;
  } else {
    r->read(desc, driverType, sectorSize, sgP, cmdFd);
    r->readDone = 1;
    lastReadWasCached = 0;
  }
  if (out != nullptr)
    *out = r;
  return r->result;
}

void DescReadList::discardReadResults()
{
  // Only the read results are forgotten. The fence marks and fence results stay, so a later seed
  // does not fence the same disks again.
  for (DescReadResult* r = headP; r != nullptr; r = r->next)
    r->readDone = 0;
}

void TraceDescReplicaSet(const StripeGroupDesc& d, void*)
{
  if (!TRACE_ON(TRACE_DISK, 2))
    return;
  _XTrace(HookReplicaSet, "replica set: config %u readQuorum %d/%d writeQuorum %d/%d\n", d.configVersion,
          d.readQuorum[0], d.readQuorum[1], d.writeQuorum[0], d.writeQuorum[1]);
  if (d.catQuorumWeight[0] != 0 || d.catQuorumWeight[1] != 0)
    _XTrace(HookReplica, "  catalog weights %d/%d\n", d.catQuorumWeight[0], d.catQuorumWeight[1]);
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (x->status != DiskNotInUse && (x->quorumWeight[0] != 0 || x->quorumWeight[1] != 0))
      _XTrace(HookReplica, "  disk %d weights %d/%d %s\n", i, x->quorumWeight[0], x->quorumWeight[1],
              x->devNameHintP ? x->devNameHintP : "");
  }
}

namespace {
// One search: the state that the steps of readSGDesc share.
struct Search {
  // D is the candidate and in the end the result, T a scratch descriptor for the copy being
  // visited. Nonzero flags ask for a visit to every replica instead of stopping at the read
  // quorum. The fields highest, quorumPossible and lastErr live across seeds, while sums describes
  // only the latest round.
  StripeGroupDesc& D;
  StripeGroupDesc& T;
  DescReadList& list;
  unsigned flags;
  uint32_t highest = 0;
  bool quorumPossible = false;
  Errno lastErr = E_OK;
  Sums sums;

  // Reads one replica of D into T and counts it; true when T was newer
  // and has become D.
  bool visit(const char* name, const char* driverType, int sectorSize, const int16_t* w)
  {
    Errno rc = list.read(&T, const_cast<char*>(name), const_cast<char*>(driverType), sectorSize, nullptr);
    if (rc != E_OK) {
      if (unavailable(rc))
        sums.unavail++;
      else
        sums.errors++, lastErr = rc;
    } else if (T.configVersion > D.configVersion) {
      takeOver(D, T);
      return true;
    } else if (T.configVersion != 0) {
      for (int c = 0; c < NQuorumClasses; c++) {
        sums.R[c] += w[c];
        if (T.configVersion == D.configVersion)
          sums.E[c] += w[c];
      }
      // Contents are compared only after a real read, since a remembered one leaves T without
      // them.
      if (T.configVersion == D.configVersion && !list.lastWasCached() && !(T == D))
        sums.mismatches++;
    }
    T.recycle();
    return false;
  }

  // Validation of D: true when D reaches both read quorums.
  bool validate()
  {
    for (;;) {
      // Each restart means D was replaced by a strictly newer copy, so the loop moves forward
      // only. Copies read earlier in this search are older than the new D, hence a remembered
      // result cannot replace it.
      if (D.configVersion > highest)
        highest = D.configVersion;
      TraceDescReplicaSet(D, &list);
      // The weights belong to the replica set that the current D describes, so sums from an
      // earlier D must not be carried over.
      sums = Sums();
      if (!flags && D.readQuorum[0] <= 0 && D.readQuorum[1] <= 0)
        return true;
      if (!visitAll())
        break;
    }
    if (sums.reached(D.readQuorum))
      return true;
    bool possible = true;
    // Each unavailable copy is taken as one vote in either class: with a read quorum of 2, R = 1
    // and one unavailable copy, 1 + 1 >= 2 says the quorum might have been met.
    for (int c = 0; c < NQuorumClasses; c++)
      possible = possible && sums.R[c] + sums.unavail >= D.readQuorum[c];
    // A candidate older than one already seen proves nothing about the current descriptor, so its
    // missed quorum is not counted.
    if (possible && D.configVersion >= highest)
      quorumPossible = true;
    return false;
  }

  // False when the visits ended; true when D changed and they start over.
  bool visitAll()
  {
    if ((D.catQuorumWeight[0] != 0 || D.catQuorumWeight[1] != 0) &&
        visit(CatalogDiskName, CatalogDriverType, 0, D.catQuorumWeight))
      return true;
    for (int i = 0; i < D.nDiskDataItems; i++) {
      // The plain search stops as soon as both classes reach their read quorum, so E and
      // mismatches then cover only the replicas visited so far.
      if (!flags && sums.reached(D.readQuorum))
        return false;
      const SGDiskData* x = D.diskDataPP[i];
      if (x->status == DiskNotInUse || (x->quorumWeight[0] == 0 && x->quorumWeight[1] == 0))
        continue;
      if (visit(x->devNameHintP, x->driverTypeP, x->pSectorSize, x->quorumWeight))
        return true;
    }
    return false;
  }
};

// Fences failed nodes off the seed disks before any is read.
Errno fenceSeeds(int nSeeds, StripeGroupDesc::SeedDiskInfo* seeds, StripeGroup* sg, DescReadList& list,
                 int cmdFd)
{
  FenceRequest req(nSeeds, sg);
  if (!req.ok())
    return E_NOMEM;
  for (int i = 0; i < nSeeds; i++)
    if (seeds[i].name != nullptr) {
      req.add(seeds[i].name, seeds[i].driverType);
      // Marking the seeds here keeps DescReadList::read from fencing them one by one later.
      if (list.fenceDone(seeds[i].name) != E_OK)
        return E_NOMEM;
    }
  gs_state st{};
  int up = 0;
  bool singleNode = useSingleNodeQuorum == 1 && GetKarvState(&st, &up) == SingleNodeGroupState && up == 1;
  if (singleNode) {
    int nFenced = 0;
    // In a single-node cluster, seeds that already carry a fence make the node wait for its active
    // state before it fences others.
    if (QueryFence(&req.list, &nFenced, sg, cmdFd) == E_OK && nFenced > 0)
      waitForActiveState();
  }
  Errno rc = FenceDisk(&req.list, sg, cmdFd);
  if (rc != E_OK && useSingleNodeQuorum == 1 && GetKarvState(&st, &up) == SingleNodeGroupState && up == 1)
    diskFenceFailed();
  // Each disk's fence state is recorded even when the call as a whole failed.
  for (int i = 0; i < req.list.nDisks; i++)
    list.fenceRes(req.list.disks[i].name, req.list.disks[i].fenceState);
  if (rc == E_OK && sgFenceDoneHook != nullptr)
    sgFenceDoneHook(sg);
  return rc;
}

// After the search: fencing the descriptor's disks that the search did not fence.
Errno fenceTheRest(const StripeGroupDesc& d, StripeGroup* sg, DescReadList& list, int cmdFd)
{
  FenceRequest req(d.nDiskDataItems, sg);
  if (!req.ok())
    return E_NOMEM;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    SGDiskData* x = d.diskDataPP[i];
    if (x->devNameHintP != nullptr && x->status != DiskNotInUse && !list.isFenced(x->devNameHintP))
      req.add(x->devNameHintP, x->driverTypeP);
  }
  Errno rc = FenceDisk(&req.list, sg, cmdFd);
  for (int i = 0; i < req.list.nDisks; i++) {
    list.fenceRes(req.list.disks[i].name, req.list.disks[i].fenceState);
    list.fenceDone(const_cast<char*>(req.list.disks[i].name));
  }
  list.UpdatefenceRes(sg);
  return rc;
}
}  // namespace

Errno StripeGroupDesc::readSGDesc(int nSeeds, SeedDiskInfo* seeds, StripeGroup* sg, unsigned flags,
                                  int* outFlags, int cmdFd)
{
  DescReadList* list = new (std::nothrow) DescReadList(sg, cmdFd);
  StripeGroupDesc* T = new (std::nothrow) StripeGroupDesc;
  if (list == nullptr || T == nullptr) {
    delete list;
    delete T;
    return E_NOMEM;
  }
  // The target is emptied first, so the search does not start from an old version number.
  recycle();
  Errno rc = fenceSeeds(nSeeds, seeds, sg, *list, cmdFd);
  Search s{*this, *T, *list, flags, 0, false, E_OK, Sums()};
  bool found = false;
  // Index -1 stands for the catalog, tried ahead of the seeds. A fencing error in rc skips the
  // loop, so nothing is read from disks that could not be fenced.
  for (int i = -1; rc == E_OK && !found && i < nSeeds; i++) {
    const char* name = i < 0 ? CatalogDiskName : seeds[i].name;
    const char* type = i < 0 ? CatalogDriverType : seeds[i].driverType;
    if (name == nullptr)
      continue;
    Errno r = list->read(this, const_cast<char*>(name), const_cast<char*>(type),
                         i < 0 ? 0 : seeds[i].sectorSize, nullptr);
    if (r == E_BLOCK_TOO_BIG) {
      rc = r;
    } else if (r != E_OK) {
      if (!unavailable(r) && r != E_TROMIRL_INACTIVE)
        s.lastErr = r;
    } else if (s.validate()) {
      found = true;
    } else {
      recycle();
      // D is empty again, so a remembered version would look newer than D and an unfilled T would
      // be taken over. Forgetting the results forces real reads for the next seed.
      list->discardReadResults();
    }
  }
  if (rc == E_OK && !found) {
    eprintf(cmdFd, 28, 4, "Failed to read a file system descriptor.\n");
    // A quorum that only unavailable copies prevented is reported first, then the last real error,
    // and E_IO when neither is known.
    rc = s.quorumPossible ? E_NO_USABLE_REPLICA : s.lastErr != E_OK ? s.lastErr : E_IO;
  }
  if (found) {
    configVersionOnDisk = configVersion;
    if (outFlags != nullptr) {
      int f = !flags || s.sums.unavail > 0 || s.sums.errors > 0 ? SGDescNotAllRead : 0;
      // Without flags the visits may stop at the read quorum, so this bit can be set although
      // unvisited replicas hold the same version.
      if (s.sums.E[0] < writeQuorum[0] || s.sums.E[1] < writeQuorum[1])
        f |= SGDescBelowWriteQuorum;
      if (s.sums.mismatches > 0)
        f |= SGDescCopiesDiffer;
      *outFlags = f;
    }
    // A failure to fence the remaining disks is returned as the result even though the descriptor
    // has been found and filled in.
    rc = fenceTheRest(*this, sg, *list, cmdFd);
  }
  delete T;
  delete list;
  return rc;
}

Errno StripeGroupDesc::rereadSGDesc(StripeGroup* sg, unsigned flags, int* outFlags, int cmdFd)
{
  const StripeGroupDesc& cur = sg->sgDesc;
  int n = cur.nDiskDataItems;
  SeedDiskInfo* seeds = new (std::nothrow) SeedDiskInfo[n > 0 ? n : 1];
  if (seeds == nullptr)
    return E_NOMEM;
  // The seeds borrow their name and type pointers from the file system's current descriptor, which
  // must keep them until the search ends.
  for (int i = 0; i < n; i++)
    seeds[i] = {cur.diskDataPP[i]->devNameHintP, cur.diskDataPP[i]->driverTypeP,
                cur.diskDataPP[i]->pSectorSize};
  Errno rc = readSGDesc(n, seeds, sg, flags, outFlags, cmdFd);
  delete[] seeds;
  return rc;
}

// The console's "readdesc": the descriptor stored on one device, through a
// disk object of its own, printed whole.  The disks of this platform's file
// systems may be plain files: those are read through the file driver.
Errno sgReadAndDumpDesc(const char* device)
{
  constexpr int consoleSectorSize = 512;
  auto* desc = new (std::nothrow) StripeGroupDesc();
  if (desc == nullptr)
    return E_NOMEM;
  struct stat st;
  // When stat fails, the device is treated as a disk, and opening it then reports the error.
  bool plainFile = ::stat(device, &st) == 0 && S_ISREG(st.st_mode);
  char name[256], type[8];
  std::snprintf(type, sizeof type, "%s", plainFile ? "file" : "disk");
  std::snprintf(name, sizeof name, "%s", device);
  DescReadResult r{};
  r.name = name;
  // Calling the record's read directly bypasses DescReadList, so nothing is fenced. With no file
  // system given, a temporary disk object is always used.
  Errno e = r.read(desc, type, consoleSectorSize, nullptr, -1);
  if (e == E_OK)
    (void)desc->dump(-1);
  delete desc;
  return e;
}
