// The hung-thread watchdog: the scan of this node's threads, the thread
// that repeats it and forwards a changed picture to the configuration
// manager, the configuration manager's store of the reports, the report's
// wire form and the dumps.
#include "cfgmgr/EEWatchDog.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/MajorMinor.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

namespace {

// Stored report of one node. classMutex guards the list and is held by the code that walks it; the
// record's own mutex is taken in addition when an existing record is overwritten or unlinked.
struct HTRecord {
  HTRecord* next;
  ThMutex mutex{mtxCfgHungThreadInstanceMutex};
  HungThreadInfo info;
};

StaticThMutex classMutex;
unsigned numCfgmgrUpdates = 0;
HiResTime lastCfgmgrUpdate;
// The picture last forwarded. After classInit only the watchdog thread writes it, which is why
// that thread compares against it without classMutex while its writes take the mutex for dump.
HungThreadInfo oldhti;
HTRecord* HTanchor = nullptr;
int classReady = 0;   // the class mutex is built

// The configuration manager as the node table names it, -1 for none.
int32_t currentCfgMgr()
{
  ClusterConfiguration* cc = theClusterCfg;
  return cc != nullptr ? cc->ccMgr : -1;
}

const char* hangTypeName(int32_t t)
{
  switch (t) {
    case htWaitCond: return "waitCond";
    case htWaitMutex: return "waitMutex";
    case htAuxWait: return "auxWait";
    case htUndefined: return "undefined";
  }
  return "??";
}

// The message of an auxiliary wait, written after the thread table's mutex
// is released.
void auxWaitMessage(HungThreadInfo* h, int kind, const char* name, const uint32_t dev[2][2],
                    uint64_t node)
{
  // Starts empty, so a kind not handled below, or devices without a name, leave no message.
  h->msg[0] = '\0';
  if (kind == owDiskName) {
    std::snprintf(h->msg, sizeof h->msg, "open on %.127s", name != nullptr ? name : "");
  } else if (kind == owDevices) {
    char n[64];
    for (int i = 0; i < 2; i++) {
      // Up to two devices are joined with a comma. A pair of 0,0 is an unused slot and is passed
      // over, as is a device whose name cannot be found; l is the length so far, so each name is
      // appended within the space left.
      unsigned long long d = makedev(dev[i][0], dev[i][1]);
      if (d == 0 || MajorMinor::toName(n, sizeof n, d) != 0)
        continue;
      size_t l = std::strlen(h->msg);
      std::snprintf(h->msg + l, sizeof h->msg - l, "%s%s", l > 0 ? ", " : "", n);
    }
  } else if (kind == owNode) {
    std::snprintf(h->msg, sizeof h->msg, "%s", NodeAddr::tostringx(NodeAddr((int32_t)node)));
  }
}

}  // namespace

void HungThreadInfo::blank(int32_t forNode)
{
  *this = HungThreadInfo{};
  node = forNode;
  // Must be set explicitly: the zeroed value would read as htWaitCond, which is 0.
  hangType = htUndefined;
}

// Node and message are left out. The wait start is compared, not the time waited, so a thread
// stuck in the same wait keeps giving the same picture scan after scan.
bool HungThreadInfo::samePicture(const HungThreadInfo& o) const
{
  return nHung == o.nHung && handle == o.handle && threadName == o.threadName &&
         waitStart == o.waitStart && hangType == o.hangType && detail == o.detail;
}

void HungThreadInfo::dump(const char* p) const
{
  char waited[32];
  dprintf("%s-----Hung-Thread-Info-----\n", p);
  dprintf("%sAt node %s, %d hung thread(s).\n", p, NodeAddr::tostringx(NodeAddr(node)), nHung);
  dprintf("%sDetails for longest waiting thread:\n", p);
  dprintf("%s  Thread handle is 0x%08X\n", p, handle);
  // Computed at the time of the dump, so the figure for a stored report grows from one dump to the
  // next.
  dprintf("%s  Waiting for %s seconds\n", p,
          (HiResTime::now() - waitStart).asString(waited, sizeof waited));
  dprintf("%s  Hang type is %s\n", p, hangTypeName(hangType));
  char detailText[32];
  // The detail is an address on the reporting node, printed as a number only and never followed
  // here.
  if (hangType == htWaitMutex)
    std::snprintf(detailText, sizeof detailText, "Mutex at 0x%llX", (unsigned long long)detail);
  else if (hangType == htWaitCond)
    std::snprintf(detailText, sizeof detailText, "CondVar at 0x%llX", (unsigned long long)detail);
  else
    std::snprintf(detailText, sizeof detailText, "%s",
                  hangType == htAuxWait ? "none" : hangType == htUndefined ? "undefined"
                                                                           : "internal error");
  dprintf("%s  Detail data is %s\n", p, detailText);
  if (msg[0] != '\0')
    dprintf("%s  Associated msg is %s\n", p, msg);
}

// Seven 32-bit fields fill bytes 0 to 27, the 64-bit detail starts at 32 and the 128-byte message
// at 40, which makes 168. The offsets must match decodeHungThreadInfo.
void encodeHungThreadInfo(const HungThreadInfo& h, unsigned char out[HTI_WIRE_LEN])
{
  // Clears the gap at bytes 28 to 31, which no field covers, so no stack contents travel with the
  // report.
  std::memset(out, 0, HTI_WIRE_LEN);
  putLE32(out, (uint32_t)h.node);
  putLE32(out + 4, (uint32_t)h.nHung);
  putLE32(out + 8, h.handle);
  putLE32(out + 12, (uint32_t)h.threadName);
  putLE32(out + 16, h.waitStart.seconds);
  putLE32(out + 20, h.waitStart.nanoseconds);
  putLE32(out + 24, (uint32_t)h.hangType);
  putLE64(out + 32, h.detail);
  std::memcpy(out + 40, h.msg, HTI_MSG_LEN);
}

Errno decodeHungThreadInfo(const unsigned char* in, int len, bool swap, HungThreadInfo* h)
{
  // A short report from a peer is refused, not trusted.
  if (in == nullptr || len < HTI_WIRE_LEN)
    return E_INVAL;
  h->node = (int32_t)getOrdered32(in, swap);
  h->nHung = (int32_t)getOrdered32(in + 4, swap);
  h->handle = getOrdered32(in + 8, swap);
  h->threadName = (int32_t)getOrdered32(in + 12, swap);
  h->waitStart.seconds = getOrdered32(in + 16, swap);
  h->waitStart.nanoseconds = getOrdered32(in + 20, swap);
  h->hangType = (int32_t)getOrdered32(in + 24, swap);
  h->detail = getOrdered64(in + 32, swap);
  std::memcpy(h->msg, in + 40, HTI_MSG_LEN);
  // The sender's last message byte may be anything; forcing a terminator keeps later string prints
  // inside the array.
  h->msg[HTI_MSG_LEN - 1] = '\0';
  return E_OK;
}

// Counts the threads waiting since before now minus cutoff and describes the one that has waited
// longest. With now at 1000 s and a cutoff of 60 s the limit is 940: a wait begun at 939 counts,
// one begun at exactly 940 does not.
void Thread::lookForHungThreads(HiResTime cutoff, HungThreadInfo* h)
{
  h->blank(myNodeAddr);
  HiResTime now = HiResTime::now();
  HiResTime limit = now - cutoff;
  Thread* oldest = nullptr;
  int kind = owNone;
  const char* disk = nullptr;
  uint32_t dev[2][2] = {};
  uint64_t node = 0;
  // The thread list and the wait fields are read under this mutex. What the message needs is
  // copied to locals, so that the name lookups and formatting happen after the release.
  TH.thMutex.acquire();
  for (Thread* t = TH.allHeadP; t != nullptr; t = t->nextP) {
    // Idle threads are skipped however long they wait; the watchdog relies on this for its own
    // sleep.
    bool waits = t->mutexWaitP != nullptr || t->condWaitP != nullptr || t->outsideWaitKind != owNone;
    if (!waits || t->status == statIdle || !(t->waitStart < limit))
      continue;
    h->nHung++;
    if (oldest == nullptr || t->waitStart < oldest->waitStart)
      oldest = t;
  }
  if (oldest != nullptr) {
    h->handle = oldest->handle;
    h->threadName = oldest->name;
    h->waitStart = oldest->waitStart;
    // A condition wait is tested first, so it decides the type if a mutex wait is recorded as
    // well. The auxiliary kind is what remains, since a chosen thread has at least one of the
    // three.
    if (oldest->condWaitP != nullptr) {
      h->hangType = htWaitCond;
      h->detail = (uint64_t)(uintptr_t)oldest->condWaitP;
    } else if (oldest->mutexWaitP != nullptr) {
      h->hangType = htWaitMutex;
      h->detail = (uint64_t)(uintptr_t)oldest->mutexWaitP;
    } else {
      h->hangType = htAuxWait;
      kind = oldest->outsideWaitKind;
      disk = oldest->outsideWaitDisk;
      std::memcpy(dev, oldest->outsideWaitDev, sizeof dev);
      node = oldest->outsideWaitNode;
    }
  }
  TH.thMutex.release();
  // With no hung thread the type is still htUndefined from blank, and no message is written.
  if (h->hangType == htAuxWait)
    auxWaitMessage(h, kind, disk, dev, node);
}

// Without a configuration manager the report is dropped and still counts as E_OK. On the manager
// itself it goes straight into the store; from other nodes it is sent encoded, with no reply
// expected, as the handler returns E_NO_REPLY.
Errno ClusterConfiguration::updateHungThreadInfo(HungThreadInfo* h)
{
  if (ccMgr < 0)
    return E_OK;
  if (ccMgr == myNodeAddr)
    return update_hung_thread_info(h);
  unsigned char wire[HTI_WIRE_LEN];
  encodeHungThreadInfo(*h, wire);
  int32_t dest = ccMgr;
  vrcSendVa(CC_SERVICE_WORD, ccMsgUpdateHTInfo, 1, &dest, nullptr, HTI_WIRE_LEN, wire, -1);
  return E_OK;
}

Errno ClusterConfiguration::handleCCMsgUpdateHTInfo(RpcContext* ctx, char* data)
{
  HungThreadInfo h;
  // A sender whose characteristics are unknown is taken as little-endian.
  bool big = ctx->nodeCharP != nullptr && ctx->nodeCharP->bigEndian;
  if (decodeHungThreadInfo((const unsigned char*)data, (int)ctx->msgP->msg_len, big, &h) == E_OK) {
    // A node reports for itself only.
    h.node = ctx->incarnationP->node;
    update_hung_thread_info(&h);
  }
  return E_NO_REPLY;
}

// A report with hung threads replaces the node's record or adds one; a report with none removes
// it. The list therefore holds at most one record per node, and only nodes whose last stored
// report was not zero.
Errno ClusterConfiguration::update_hung_thread_info(HungThreadInfo* h)
{
  if (!classReady)
    return E_OK;
  classMutex.acquire();
  // pp points at the link that leads to the record, so unlinking the head works the same way as
  // unlinking one further down.
  HTRecord** pp = &HTanchor;
  while (*pp != nullptr && (*pp)->info.node != h->node)
    pp = &(*pp)->next;
  HTRecord* r = *pp;
  if (r != nullptr && h->nHung > 0) {
    r->mutex.acquire();
    r->info = *h;
    r->mutex.release();
  } else if (r != nullptr) {
    // Taking the record's mutex waits for a holder to finish before the record is unlinked and
    // deleted.
    r->mutex.acquire();
    *pp = r->next;
    r->mutex.release();
    delete r;
  } else if (h->nHung > 0) {
    // If memory is short the report is lost, yet the caller still gets E_OK.
    r = new (std::nothrow) HTRecord;
    if (r != nullptr) {
      r->info = *h;
      r->next = HTanchor;
      HTanchor = r;
    }
  }
  classMutex.release();
  return E_OK;
}

// Hands out a copy made under classMutex, so the caller never holds a pointer into the list. A
// node without a record gets a blank report with a count of 0.
void EEWatchDog::getHungThreadInfo(int32_t node, HungThreadInfo* out)
{
  if (!classReady) {
    out->blank(node);
    return;
  }
  classMutex.acquire();
  HTRecord* r = HTanchor;
  while (r != nullptr && r->info.node != node)
    r = r->next;
  if (r != nullptr)
    *out = r->info;
  else
    out->blank(node);
  classMutex.release();
}

// Sleeps in 10-second steps until the configured interval has passed; an
// interval of 0 keeps it sleeping.
static void waitForNextScan()
{
  int waited = 0;
  for (;;) {
    // Marks the thread idle for the sleep, so that lookForHungThreads does not report the watchdog
    // itself.
    Thread::setStatus(statIdle);
    Thread::delayFor(HiResTime(10u, 0u), wrEEWatchDogDelayingBetweenChecksForHungThreads,
                     "EEWatchDog delaying between checks for hung threads");
    Thread::setStatus(statRunning);
    // Read again after every step, so a changed setting takes effect within 10 seconds. The wait
    // rounds up to whole steps: an interval of 25 scans after 30 seconds. Steps slept with an
    // interval of 0 are not counted.
    int interval = eeWatchDogInterval;
    if (interval == 0)
      continue;
    waited += 10;
    if (waited >= interval)
      return;
  }
}

void EEWatchDog::eeWatchDogThreadBody(void*)
{
  HungThreadInfo current;
  current.blank(myNodeAddr);
  int32_t lastReported = -1;
  for (;;) {
    waitForNextScan();
    // A cutoff of 0 turns the scan off, but the thread keeps looping and picks up a later change.
    int cutoff = eeWatchDogHungThreadCutoff;
    if (cutoff == 0)
      continue;
    Thread::lookForHungThreads(HiResTime((unsigned)cutoff, 0u), &current);
    int32_t mgr = currentCfgMgr();
    // An unchanged picture is sent again when the manager has changed, say from node 3 to node 5,
    // because the new one has not received it. A return to zero hung threads is a change too, and
    // it makes the manager delete its record.
    if (current.samePicture(oldhti) && mgr == lastReported)
      continue;
    // Done before classMutex is taken, because on the manager node this call ends in
    // update_hung_thread_info, which takes the same mutex.
    if (theClusterCfg != nullptr)
      theClusterCfg->updateHungThreadInfo(&current);
    classMutex.acquire();
    lastReported = currentCfgMgr();
    oldhti = current;
    numCfgmgrUpdates++;
    lastCfgmgrUpdate = HiResTime::now();
    classMutex.release();
  }
}

// The thread is started last, once the mutex and the state it uses are set up. Until classReady is
// set, the store, the query and the dump return without touching the mutex.
Errno EEWatchDog::classInit()
{
  classMutex.init(mtxEEWatchDogClassMutex);
  classReady = 1;
  numCfgmgrUpdates = 0;
  lastCfgmgrUpdate = *HiResTime::neverP;
  oldhti.blank(myNodeAddr);
  HTanchor = nullptr;
  return newThread(thnEEWatchDogThread, eeWatchDogThreadBody, nullptr) != nullptr ? E_OK : E_NOMEM;
}

void EEWatchDog::dump()
{
  if (!classReady)
    return;
  classMutex.acquire();
  dprintf("Events Exporter WatchDog:\n");
  dprintf("  Time between daemon scans for anomalies is %d seconds\n", eeWatchDogInterval);
  dprintf("  Time interval before idle thread is considered hung is %d seconds\n",
          eeWatchDogHungThreadCutoff);
  dprintf("  EE Hung Thread Info found and forwarded most recently to cfgmgr:\n");
  if (numCfgmgrUpdates > 0) {
    char when[32];
    time_t t = (time_t)lastCfgmgrUpdate.seconds;
    ctime_r(&t, when);
    // ctime_r ends its text with a newline, which is cut off because the format adds its own.
    when[std::strcspn(when, "\n")] = '\0';
    dprintf("    %u updates forwarded so far\n", numCfgmgrUpdates);
    dprintf("    Most recent update at %s\n", when);
    oldhti.dump("    ");
  } else {
    dprintf("    No hung thread info found\n");
  }
  dprintf("  EE Hung Threads(if cfgmgr):\n");
  // Prints the reports stored on this node; the list is empty where none were stored.
  for (HTRecord* r = HTanchor; r != nullptr; r = r->next)
    r->info.dump("    ");
  classMutex.release();
}
