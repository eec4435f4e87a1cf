// tmnode: a small daemon-like program for tests of the token service
// between node namespaces.  It starts the RPC layer and the token manager
// with one domain (file system 1) served by node address SERVER, and runs
// commands, one a line, from a FIFO; each command's output ends with the
// line "done <command>".
//
//   tmnode -n NODEFILE -f FIFO -s SERVER
//
// Commands:
//   tell DEST FS TYPE KEY MODE FLAGS SEQ NODEFIELD [START END DSTART DEND] [ENTRY...]
//        ENTRY r:NODE:MODE:SEQ (whole-object revoke result) or c:NODE:MODE:SEQ:START:END
//   query DEST TYPE KEY | holders TYPE KEY | delete | short DEST LEN | multi DEST COUNT
//   bench DEST N TYPE CONTENDED | dump tokenmgr|domains|tmstats | cachesize DEST PCT [FS] | quit
// Token recovery and reclaim (this node then also keeps what it was granted,
// as a client's tokens, and hands them to a new server in a transfer):
//   take DEST TYPE KEY COUNT MODE [STEP LEN]   COUNT tokens from KEY on, or
//        COUNT ranges of LEN bytes every STEP bytes of file KEY (types 7, 8)
//   held | holdings | phase P NODE... | fail NODE | mounts NODE... |
//   shares D | share | creclaim LEVEL
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/NodeDriver.h"
#include "classes/vrcomm/TcpConn.h"
#include "stripe/StripeGroup.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/CacheObj.h"
#include "tm/ClientRangeToken.h"
#include "tm/TmFsMgrView.h"
#include "tm/TmMsg.h"
#include "tm/TmReclaim.h"
#include "tm/TmRecovery.h"
#include "tm/Token.h"
#include "tm/TokenConflict.h"
#include "tm/TokenHashTable.h"
#include "tm/TmTestSupport.h"
#include "tm/TokenClass.h"

// Turns command lines into token requests or direct calls on one domain, and prints what comes
// back. runCommand splits the line and leaves commands it does not handle to recoveryCommand;
// tell, bench and take build bodies with buildTell and send them with sendBody. State that
// outlives a command is this fs1, which main must fill (id, name, stcP) before the command loop
// starts, and the list held, which take extends and the transfer walks read.
static StripeGroup fs1;

// The number goes into the first four bytes in host byte order and the other four are zero, so
// file system 1 is 01 00 00 00 00 00 00 00 on a little-endian host.
static void setFsId(uint8_t id[8], unsigned fs)
{
  std::memset(id, 0, 8);
  std::memcpy(id, &fs, 4);
}

struct Sent {
  Errno err = 0;
  std::vector<uint8_t> reply;
};

// Failure to build the message and failure to send it both come back in err, so callers test one
// field. The reply is copied out because m ends with this function.
static Sent sendBody(int dest, int type, const std::vector<uint8_t>& body)
{
  Errno err;
  Message m(dest, 1, (int)body.size(), nullptr, 0, 0, &err);
  Sent s;
  if (err != 0) {
    s.err = err;
    return s;
  }
  // A body of no bytes, as "short DEST 0" makes, has nothing to copy and may have a null data
  // pointer.
  if (!body.empty()) m.Fill(body.data());
  s.err = m.Send(type);
  if (m.rpData) s.reply.assign(m.rpData, m.rpData + m.rpLen);
  return s;
}

// The head is decoded first and decides how the rest is read: result 3 means a copyset, whatever
// the kind says, and otherwise a RETURNABLE_RANGE kind means a range follows.
static void printReply(const Sent& s)
{
  if (s.err != 0) {
    printf("send error %d\n", s.err);
    return;
  }
  TmRetHead h;
  // A reply whose head cannot be decoded is reported by its size alone, since none of the fields
  // in h can then be relied on.
  if (tmDecodeRetHead(s.reply.data(), (int)s.reply.size(), false, &h) != 0) {
    printf("reply of %zu bytes\n", s.reply.size());
    return;
  }
  printf("reply result %d mode %d kind %d node %d", h.result, h.mode, h.kind, h.node);
  if (h.result == 3) {
    static TmCopysetEntry e[tmMaxCopysetEntries];
    uint8_t flag;
    int n = 0;
    tmDecodeCopyset(s.reply.data(), (int)s.reply.size(), false, &h, &flag, &n, e);
    printf(" copyset mode %d:", flag);
    for (int i = 0; i < n; i++) printf(" %d/%d/%lld", e[i].node, e[i].mode, (long long)e[i].seqNum);
  } else if (h.kind == RETURNABLE_RANGE) {
    TmByteRange r;
    tmDecodeRetRange(s.reply.data(), (int)s.reply.size(), false, &h, &r);
    printf(" range %llu %llu", (unsigned long long)r.start, (unsigned long long)r.end);
  }
  printf("\n");
}

// Lays out the body as the handlers read it: the fixed request, the range part for the two range
// types, then the optional entry list. An entry that fits neither the r: nor the c: form is
// dropped without a message.
static std::vector<uint8_t> buildTell(unsigned fs, int type, unsigned key, int mode, uint32_t flags, long long seq,
                                      int nodeField, const TmByteRange& r, const TmByteRange& d,
                                      const std::vector<std::string>& entries)
{
  TmWireRequest q{};
  setFsId(q.domainId, fs);
  q.tid = tmTestTid(key, 0, (uint8_t)type);
  // Puts the file system id in the first eight key bytes, so that the token id and domainId name
  // the same file system.
  std::memcpy(q.tid.key, q.domainId, 8);
  q.mode = (int16_t)mode;
  q.node = (int16_t)nodeField;
  q.flags = flags;
  q.seqNum = seq;
  q.range = r;
  q.desired = d;
  bool br = type == OT_BR || type == OT_Fcntl;
  std::vector<uint8_t> b(br ? tmRangeRequestLen : tmRequestLen, 0);
  tmEncodeRequest(q, b.data());
  if (br) tmEncodeRangePart(q, b.data());
  std::vector<TmCopysetRevokeEntry> rv;
  std::vector<TmCopysetEntry> cs;
  for (const std::string& e : entries) {
    int n = 0, m = 0;
    long long sq = 0;
    unsigned long long s0 = 0, s1 = 0;
    // All three numbers must parse. For example, r:2:0:17 gives node 2, mode 0 and the sequence
    // number 17 in every slot of revokeSeq.
    if (sscanf(e.c_str(), "r:%d:%d:%lld", &n, &m, &sq) == 3) {
      TmCopysetRevokeEntry x{};
      x.node = (uint16_t)n;
      x.mode = (uint8_t)m;
      for (auto& v : x.revokeSeq) v = sq;
      rv.push_back(x);
    } else if (sscanf(e.c_str(), "c:%d:%d:%lld:%llu:%llu", &n, &m, &sq, &s0, &s1) == 5) {
      cs.push_back({(uint16_t)n, (uint8_t)m, sq, {s0, s1}});
    }
  }
  size_t base = b.size();
  // The body is grown by the head and 56 bytes an entry, then cut back to the length the encoder
  // returned. Without entries len stays 0, so the cut removes all of the growth.
  b.resize(base + tmCopysetHeadLen + 56 * (rv.size() + cs.size()));
  int len = 0;
  if (!rv.empty()) len = tmEncodeCopysetRevoke({3, 0, COPYSET_REVOKE_OBJECT, -1}, 0, (int)rv.size(), rv.data(), &b[base]);
  if (!cs.empty()) len = tmEncodeCopyset({3, 0, COPYSET_OBJECT, -1}, 0, (int)cs.size(), cs.data(), &b[base]);
  b.resize(base + len);
  return b;
}

// Grants per second: each iteration acquires xw (or for byte ranges an
// xw range); with CONTENDED the same token as the other node, whose
// holdings the requester reports revoked in its second tell.
static void bench(int dest, int n, int type, int contended)
{
  bool br = type == OT_BR;
  static long long seq = 1;   // runs follow each other on the same tokens
  int grants = 0, rpcs = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) {
    // Without contention the nodes use separate key blocks: on node 2, iteration 5 uses 1000 + 5 +
    // 200000 = 201005. The blocks stay apart as long as a run has at most 100000 iterations.
    unsigned key = contended ? 7 : 1000 + (unsigned)i + 100000u * (unsigned)myNodeAddr;
    TmByteRange r = br ? TmByteRange{0, 4095} : TmByteRange{0, 0};
    std::vector<std::string> none;
    Sent s = sendBody(dest, tmMsgTellServer, buildTell(1, type, key, br ? 2 : 8, 0, seq++, myNodeAddr, r, r, none));
    rpcs++;
    // Each round reads the latest reply: 0 counts a grant, 3 names holders and leads to another
    // tell, and anything else gives up on this token. The limit of 50 keeps two contending nodes
    // from holding up the run for ever.
    for (int tries = 0; s.err == 0 && tries < 50; tries++) {
      TmRetHead h;
      tmDecodeRetHead(s.reply.data(), (int)s.reply.size(), false, &h);
      if (h.result == 0) {
        grants++;
        break;
      }
      if (h.result != 3) break;
      static TmCopysetEntry e[tmMaxCopysetEntries];
      uint8_t flag;
      int cnt = 0;
      tmDecodeCopyset(s.reply.data(), (int)s.reply.size(), false, &h, &flag, &cnt, e);
      std::vector<std::string> ents;
      char buf[96];
      for (int k = 0; k < cnt; k++) {
        // Reports every listed holder as left with mode 0. A holder 3 with sequence number 9
        // becomes c:3:0:10:0:4095 for ranges, with the number raised by one, but r:3:0:9 for whole
        // objects, with the number unchanged.
        if (br)
          snprintf(buf, sizeof buf, "c:%d:0:%lld:0:4095", e[k].node, (long long)(e[k].seqNum + 1));
        else
          snprintf(buf, sizeof buf, "r:%d:0:%lld", e[k].node, (long long)e[k].seqNum);
        ents.push_back(buf);
      }
      // The second tell takes a new sequence number, and its reply replaces s, so the next round
      // judges this answer.
      s = sendBody(dest, tmMsgTellServer,
                   buildTell(1, type, key, br ? 2 : 8, CTM_A_SECOND_TELL_REQUEST, seq++, myNodeAddr, r, r, ents));
      rpcs++;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("bench type %d contended %d: %d grants in %.3f s, %.0f grants/s, %d requests\n", type, contended, grants,
         secs, grants / secs, rpcs);
}

// ---- What this node holds as a client, and its transfer ---------------------

// A held range token lives in a cached file of its own.
struct HeldToken {
  // For whole-object types fileP is null, and fileNext uses that to pass over them.
  TokenID_t tid;
  ClientRangeToken* tokP;
  CacheObj* fileP;
};
// Entries are appended and never removed, so a walk can keep an index between calls. A reference
// to an element does not survive a push_back, but the tokP and fileP objects stay where they are.
static std::vector<HeldToken> held;
static ThMutex heldMutex(mtxInodeCacheObj);

static bool isRangeType(int type) { return type == OT_BR || type == OT_Fcntl; }

// Finds the token by comparing all bytes of the id, or creates an empty one. take calls this
// before it knows the outcome, so a refused token stays in the list with nothing granted, and
// printHeld prints nothing for it.
static ClientRangeToken* heldToken(const TokenID_t& tid)
{
  for (HeldToken& h : held)
    if (!std::memcmp(&h.tid, &tid, sizeof tid)) return h.tokP;
  CacheObj* fileP = nullptr;
  if (isRangeType(tid.tokType)) {
    fileP = new CacheObj(mtxInodeCacheObj);
    std::memcpy(fileP->key.w, tid.key, sizeof fileP->key.w);
    fileP->sgP = &fs1;
  }
  // A range token shares the mutex of its own cached file; whole-object tokens have no file and
  // share heldMutex.
  held.push_back({tid, new ClientRangeToken(tid.tokType, fileP ? &fileP->mutex : &heldMutex), fileP});
  return held.back().tokP;
}

// Acquires COUNT tokens (or ranges) and keeps each one granted.
static void take(int dest, int type, unsigned key, int count, int mode, uint64_t step, uint64_t len)
{
  int granted = 0;
  for (int i = 0; i < count; i++) {
    unsigned k = isRangeType(type) ? key : key + (unsigned)i;
    // The end is inclusive: with STEP 8192 and LEN 4096 the third range (i = 2) is 16384 to 20479.
    TmByteRange r = isRangeType(type) ? TmByteRange{step * i, step * i + len - 1} : TmByteRange{0, 0};
    TokenID_t tid = tmTestTid(k, 0, (uint8_t)type);
    setFsId((uint8_t*)tid.key, 1);
    ClientRangeToken* tokP = heldToken(tid);
    std::vector<std::string> none;
    Sent s = sendBody(dest, tmMsgTellServer, buildTell(1, type, k, mode, 0, tokP->ctSeqNum + 1, myNodeAddr, r, r, none));
    TmRetHead h;
    // Only an immediate grant counts. A copyset reply is skipped too, since take sends no second
    // tell, and ctSeqNum then stays as it was.
    if (s.err != 0 || tmDecodeRetHead(s.reply.data(), (int)s.reply.size(), false, &h) != 0 || h.result != 0) continue;
    tokP->ctSeqNum++;
    granted++;
    if (!isRangeType(type)) {
      tokP->ctMode = (uint8_t)h.mode;
      continue;
    }
    if (tokP->crtTreeP == nullptr) tokP->crtTreeP = new (1u) BRTree(1);
    // The tree is given the domain's ClientRanges counter, the same one that creclaim prints
    // afterwards.
    if (tokP->crtTreeP) tokP->crtTreeP->btInsertRange(r.start, r.end, h.mode, myNodeAddr, &fs1.stcP->tcStats.ClientRanges);
  }
  printf("take granted %d of %d\n", granted, count);
}

// Traversal callback; argP points to the file key. Ranges in which this node has no mode print
// nothing.
static void printHeldRange(BRTreeNode* btnP, void* argP, int)
{
  int mode = btnP->btnGetMode((int16_t)myNodeAddr);
  if (mode != 0)
    printf("SR %u %llu %llu %d:%d\n", *(unsigned*)argP, (unsigned long long)btnP->btnStart,
           (unsigned long long)btnP->btnEnd, myNodeAddr, mode);
}

// What this node holds, in the form the server's holdings are printed.
static void printHeld()
{
  for (HeldToken& h : held) {
    unsigned key = h.tid.key[2];
    if (!isRangeType(h.tid.tokType)) {
      if (h.tokP->ctMode != 0)
        printf("S %d %u %d:%d\n", subTokIndex(h.tid.tokType), key, myNodeAddr, h.tokP->ctMode);
    } else if (h.tokP->crtTreeP != nullptr) {
      h.tokP->crtTreeP->btTraverse(0, ~0ull, printHeldRange, &key, 0);
    }
  }
}

// Position of a walk over held: next is the index, and resume is the place inside a range token
// where the following batch goes on, with 0 meaning the token is finished. fileNext uses next
// alone.
struct HeldWalk {
  size_t next;
  uint64_t resume;
};
static void* heldBegin(TokenClass*) { return new HeldWalk{0, 0}; }
// Adds at most one token's state per call and returns 2 at the end of the list. A return of 0 does
// not mean something was added, because a whole-object token with mode 0 is passed over that way.
static int heldNext(void* wP, TokenClass*, TmTransferBatch* batchP)
{
  HeldWalk* w = (HeldWalk*)wP;
  if (w->next >= held.size()) return 2;
  HeldToken& h = held[w->next];
  heldMutex.acquire();
  if (isRangeType(h.tid.tokType)) {
    crtTransferStateBR(h.tokP, h.tid, &w->resume, batchP);
  } else if (h.tokP->ctMode != 0) {
    ctTransferState(h.tokP, h.tid, batchP);
  }
  heldMutex.release();
  // A nonzero resume keeps the index in place, so the next call continues the same range token
  // instead of losing its remaining ranges.
  if (w->resume == 0) w->next++;
  return 0;
}
static void heldEnd(void* wP) { delete (HeldWalk*)wP; }
static const TmHeldTokenWalk heldWalk = {heldBegin, heldNext, heldEnd};

// The held range tokens as the open files of file system 1.
static int fileNext(void* wP, CacheObj** filePP, ClientRangeToken** brPP, ClientRangeToken** fcntlPP)
{
  HeldWalk* w = (HeldWalk*)wP;
  while (w->next < held.size() && held[w->next].fileP == nullptr) w->next++;
  if (w->next >= held.size()) return 2;
  // Since heldToken makes one file per token id, each step sets exactly one of the two token
  // pointers and nulls the other. A key held with both range types therefore appears as two files.
  HeldToken& h = held[w->next++];
  *filePP = h.fileP;
  *brPP = h.tid.tokType == OT_BR ? h.tokP : nullptr;
  *fcntlPP = h.tid.tokType == OT_Fcntl ? h.tokP : nullptr;
  return 0;
}
// Nothing to undo: fileNext takes no hold on the file, and held keeps it.
static void fileRelease(void*, CacheObj*) {}
static const TmOpenFileWalk openFileWalk = {heldBegin, fileNext, fileRelease, heldEnd};

// ---- The server's holdings ------------------------------------------------------

struct Holdings {
  // The key is set anew for each token so that the range callback can print it; conflicts adds up
  // over the whole walk.
  unsigned key;
  int conflicts;
};

static void printServerRange(BRTreeNode* btnP, void* argP, int)
{
  Holdings* hP = (Holdings*)argP;
  printf("SR %u %llu %llu", hP->key, (unsigned long long)btnP->btnStart, (unsigned long long)btnP->btnEnd);
  int xw = 0, n = 0;
  // Asks for the addresses 0 to 63 one by one, so a holder with a higher address is neither
  // printed nor counted.
  for (int node = 0; node < 64; node++) {
    int m = btnP->btnGetMode((int16_t)node);
    if (m == 0) continue;
    printf(" %d:%d", node, m);
    n++;
    xw += m == BRLockModes::xw;
  }
  printf("\n");
  // Counts one conflict per range, not per pair: an xw holder beside any other holder adds 1,
  // while several holders without xw add none.
  if (xw > 0 && n > 1) hP->conflicts++;
}

// Collects the clients first so that modes can be compared in pairs. Each holder is checked
// against those before it, so a pair counts once: three holders in mutual conflict add 1 + 2 = 3.
static int printTokenHoldings(TokenClass* tcP, Token* tokP, void* argP)
{
  Holdings* hP = (Holdings*)argP;
  hP->key = tokP->tKeyWord(0);
  ClientNodeListTraversal t(&tokP->tClients);
  std::vector<ClientNode*> cs;
  for (ClientNode* c; (c = t.traverseNext()) != nullptr;) cs.push_back(c);
  for (int p = 0; p < nSubTokPositions; p++) {
    // A super token's byte ranges are printed from its tree below, not from this mode slot.
    if (tokP->isSuper() && p == SubTokTypeToIndex[OT_BR]) continue;
    for (size_t i = 0; i < cs.size(); i++) {
      if (cs[i]->clMode[p] == 0) continue;
      printf("S %d %u %d:%d\n", p, hP->key, cs[i]->cliNode, cs[i]->clMode[p]);
      for (size_t j = 0; j < i; j++)
        if (IsConflict(cs[i]->clMode[p], cs[j]->clMode[p])) hP->conflicts++;
    }
  }
  BRTree* treeP = tokP->isSuper() ? static_cast<SuperToken*>(tokP)->stBR.stBRTreeP : nullptr;
  if (treeP != nullptr) treeP->btTraverse(0, ~0ull, printServerRange, hP, 0);
  (void)tcP;
  return 0;
}

// Returns null when the lookup finds no domain. The reference from the lookup is given back here,
// so the caller holds none and must not release it again.
static TokenClass* fs1Domain()
{
  uint8_t id[8];
  setFsId(id, 1);
  TokenClass* tcP = Domain2TClass(id);
  if (tcP) tcReleaseEntry(tcP);
  return tcP;
}

static void printHoldings()
{
  TokenClass* tcP = fs1Domain();
  Holdings h = {0, 0};
  // The lock covers the whole walk, because the callback follows the client lists and range trees
  // of the tokens.
  tcP->tcLock();
  tcForEachToken(tcP, printTokenHoldings, &h);
  tcP->tcUnlock();
  printf("holdings: server %d state %d ranges %d conflicts %d\n", tcP->tcServerNode, tcP->tcRecoveryState,
         tcP->tcStats.ServerRanges, h.conflicts);
}

// Returns false for an unknown command and also for a known one with too few words; runCommand
// passes that on. "mounts" is accepted with no words and sets an empty list.
static bool recoveryCommand(const char* cmd, const std::vector<std::string>& words)
{
  // A missing word reads as 0, and base 0 also accepts hexadecimal and octal numbers.
  auto num = [&](size_t i) { return i < words.size() ? strtoll(words[i].c_str(), nullptr, 0) : 0ll; };
  std::vector<int> nodes;
  std::vector<int32_t> dests;
  for (size_t i = 0; i < words.size(); i++) nodes.push_back((int)num(i)), dests.push_back((int32_t)num(i));
  TokenClass* tcP = fs1Domain();
  if (!strcmp(cmd, "take") && words.size() >= 5) {
    take((int)num(0), (int)num(1), (unsigned)num(2), (int)num(3), (int)num(4), (uint64_t)num(5), (uint64_t)num(6));
  } else if (!strcmp(cmd, "held")) {
    printHeld();
  } else if (!strcmp(cmd, "holdings")) {
    printHoldings();
  } else if (!strcmp(cmd, "phase") && !nodes.empty()) {
    // The counter runs on across commands, so the difference gives the batches sent during this
    // phase.
    long before = tmTransferBatchesSent;
    // The first word is the phase and the rest are nodes: "phase 2 3 4" passes phase 2 with the
    // two nodes 3 and 4.
    Errno rc = tcP->FailureCleanup(nodes[0], nodes.data() + 1, (int)nodes.size() - 1);
    printf("phase %d rc %d batches %ld\n", nodes[0], rc, tmTransferBatchesSent - before);
  } else if (!strcmp(cmd, "fail") && !nodes.empty()) {
    vrcNodeFailed(nodes[0]);
  } else if (!strcmp(cmd, "mounts")) {
    tmSgSetMountDests(&fs1, dests.data(), (int)dests.size());
  } else if (!strcmp(cmd, "shares") && !words.empty()) {
    printf("shares rc %d\n", sendChangeCacheSize(tcP, (int)num(0), 0));
    for (int n : {0, 1, 2, 3}) printf("node %d share %u\n", n, tcP->tcNodeStats[n].cliMaxFilesToCache);
  } else if (!strcmp(cmd, "creclaim") && !words.empty()) {
    // The console's client reclaim: the monitor thread gives ranges back.
    ReclaimIfNeeded((int)num(0), true);
    // The reclaim runs in another thread, so this polls until it is no longer in progress, at most
    // 200 times, and then prints the counters either way.
    for (int i = 0; i < 200 && ReclaimInProgress; i++) tmDelayFor(0.05, "client reclaim");
    printf("client reclaim: ranges %d reclaims %llu\n", tcP->tcStats.ClientRanges,
           (unsigned long long)tcP->tcStats.ClientReclaims);
  } else if (!strcmp(cmd, "share")) {
    printf("share %d\n", tcP->tcPctMaxFilesToCache);
  } else {
    return false;
  }
  return true;
}

// strtok cuts up the caller's line in place, so rest is not usable afterwards; words keeps copies.
static bool runCommand(const char* cmd, char* rest)
{
  std::vector<std::string> words;
  for (char* w = strtok(rest, " "); w; w = strtok(nullptr, " ")) words.push_back(w);
  // Negative numbers survive the unsigned parse: "-1" wraps to the largest 64-bit value, and the
  // cast to int makes it -1 again.
  auto num = [&](size_t i) { return i < words.size() ? strtoull(words[i].c_str(), nullptr, 0) : 0ull; };
  if (!strcmp(cmd, "tell") && words.size() >= 8) {
    int type = (int)num(2);
    size_t next = 8;
    TmByteRange r{0, 0}, d{0, 0};
    // The four range numbers are taken only when all are there, and entries then start at word 12.
    // Otherwise both ranges stay 0 to 0 and the words from 8 on are read as entries.
    if ((type == OT_BR || type == OT_Fcntl) && words.size() >= 12) {
      r = {num(8), num(9)};
      d = {num(10), num(11)};
      next = 12;
    }
    std::vector<std::string> ents(words.begin() + (long)next, words.end());
    printReply(sendBody((int)num(0), tmMsgTellServer,
                        buildTell((unsigned)num(1), type, (unsigned)num(3), (int)num(4), (uint32_t)num(5),
                                  (long long)num(6), (int)num(7), r, d, ents)));
  } else if (!strcmp(cmd, "query") && words.size() >= 3) {
    std::vector<std::string> none;
    TmByteRange z{0, 0};
    std::vector<uint8_t> b = buildTell(1, (int)num(1), (unsigned)num(2), 0, 0, 0, myNodeAddr, z, z, none);
    // Brings the body to the range request length for every type, the added bytes being zero.
    b.resize(tmRangeRequestLen, 0);
    printReply(sendBody((int)num(0), tmMsgQueryServer, b));
  } else if (!strcmp(cmd, "holders") && words.size() >= 2) {
    TokenID_t tid = tmTestTid((uint32_t)num(1), 0, (uint8_t)num(0));
    std::memcpy(tid.key, fs1.uidBytes(), 8);
    static HolderSet set;
    // The set is static and still holds the previous answer, so its count has to be cleared.
    set.count = 0;
    uint8_t id[8];
    setFsId(id, 1);
    TokenClass* tcP = Domain2TClass(id);
    Errno rc = tcP ? QueryHolders(tcP, tid, &set) : E_NOENT;
    if (tcP) tcReleaseEntry(tcP);
    printf("holders rc %d:", rc);
    for (int i = 0; i < set.count; i++) printf(" %d/%d", set.entry[i].node, set.entry[i].mode);
    printf("\n");
  } else if (!strcmp(cmd, "delete")) {
    uint8_t id[8];
    setFsId(id, 1);
    TokenClass* tcP = Domain2TClass(id);
    if (tcP) tcReleaseEntry(tcP);
    printf("delete rc %d\n", tcP ? tcP->DeleteDomain() : E_NOENT);
  } else if (!strcmp(cmd, "short") && words.size() >= 2) {
    printReply(sendBody((int)num(0), tmMsgTellServer, std::vector<uint8_t>(num(1), 0)));
  } else if (!strcmp(cmd, "multi") && words.size() >= 2) {
    Sent s = sendBody((int)num(0), tmMsgMultiTellServer, std::vector<uint8_t>(num(1) * tmMultiRequestLen, 0));
    if (s.err == 0 && s.reply.size() >= 4)
      printf("multi result %d\n", (int)tmfmt::ld32(s.reply.data(), false));
    else
      printf("send error %d\n", s.err);
  } else if (!strcmp(cmd, "cachesize") && words.size() >= 2) {
    // cachesize DEST PCT [FS]: the file-cache share of node DEST for file
    // system FS (1); its handler fails for a file system without a domain.
    std::vector<uint8_t> b(16, 0);
    setFsId(b.data(), words.size() >= 3 ? (unsigned)num(2) : 1u);
    // One pair follows the count, at bytes 12 (node) and 14 (percentage), which makes 12 + 4 * 1 =
    // 16 bytes in all.
    tmfmt::st32(&b[8], 1);
    tmfmt::st16(&b[12], (uint16_t)num(0));
    tmfmt::st16(&b[14], (uint16_t)num(1));
    printReply(sendBody((int)num(0), tmMsgChangeCacheSize, b));
  } else if (!strcmp(cmd, "bench") && words.size() >= 4) {
    bench((int)num(0), (int)num(1), (int)num(2), (int)num(3));
  } else if (!strcmp(cmd, "dump") && !words.empty()) {
    if (words[0] == "tokenmgr")
      tmDump(true, "tokenmgr");
    else if (words[0] == "domains")
      tmDomains();
    else
      tmDumpStats(true);
  } else {
    return recoveryCommand(cmd, words);
  }
  return true;
}

static int server = 0;

// The option letter is not looked at, so whatever argument arrives here becomes the server
// address.
static bool option(int, const char* arg)
{
  server = atoi(arg);   // -s
  return true;
}

int main(int argc, char** argv)
{
  NodeDriver d{.usage = "usage: tmnode -n NODEFILE -f FIFO -s SERVER", .options = "n:f:s:",
               .option = option, .command = runCommand};
  if (int rc = ndParseOptions(d, argc, argv))
    return rc;
  vrcSettings.connectTimeout = 3;
  Errno err = ndStartRpc(true);
  if (err == 0) err = TMInit();
  if (err != 0) {
    fprintf(stderr, "start-up failed: %d\n", err);
    return 126;
  }
  tmSetOwnNode(myNodeAddr);
  setFsId(fs1.uidBytes(), 1);
  fs1.nameP = const_cast<char*>("fs1");
  // The id must be set before this, as later lookups find the domain by those eight bytes.
  fs1.stcP = AddNewDomain(&fs1, server);
  tmSetHeldTokenWalk(&heldWalk);
  tmSetOpenFileWalk(&openFileWalk);
  if (fs1.stcP == nullptr) {
    fprintf(stderr, "no domain\n");
    return 126;
  }
  // Receiving starts last, so that a request from another node finds the domain and both walks in
  // place.
  vrcEnableReceive();
  printf("tmnode ready: node %d pid %d\n", myNodeAddr, (int)getpid());
  return ndCommandLoop(d);
}
