// The file-cache shares that a token server hands the nodes mounting its
// file system (message 5), the free part of token storage, and the token
// manager's figures for the configuration manager's placement of
// file-system managers.
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/CCMsgFormat.h"
#include "classes/vrcomm/Vrc.h"
#include "tm/TmFsMgrView.h"
#include "tm/TmMsg.h"
#include "tm/TmMsgFormat.h"
#include "tm/TmReclaim.h"
#include "tm/TokenClass.h"

namespace {
// Works out how many percent of its file cache each mounting node may use and carries the result
// to those nodes and back. sendChangeCacheSize loads each node's last reported figures, lets
// tmComputeCacheShares fill newShare, sends one message to all nodes and stores the figures from
// their replies, which feed the next round. tmChangeMaxFilesToCache is the receiving end of that
// message, and handleNewHomeSpace starts a downward round for the domains served here. The other
// functions report free token storage and load from the same storage figures.
constexpr int maxShareDests = 1024;
// Token-manager time and requests, and total token space, are not counted.
int32_t totalTmTime = 0;
int32_t totalTmRequests = 0;
int64_t totalTmSpace = 0;

// Lowers the total by about n * s, sparing nodes whose part of the steals exceeds their share.
// With shares 100 and 50, s = 5 and 1000 steals split 800 to 200, A is 140: the first node's 80
// percent gives 112 > 100, so it keeps 100, while the second's 20 percent gives 28, so it drops to
// 40.
void shrinkShares(TmShareNode* nodesP, int n, int s, int64_t C, int64_t stolen)
{
  int64_t A = C - (int64_t)n * s;
  int64_t u = stolen / 100;
  // Below 100 steals there is no usable percentage, so the even change that the caller has already
  // put in newShare stands.
  if (A <= 0 || u < 1) return;
  int64_t cut = 0;
  for (int i = 0; i < n; i++) {
    TmShareNode& x = nodesP[i];
    int64_t q = x.StealCount != 0 ? x.StealCount / u : 1;
    if (q * A / 100 > (int64_t)x.cliMaxFilesToCache) {
      x.newShare = (int)x.cliMaxFilesToCache;
    } else {
      // Twice the step, because the nodes that keep their share leave the others to reach the
      // target for all.
      x.newShare = (int)x.cliMaxFilesToCache - 2 * s;
      cut += 2 * s;
    }
  }
  // A cut beyond the target goes back, one percent at a time, to the nodes
  // that kept their share.
  int64_t excess = cut - (int64_t)n * s;
  // Three nodes with s = 5 and two of them cut give 20 against a target of 15, so the third node
  // gets 5 back.
  while (excess > 0) {
    bool handed = false;
    for (int i = 0; i < n && excess > 0; i++) {
      if (nodesP[i].newShare < (int)nodesP[i].cliMaxFilesToCache) continue;
      nodesP[i].newShare++;
      excess--;
      handed = true;
    }
    // When every node was cut nobody can take the excess, and without this exit the loop would not
    // end.
    if (!handed) break;
  }
}

// The reverse of shrinkShares: a node whose part of the steals exceeds its share gains 2 * d, the
// others stay. With C = 150 and d = 5, a node at 50 with 80 percent of the steals compares 120 to
// 50 and goes to 60.
void growShares(TmShareNode* nodesP, int n, int d, int64_t C, int64_t stolen)
{
  int64_t u = stolen / 100;
  if (u < 1) return;
  for (int i = 0; i < n; i++) {
    TmShareNode& x = nodesP[i];
    int64_t q = x.StealCount != 0 ? x.StealCount / u : 1;
    x.newShare = (int)x.cliMaxFilesToCache + (q * C / 100 > (int64_t)x.cliMaxFilesToCache ? 2 * d : 0);
  }
}
}  // namespace

// Returns 0 with newShare filled in, or -1 when the average share has already reached the bound in
// the direction of d; then *domainShareP holds the bound and newShare is not meant for use. Three
// nodes at 10 and d = -5 give C = 30 <= 30, so -1 and 10.
int tmComputeCacheShares(TmShareNode* nodesP, int n, int d, int* domainShareP)
{
  int64_t C = 0, stolen = 0;
  for (int i = 0; i < n; i++) {
    C += nodesP[i].cliMaxFilesToCache;
    stolen += nodesP[i].StealCount;
    nodesP[i].newShare = (int)nodesP[i].cliMaxFilesToCache + d;
  }
  if (d < 0) {
    // A total of 0 is let through, so that the message still goes out and the replies can supply
    // figures.
    if (C > 0 && C <= 10LL * n) {
      *domainShareP = 10;
      return -1;
    }
    shrinkShares(nodesP, n, -d, C, stolen);
  } else {
    if (C >= 100LL * n) {
      *domainShareP = 100;
      return -1;
    }
    growShares(nodesP, n, d, C, stolen);
  }
  return 0;
}

Errno sendChangeCacheSize(TokenClass* tcP, int d, int)
{
  // All four buffers are requested before any check, and the single exit frees them; tmHeapFree
  // accepts null, so a partial failure needs no case of its own.
  int32_t* dests = (int32_t*)tmHeapAlloc(sizeof(int32_t) * maxShareDests);
  VrcReply* replies = (VrcReply*)tmHeapAlloc(sizeof(VrcReply) * maxShareDests);
  TmShareNode* nodes = (TmShareNode*)tmHeapAlloc(sizeof(TmShareNode) * maxShareDests);
  uint8_t* msgP = (uint8_t*)tmHeapAlloc(12 + 4 * maxShareDests);
  Errno rc = 0;
  int n = 0;
  if (dests == nullptr || replies == nullptr || nodes == nullptr || msgP == nullptr) {
    rc = E_NOMEM;
  } else if (!tmSgIsManagerHere(tcP->tcSgP)) {
    rc = E_NOT_CC_MGR;
  } else if ((n = tmSgGetAllMountDests(tcP->tcSgP, dests, maxShareDests)) > 0) {
    for (int i = 0; i < n; i++) {
      const TcNodeStats& s = tcP->tcNodeStats[dests[i] & (tmMaxNodes - 1)];
      nodes[i] = {dests[i], s.cliMaxFilesToCache, s.StealCount, 0};
    }
    int domainShare = 0;
    if (tmComputeCacheShares(nodes, n, d, &domainShare) < 0) {
      // At the bound nothing is sent; only this node's own record of the domain changes.
      tcP->tcPctMaxFilesToCache = domainShare;
      rc = -1;
    } else {
      // Body layout: domain id in bytes 0 to 7, node count at 8, then a 16-bit node and a 16-bit
      // share for each node. The second node's share is thus at 14 + 4 = 18.
      std::memcpy(msgP, tcP->tcDomainId, 8);
      tmfmt::st32(msgP + 8, (uint32_t)n);
      for (int i = 0; i < n; i++) {
        tmfmt::st16(msgP + 12 + 4 * i, (uint16_t)nodes[i].node);
        tmfmt::st16(msgP + 14 + 4 * i, (uint16_t)nodes[i].newShare);
      }
      // The array is raw heap memory, so the replies must be constructed before the RPC layer
      // fills them.
      for (int i = 0; i < n; i++) new (&replies[i]) VrcReply();
      rc = vrcSendVa((uint32_t)tmServiceNo << 16 | tmServiceVersion, tmMsgChangeCacheSize, n, dests, replies,
                     12 + 4 * n, msgP, -1);
      for (int i = 0; i < n; i++) {
        VrcReply& r = replies[i];
        bool big = r.nodeCharP != nullptr && r.nodeCharP->bigEndian;
        // Word 1 of the reply is the steal count and word 2 the share now in force, as
        // tmHandleChangeCacheSize writes them. A node that failed or answered short keeps its old
        // figures.
        if (r.status == VrcReply::success && r.err == 0 && dests[i] >= 0 && dests[i] < tmMaxNodes &&
            r.reply_data != nullptr && r.reply_len >= 12) {
          TcNodeStats& s = tcP->tcNodeStats[dests[i]];
          s.ReqCount = 0;
          s.StealCount = tmfmt::ld32((const uint8_t*)r.reply_data + 4, big);
          s.cliMaxFilesToCache = tmfmt::ld32((const uint8_t*)r.reply_data + 8, big);
        }
        // Reply data belongs to this caller and is freed for failed replies too.
        std::free(r.reply_data);
      }
    }
  }
  tmHeapFree(dests);
  tmHeapFree(replies);
  tmHeapFree(nodes);
  tmHeapFree(msgP);
  return rc;
}

int percentFreeSpace()
{
  TmStorageFigures f;
  tmReadStorageFigures(&f);
  // Dividing by one percent of the pool: 1000 bytes with 250 in use give 750 / 10 = 75. The
  // minimum of 1 avoids a division by zero for a pool under 100 bytes.
  int64_t pct = f.tokenPool.maxBytes / 100 > 0 ? f.tokenPool.maxBytes / 100 : 1;
  return (int)((f.tokenPool.maxBytes - f.tokenPool.inUse) / pct);
}

Errno setSGStats(SgNewHomeStats* statsP, const uint8_t fsId[8])
{
  TokenClass* tcP = Domain2TClass(fsId);
  if (tcP == nullptr || tcP->tcSgP == nullptr) {
    if (tcP != nullptr) tcReleaseEntry(tcP);
    return 2;
  }
  TmStorageFigures f;
  tmReadStorageFigures(&f);
  std::memcpy(statsP->uid.word, fsId, 8);
  // An estimate from counts: 10 tokens and 5 ranges give 1720 + 640 = 2360.
  statsP->tmSpace = 172LL * tcP->nTokens + 128LL * tcP->tcStats.ServerRanges;
  statsP->freeSpace = f.tokenPool.maxBytes - f.tokenPool.inUse;
  statsP->tmRequests = 0;
  statsP->cpuUsage = totalTmTime;
  statsP->totalTmRequests = totalTmRequests;
  tcReleaseEntry(tcP);
  return 0;
}

void handleNewHomeQuery(newHomeStats* statsP)
{
  TmStorageFigures f;
  tmReadStorageFigures(&f);
  statsP->freeTokenSpace = f.tokenPool.maxBytes - f.tokenPool.inUse;
  statsP->percentFree = percentFreeSpace();
  statsP->tmTime = totalTmTime;
  statsP->tokenRequests = totalTmRequests;
  statsP->grade = 0;
  statsP->totalTokenSpace = totalTmSpace;
}

// The receiving side of a share: the file system's domain records it and
// the node's share is the lowest over its file systems.  Resizing the file
// cache to it, and counting the files stolen, is the file cache's part.
Errno tmChangeMaxFilesToCache(const uint8_t domainId[8], int pct, uint32_t* stolenP, uint32_t* nowP)
{
  TokenClass* tcP = Domain2TClass(domainId);
  if (tcP == nullptr) return 2;
  *stolenP = 0;
  // A share outside 10 to 100 is not recorded; the sender just learns the nearer bound.
  if (pct < 10 || pct > 100) {
    *nowP = pct < 10 ? 10 : 100;
    tcReleaseEntry(tcP);
    return 0;
  }
  tcP->tcPctMaxFilesToCache = pct;
  tcReleaseEntry(tcP);
  int lowest = 100;
  // A domain set to 80 beside another at 60 answers 60. Disabled domains do not hold the share
  // down.
  for (int i = 0; i < tmClassTableHWM; i++) {
    TokenClass* d = tmClassTableP[i].tcP;
    if (d != nullptr && d->tcRecoveryState != tcDisabled && d->tcPctMaxFilesToCache < lowest)
      lowest = d->tcPctMaxFilesToCache;
  }
  *nowP = (uint32_t)lowest;
  return 0;
}

void handleNewHomeSpace()
{
  for (int i = 0; i < tmClassTableHWM; i++) {
    TokenClass* d = tmClassTableP[i].tcP;
    // Domains at 10 or below are passed over, since 10 is the lowest share a receiver records.
    if (d == nullptr || d->tcServerNode != tmOwnNode() || d->tcRecoveryState != tcNormal ||
        d->tcPctMaxFilesToCache < 11)
      continue;
    (void)sendChangeCacheSize(d, -5, 0);
  }
}
