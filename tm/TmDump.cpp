// The token manager's dump topics: "tokenmgr" (every domain with its
// tokens), "domains" (each domain's statistics) and "tmstats" (this node's
// token-server load and request rate).
#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "stripe/StripeGroup.h"
#include "tm/ClientRecords.h"
#include "tm/PointerArrayAlloc.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"
#include "tm/TokenHashTable.h"

// Prints the token manager's state through tmDprintf at several depths. tmDump walks the class
// table and hands each selected domain to tcDump, which prints the statistics of tcDumpStats, then
// the queues and every token; tmDomains stops at the statistics. tmDumpStats instead sums the
// domains served by this node and keeps its previous sample in static variables to derive a
// request rate. When locks are asked for, the domain lock is given up while a token is locked, and
// a hold on the token keeps the place in the table. Domain ids are printed as two words in host
// byte order, and selection compares that text.
static void idToText(const uint8_t id[8], char* buf)
{
  uint32_t w0, w1;
  std::memcpy(&w0, id, 4);
  std::memcpy(&w1, id + 4, 4);
  std::sprintf(buf, "%08X:%08X", w0, w1);
}

// Follows reqP of each element, so an element may be queued only with its decoded request
// attached.
static void printQueue(const tmMsgQueue_t& q)
{
  for (tmMsgQElement_t* eP = q.headP; eP != nullptr; eP = eP->nextP)
    tmDprintf("       msg from node %d id %u type %d tokP 0x%lX node %d mode %d flags 0x%X seqNum %lld\n",
              (int)eP->hdr.sourceNode, eP->hdr.msg_id, eP->hdr.msg_type, (unsigned long)(uintptr_t)eP->tokP,
              eP->reqP->node, eP->reqP->mode, eP->reqP->flags, (long long)eP->reqP->seqNum);
}

// Takes no lock itself: tcDump may call it with the domain lock held, tmDomains calls it without,
// so the counters can move while they are printed.
void TokenClass::tcDumpStats()
{
  char id[24], srv[16];
  idToText(tcDomainId, id);
  // The name is read from the stripe group only while the domain is in use; a disabled domain
  // prints "not used" even if tcSgP is still set.
  const char* name = tcSgP == nullptr || tcRecoveryState == tcDisabled ? "not used" : tcSgP->nameP;
  std::snprintf(srv, sizeof srv, "%d", tcServerNode);
  tmDprintf("\n  Domain: %s id: %s, server: %s tcPctMaxFilesToCache %d tcRecoveryState %d this 0x%lX "
            "tcServerChangeCounter %d\n",
            name, id, srv, tcPctMaxFilesToCache, tcRecoveryState, (unsigned long)(uintptr_t)this,
            tcServerChangeCounter);
  const TcStats& s = tcStats;
  tmDprintf("    Stats: acquires %llu revokes %llu nTellServers %llu nTokens %u\n", (unsigned long long)s.acquires,
            (unsigned long long)s.revokes, (unsigned long long)s.nTellServers, (unsigned)nTokens);
  tmDprintf("           ServerReclaims %llu ClientReclaims %llu ClientRanges %u ServerRanges %u\n",
            (unsigned long long)s.ServerReclaims, (unsigned long long)s.ClientReclaims, (unsigned)s.ClientRanges,
            (unsigned)s.ServerRanges);
  tmDprintf("           tryFastTrack %llu gotFastTrack %llu\n", (unsigned long long)s.tryFastTrack,
            (unsigned long long)s.gotFastTrack);
  static const char* const typeNames[] = {"Inode", "Mnode", "DMAPI", "SMBOpen", "SMBOpLk", "BR"};
  // The counters are indexed by token type, 2 to 7, and the names from 0, so type 3 prints as
  // "Mnode". A change of the range must be made in both places.
  for (int t = 2; t <= 7; t++)
    tmDprintf("       type %-7s hits %7d prefetches %7d revokes before use %7d\n", typeNames[t - 2],
              (int)s.typeHits[t], (int)s.typePrefetches[t], (int)s.typeRevokesBeforeUse[t]);
  tmDprintf("       total        hits %7lld prefetches %7lld\n", (long long)s.totalHits,
            (long long)s.totalPrefetches);
  for (int o = 0; o < tmNReqOptions; o++)
    if (s.optUsed[o] != 0)
      tmDprintf("       entry %3d %-30s used %7d items cached %7d\n", o, reqOptionName(o), (int)s.optUsed[o],
                (int)s.optCached[o]);
  tmDprintf("\n    ----- numbers as of the last storage usage adjustment -----\n");
  // The per-node lines need the file-system manager's list of mounting
  // nodes, which arrives with the file-system manager.
  static int32_t dests[tmMaxNodes];
  // Yields 0 on a node that does not manage the file system, so the lines per node appear only at
  // the manager.
  int nDests = tmSgGetAllMountDests(tcSgP, dests, tmMaxNodes);
  for (int i = 0; i < nDests; i++) {
    int n = dests[i];
    char nb[16];
    std::snprintf(nb, sizeof nb, "%d", n);
    tmDprintf("       Node %s ReqCount %6d StealCount %5d cliMaxFilesToCache %5d\n", nb,
              (int)tcNodeStats[n].ReqCount, (int)tcNodeStats[n].StealCount, (int)tcNodeStats[n].cliMaxFilesToCache);
  }
}

void TokenClass::tcDump(bool withLocks)
{
  if (withLocks) tcLock();
  tcDumpStats();
  // Prints the levels beyond the first: a depth of 3 shows as 2, and both 0 and 1 show as 0.
  tmDprintf("    tcLockNest %d tcRecoveryState %d tcFlags 0x%X\n", tcLockDepth > 0 ? tcLockDepth - 1 : 0,
            tcRecoveryState, tcFlags);
  if (tcRevokeReqP != nullptr) {
    tmDprintf("    revokeReq list:\n");
    ((const RevokeReq*)tcRevokeReqP)->dprintList();
  }
  tmDprintf("\n    Recovering nodes:");
  for (int i = 0; i < tcNRecovering; i++) tmDprintf(" %d", tcRecovering[i]);
  tmDprintf("\n");
  if (tcRecoveryQueue.headP != nullptr) {
    tmDprintf("\n    Pending requests recovery queue:\n");
    printQueue(tcRecoveryQueue);
  }
  tmDprintf("\n    Pending requests transition wait queues:\n");
  for (auto& q : tcTransitionQueues) printQueue(q);
  for (int b = 0; tcTableP != nullptr && b < tcTableP->thtNBuckets; b++) {
    for (Token* t = tcTableP->thtFindNext(b, nullptr, false); t != nullptr;) {
      if (withLocks) {
        // The hold must come before the domain lock is dropped, or the token could go away before
        // tLock. The domain lock is not kept while waiting for the token lock, the same order as
        // in walkTokens.
        t->tHold();
        tcUnlock();
        t->tLock();
        t->tPrint();
        t->tUnlock();
        tcLock();
        // The current token is the position from which the search goes on, so its hold is released
        // only after the next one is found.
        Token* next = tcTableP->thtFindNext(b, t, true);
        t->tRelease(this);
        t = next;
      } else {
        t->tPrint();
        t = tcTableP->thtFindNext(b, t, false);
      }
    }
  }
  if (withLocks) tcUnlock();
}

// Prints all domains unless arg is "tokenmgr " followed by at least two characters, which must
// then equal a domain's id text exactly, such as 00004001:5A5A5A5A. "tokenmgr x" is too short to
// select and prints everything. The global wait queue and the pointer arrays are printed whatever
// the selection.
void tmDump(bool withLocks, const char* arg)
{
  const char* sel = nullptr;
  if (arg != nullptr && std::strncmp(arg, "tokenmgr ", 9) == 0 && std::strlen(arg + 9) >= 2) sel = arg + 9;
  tmDprintf(withLocks ? "Token Manager: with locks\n" : "Token Manager: without locks\n");
  if (GlobalWaitQueue()->headP != nullptr) {
    tmDprintf("     GlobalWaitQueue:\n");
    printQueue(*GlobalWaitQueue());
  }
  PAA.paaDump();
  for (int i = 0; i < tmClassTableHWM; i++) {
    TokenClass* tcP = tmClassTableP[i].tcP;
    if (tcP == nullptr) continue;
    char id[24];
    idToText(tcP->tcDomainId, id);
    if (sel != nullptr && std::strcmp(sel, id) != 0) continue;
    tcP->tcDump(withLocks);
  }
}

void tmDomains()
{
  for (int i = 0; i < tmClassTableHWM; i++)
    if (tmClassTableP[i].tcP != nullptr) tmClassTableP[i].tcP->tcDumpStats();
}

// The rate covers the time since the previous call: 100 requests then and 150 now, 2 seconds
// apart, print 25.0000. The first call has no earlier sample and prints 0.
void tmDumpStats(bool printHeader)
{
  static bool started = false;
  static double startTime, lastTime;
  static uint64_t lastRequests;
  uint64_t nTok = 0, nRanges = 0, nReq = 0;
  for (int i = 0; i < tmClassTableHWM; i++) {
    ClassTableEntry& e = tmClassTableP[i];
    // Trash_Domain takes this lock exclusively while it clears a domain, so the shared hold keeps
    // the counts from being reset between the reads.
    e.lock.acquireShared();
    TokenClass* tcP = e.tcP;
    // A domain counts only at its server, so that figures from several nodes can be added up.
    if (tcP != nullptr && tcP->tcServerNode == tmOwnNode()) {
      nTok += (unsigned)tcP->nTokens;
      nRanges += (unsigned)tcP->tcStats.ServerRanges;
      nReq += tcP->tcStats.nRequests;
    }
    e.lock.releaseShared();
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  double now = (double)tv.tv_sec + tv.tv_usec / 1e6;
  double rate = 0;
  if (!started) {
    started = true;
    startTime = now;
  } else if (now > lastTime) {
    // Reached only when the clock has advanced, which also rules out a division by zero for two
    // calls in the same microsecond.
    rate = (double)(nReq - lastRequests) / (now - lastTime);
  }
  if (printHeader) tmDprintf("%9s %9s %9s %9s %10s\n", "time", "nTokens", "nRanges", "nRequests", "req/sec");
  // Time since the first call: 12345 ms prints as 12.345.
  long ms = (long)((now - startTime) * 1000);
  tmDprintf("%5d.%03d %9llu %9llu %9llu %10.4f\n", (int)(ms / 1000), (int)(ms % 1000), (unsigned long long)nTok,
            (unsigned long long)nRanges, (unsigned long long)nReq, rate);
  lastTime = now;
  lastRequests = nReq;
}
