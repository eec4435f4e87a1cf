// Disk fencing.  In two-node operation the node that keeps running writes
// its fence descriptor on every directly attached disk of the pair; the
// other node finds the partner's descriptor and knows it is fenced out.
// A fence is all or nothing: a node writes its descriptor on no disk while
// any of them carries the partner's, so that the pair never splits the
// disks between them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/Console.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/NodeAddr.h"
#include "classes/vrcomm/NodeTableCalls.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disk.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "quintal/DiskFence.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/SigChildNotify.h"

// Picks the fencing method by cluster type and, for type 3 with single-node quorum, carries it out
// on the disks themselves. FenceDisk turns the request counts of a list into node lists, then
// hands over to QueryAndFence, clearFence or one of the methods at the end; QueryFence makes a
// like choice for counting. QueryAndFence opens the disks through a TempDisks, which closes them
// on return, and passes them to fenceAll or queryAll. Both judge a disk by holderOf, so fenceIdOf
// has to give a node the same id on both sides of the pair.
int fenceRereadDelayMs = 500;

// The gate of FenceDisk, QueryFence and QueryAndFence: when it is false they return E_OK and touch
// no disk. clearFence does not ask it.
static bool membershipInUse() { return clusterType != 0 && quintalAvail; }

// A node's fence id: its node address plus 1, 0 beyond the node table.
static short fenceIdOf(int32_t addr)
{
  // Adding 1 keeps 0 free for an unknown node. With two nodes, address 0 gives 1 and address 1
  // gives 2, while -1, 2 or a missing configuration gives 0.
  int n = theClusterCfg ? theClusterCfg->nodeCount : 0;
  return addr >= 0 && addr < n ? (short)(addr + 1) : 0;
}

static void descText(char* text, const char* format)
{
  char node[32] = "";
  NodeAddr(myNodeAddr).tostring(node);
  time_t now = time(nullptr);
  char when[32] = "";
  ctime_r(&now, when);
  snprintf(text, FENCE_DESC_TEXT_LEN, format, node, when);
}

void fillFenceDesc(fence_disk_desc_t* d, short id)
{
  memset(d, 0, sizeof *d);
  d->magic = FENCE_DESC_MAGIC;
  d->version = FENCE_DESC_VERSION;
  d->length = FENCE_DESC_LEN;
  d->id = id;
  descText(d->text, "FENCEDESCRIPTOR WRITTEN by node %s of Zelt at %s");
  // The checksum comes last because it covers the id and the text; a field changed after this
  // makes isFenceDesc refuse the record.
  d->checksum = fenceDescChecksum(*d);
}

// With the magic left at 0 the record fails isFenceDesc, so holderOf answers none and either node
// may take the disk again.
void fillClearedFenceDesc(fence_disk_desc_t* d)
{
  memset(d, 0, sizeof *d);
  descText(d->text, "FENCE descriptor cleared by node %s of Zelt %s");
}

// The devices of one call's disks, opened for the fence descriptor's bytes
// (an ordinary descriptor: the descriptor is read and written in place) and
// closed on every path.  A disk name is its device ("/dev/<name>" for a
// name without a leading "/").
struct FenceDev {
  int fd = -1;
  int viaServer = 0;   // reached through a network-shared-disk server
};

// Owns the open devices of one call. make must succeed for a slot before readDesc or writeDesc
// uses it; slots start at -1, so the destructor closes only what was opened. Callers test disks
// for null, since the constructor cannot report a failed allocation.
class TempDisks {
 public:
  explicit TempDisks(int n) : count(n), disks(new (std::nothrow) FenceDev[n]) {}
  ~TempDisks()
  {
    for (int i = 0; disks && i < count; i++)
      if (disks[i].fd >= 0)
        close(disks[i].fd);
    delete[] disks;
  }
  Errno make(int i, const char* name, StripeGroup*)
  {
    char path[1024];
    snprintf(path, sizeof path, name[0] == '/' ? "%s" : "/dev/%s", name);
    disks[i].fd = open(path, O_RDWR | O_CLOEXEC);
    return disks[i].fd >= 0 ? E_OK : errno ? LinuxToOruErrno(errno) : E_IO;
  }
  int count;
  FenceDev* disks;
};

// A short transfer does not set errno, so only a negative result is translated. A read that ends
// after 100 of the 540 bytes gives E_IO.
static Errno ioError(ssize_t got)
{
  return got < 0 && errno != 0 ? LinuxToOruErrno(errno) : E_IO;
}

static Errno readDesc(FenceDev& d, unsigned char* raw)
{
  ssize_t got = pread(d.fd, raw, FENCE_DESC_LEN, FENCE_DESC_OFFSET);
  return got == FENCE_DESC_LEN ? E_OK : ioError(got);
}

static Errno writeDesc(FenceDev& d, const fence_disk_desc_t& desc)
{
  ASSERT(d.fd > 0);   // fd > 0
  unsigned char raw[FENCE_DESC_LEN];
  encodeFenceDesc(desc, raw);
  ssize_t put = pwrite(d.fd, raw, FENCE_DESC_LEN, FENCE_DESC_OFFSET);
  return put == FENCE_DESC_LEN ? E_OK : ioError(put);
}

// Whose descriptor a disk carries.
enum class Holder { none, me, partner, other };

static Holder holderOf(const unsigned char* raw, short myId, short partnerId)
{
  if (!isFenceDesc(raw))
    return Holder::none;
  int32_t id = decodeFenceDesc(raw).id;
  if (id == myId)
    return Holder::me;
  // A valid descriptor with neither node's id is other; fenceAll writes over it just as over an
  // unclaimed disk.
  return id == partnerId ? Holder::partner : Holder::other;
}

// Mode 0: every disk or none.  The partner's descriptor on any disk stops
// the fence before anything is written, and each such disk is named.
static Errno fenceAll(TempDisks& t, Disklist* list, short myId, short partnerId)
{
  const int n = list->nDisks;
  bool* mine = new (std::nothrow) bool[n]();
  if (mine == nullptr)
    return E_NOMEM;
  Errno e = E_OK;
  int taken = 0;
  for (int i = 0; i < n && e == E_OK; i++) {
    unsigned char raw[FENCE_DESC_LEN];
    if ((e = readDesc(t.disks[i], raw)) != E_OK)
      break;
    Holder h = holderOf(raw, myId, partnerId);
    mine[i] = h == Holder::me;
    // The loop goes on after a hit so that each of the partner's disks is named and counted; only
    // a read error ends it early.
    if (h == Holder::partner) {
      consprintf(stderr, "Disk %s is fenced by the partner node\n", list->disks[i].name);
      taken++;
    }
  }
  // Nothing has been written up to here, so refusing leaves the disks as they were. One partner
  // disk out of three is enough for E_ACCES.
  if (e == E_OK && taken > 0) {
    consprintf(stderr, "%d of %d disks are fenced by the partner node; no disk fenced\n", taken, n);
    e = E_ACCES;
  }
  fence_disk_desc_t desc;
  fillFenceDesc(&desc, myId);
  int written = 0;
  for (int i = 0; i < n && e == E_OK; i++)
    if (!mine[i] && (e = writeDesc(t.disks[i], desc)) == E_OK)
      written++;
  delete[] mine;
  // written is still 0 when this node already held each disk; there is then no new write to
  // confirm and no wait.
  if (e != E_OK || written == 0)
    return e;
  // Both nodes can read unclaimed disks at the same moment and then both write. The wait lets the
  // partner's write land before the check: the last writer's id stays on the disk, and the other
  // node finds a foreign id and gets E_INVAL. A shorter delay widens the chance that both believe
  // they won.
  quintalSleepMs(fenceRereadDelayMs);
  for (int i = 0; i < n; i++) {
    unsigned char raw[FENCE_DESC_LEN];
    if ((e = readDesc(t.disks[i], raw)) != E_OK)
      return e;
    if (!isFenceDesc(raw))
      return E_INVAL;
    if (decodeFenceDesc(raw).id != myId) {
      consprintf(stderr, "didn't find valid id on the disk, in race condition\n");
      return E_INVAL;
    }
  }
  return E_OK;
}

// Modes 1 and 2: count the partner's disks, or check this node's own.
static Errno queryAll(TempDisks& t, Disklist* list, Qfval mode, int* nFenced, short myId,
                      short partnerId)
{
  for (int i = 0; i < list->nDisks; i++) {
    unsigned char raw[FENCE_DESC_LEN];
    if (Errno e = readDesc(t.disks[i], raw))
      return e;
    Holder h = holderOf(raw, myId, partnerId);
    // QF_CHECK_OWN answers through the count, which is changed and not set: this node's descriptor
    // takes one off, the partner's adds one, anything else leaves it. From 0 the caller reads -1,
    // 1 or 0.
    if (h == Holder::me && mode == QF_CHECK_OWN) {
      (*nFenced)--;
      return E_OK;
    }
    if (h == Holder::partner)
      (*nFenced)++;
    else if (h != Holder::me && mode == QF_CHECK_OWN)
      return E_OK;
  }
  return E_OK;
}

Errno QueryAndFence(Disklist* list, StripeGroup* sg, Qfval mode, int* nFenced)
{
  // These cases succeed with nothing done and nFenced untouched, so E_OK alone does not prove that
  // a descriptor was written.
  if (useSingleNodeQuorum != 1 || list == nullptr || list->nDisks <= 0 || !membershipInUse())
    return E_OK;
  if (mode == QF_CHECK_OWN && list->nDisks > 1)
    return E_INVAL;
  ASSERT(mode == QF_FENCE || nFenced != nullptr);   // nFencedDisksP != NULL
  short myId = fenceIdOf(myNodeAddr);
  short partnerId = fenceIdOf(partnerNodeAddr);
  TempDisks t(list->nDisks);
  if (t.disks == nullptr)
    return E_NOMEM;
  // The whole list is opened before any disk is read or written, so a device that cannot be opened
  // stops the fence while nothing has changed.
  for (int i = 0; i < list->nDisks; i++) {
    if (Errno e = t.make(i, list->disks[i].name, sg))
      return e;
    if (t.disks[i].viaServer) {
      consprintf(stderr, "Disk %s is not directly attached\n", list->disks[i].name);
      return E_OK;
    }
  }
  if (mode == QF_FENCE)
    return fenceAll(t, list, myId, partnerId);
  return queryAll(t, list, mode, nFenced, myId, partnerId);
}

// The file system's own disk of that name; null when it has none.
static Disk* fsDisk(StripeGroup* sg, const char* name)
{
  int k = sg->getDiskIndex(name);
  if (k < 0)
    return nullptr;
  Disk* d = sg->diskP[k];
  ASSERT(d != nullptr);   // diskPP[i] != NULL
  return d;
}

Errno clearFence(Disklist* list, StripeGroup* sg)
{
  if (!useSingleNodeQuorum || list == nullptr || list->nDisks <= 0)
    return E_OK;
  fence_disk_desc_t cleared;
  fillClearedFenceDesc(&cleared);
  TempDisks t(list->nDisks);
  if (t.disks == nullptr)
    return E_NOMEM;
  bool useFs = sg != nullptr;
  Errno e = E_OK;
  int i = 0;
  for (; i < list->nDisks && e == E_OK; i++) {
    const char* name = list->disks[i].name;
    Disk* d = useFs ? fsDisk(sg, name) : nullptr;
    // The first disk decides how the list is treated. If the file system does not know it, useFs
    // goes off and the rest are cleared by name alone; if it does, a later unknown disk ends the
    // loop with E_NODEV.
    if (useFs && d == nullptr) {
      if (i > 0) {
        e = E_NODEV;
        break;
      }
      useFs = false;
    }
    if ((e = t.make(i, name, sg)) != E_OK)
      break;
    // A disk that the file system reaches through a server is left unwritten, as descriptors
    // belong on directly attached disks.
    if (d == nullptr || !d->viaServer)
      e = writeDesc(t.disks[i], cleared);
  }
  for (int k = 0; useFs && k < i; k++)
    if (Disk* d = fsDisk(sg, list->disks[k].name))
      d->fenced = 0;
  return e;
}

// Fills a list whose count asks for it.
static void fillFenceLists(Disklist* list, unsigned* flag)
{
  ClusterConfiguration* cc = theClusterCfg;
  ASSERT(list->fenceList.NoNodes >= -1 && list->fenceList.NoNodes < MAX_NODES_PER_STRIPE_GROUP);
  ASSERT(list->unfenceList.NoNodes >= -3 && list->unfenceList.NoNodes < MAX_NODES_PER_STRIPE_GROUP);
  if (cc == nullptr)
    return;
  // One entry more than nodeCount, because this node's own address is appended after the broadcast
  // destinations below.
  int32_t* nodes = new (std::nothrow) int32_t[cc->nodeCount + 1];
  ASSERT(nodes != nullptr);
  int n = 0;
  if (list->fenceList.NoNodes == FENCE_ALL_FAILED) {
    clusterCfg().failedNodes(nodes, &n);
    // fencelistP->NoNodes >= 0 && fencelistP->NoNodes < MAX_NODES_PER_STRIPE_GROUP
    ASSERT(n >= 0 && n < MAX_NODES_PER_STRIPE_GROUP);
    memcpy(list->fenceList.nodes, nodes, n * sizeof *nodes);
    list->fenceList.NoNodes = n;
  }
  // u keeps the request, since NoNodes is overwritten with the real count before the flag is
  // decided.
  int u = list->unfenceList.NoNodes;
  if (u == UNFENCE_ALL_UP || u == UNFENCE_ALL_UP_FLAGGED) {
    n = vrcNodeTableP->bcastDests(nodes, cc->nodeCount);
    nodes[n++] = myNodeAddr;
    // unfencelistP->NoNodes >= 0 && unfencelistP->NoNodes < MAX_NODES_PER_STRIPE_GROUP
    ASSERT(n >= 0 && n < MAX_NODES_PER_STRIPE_GROUP);
    memcpy(list->unfenceList.nodes, nodes, n * sizeof *nodes);
    list->unfenceList.NoNodes = n;
    if (u == UNFENCE_ALL_UP_FLAGGED)
      *flag = 1;
  }
  delete[] nodes;
}

Errno FenceDisk(Disklist* list, StripeGroup* sg, int cmdFd)
{
  if (list == nullptr || list->nDisks == 0)
    return E_OK;
  unsigned flag = 0;   // 1 when the unfence list asked for every live node with the flag
  // The lists are filled ahead of the checks below, so the caller can find real nodes in them even
  // when nothing gets fenced.
  fillFenceLists(list, &flag);
  if (!membershipInUse())
    return E_OK;
  if (useDiskLease == 1 && !useSingleNodeQuorum) {
    qtrace("FenceDisk: disk leases in use, nothing fenced\n");
    return E_OK;
  }
  int nFence = list->fenceList.NoNodes, nUnfence = list->unfenceList.NoNodes;
  if (nFence == 0 && nUnfence == 0)
    return E_OK;
  switch (clusterType) {
    case 1:
      return wait4Tromirl ? Mirlfence(list, &list->fenceList, &list->unfenceList, cmdFd, (int)flag, sg) : E_OK;
    case 2:
    case 4:
      return Diskfence(list, &list->fenceList, &list->unfenceList, cmdFd, -1, sg, flag);
    case 3:
      if (!useSingleNodeQuorum)
        return E_OK;
      // A pair has one node to fence, the partner. One entry in the fence list takes the disks,
      // even if there are nodes to unfence as well; only an empty fence list lets clearFence run.
      if (nFence == 1)
        return QueryAndFence(list, sg, QF_FENCE, nullptr);
      if (nFence == 0 && nUnfence > 0)
        return clearFence(list, sg);
      return E_OK;
    default:
      return E_OK;
  }
}

Errno QueryFence(Disklist* list, int* nFenced, StripeGroup* sg, int cmdFd)
{
  if (!membershipInUse())
    return E_OK;
  *nFenced = 0;
  if (clusterType == 1)
    return wait4Tromirl ? Mirlquery(list, nFenced, sg, cmdFd) : E_OK;
  if (clusterType == 3 && useSingleNodeQuorum)
    return QueryAndFence(list, sg, QF_QUERY, nFenced);
  if (clusterType == 2 || clusterType == 4)
    return DiskQuery(list, nFenced, sg, cmdFd);
  return E_OK;
}

void MarkDiskDown(Disklist* list, StripeGroup* sg, unsigned flag)
{
  if (sg == nullptr || flag == 0)
    return;
  int* idx = new (std::nothrow) int[2048];
  int* states = new (std::nothrow) int[2048];
  int n = 0;
  // idx and states are filled in step, one pair for each disk with a nonzero fenceState that the
  // file system knows. States 0, 5, 0, 7 give two pairs, handed over in one call.
  for (int i = 0; idx && states && i < list->nDisks && n < 2048; i++) {
    if (list->disks[i].fenceState == 0)
      continue;
    int k = sg->getDiskIndex(list->disks[i].name);
    if (k < 0) {
      qtrace("MarkDiskDown: disk %s not in the file system\n", list->disks[i].name);
      continue;
    }
    idx[n] = k;
    states[n++] = list->disks[i].fenceState;
  }
  if (n > 0)
    if (Errno e = sg->SGDiskFailed(n, idx, states))
      sgPanic(sg, e, e);
  delete[] idx;
  delete[] states;
}

Errno run_fence_cmd(char* command)
{
  int child = 0;
  FILE* p = SCN.pipeOpen(command, "r", &child);
  if (p == nullptr) {
    // Saved first, because the message calls below may change errno.
    int e = errno;
    consprintf(stdout, CatGets(30, 1, "Could not run command %s\n"), command);
    return e ? LinuxToOruErrno(e) : (Errno)8;
  }
  char line[256];
  // The output is read to its end and dropped, so that a command that prints a lot does not block
  // on a full pipe.
  while (fgets(line, sizeof line, p) != nullptr) {
  }
  int rc = SCN.pipeClose(p, child);
  return rc > 0 ? (Errno)E_FENCE_CMD_FAILED : (Errno)E_OK;
}

void diskFenceFailed()
{
  const char* text = CatGets(30, 4, "Lost quorum. Shutting down the daemon\n");
  quintalFatal(REASON_FENCE_FAILED, " Reason code %d Failure Reason = %s", text);
}

void ActToWrongStartupState()
{
  char text[200];
  snprintf(text, sizeof text, "%s", CatGets(30, 40,
      "Single-node quorum: disks fenced from this node.\nShutting down the daemon.\n"));
  quintalFatal(REASON_FENCED_AT_STARTUP, " Reason code %d Failure Reason = %s", text);
}

// The Mirl layer's fencing is not part of this system; the HA cluster's and
// the peer domain's methods have nothing to do.
Errno Mirlfence(Disklist*, FenceList*, FenceList*, int, int, StripeGroup*) { return MIRL_NOT_SUPPORTED; }
Errno Mirlquery(Disklist*, int*, StripeGroup*, int) { return E_OK; }
Errno Diskfence(Disklist*, FenceList*, FenceList*, int, int, StripeGroup*, unsigned) { return E_OK; }
Errno DiskQuery(Disklist*, int* n, StripeGroup*, int)
{
  qtrace("DiskQuery: %d disks fenced\n", n ? *n : 0);
  return E_OK;
}
int IsMirlActive(int) { return 0; }
Errno getMinorNumber(const char*, DTVal, StripeGroup*, int* minor, int)
{
  *minor = -1;
  return E_OK;
}
