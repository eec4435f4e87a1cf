// Test helpers of the token server: a domain served by this node, requests
// encoded as a client sends them and handed to the server's entry point,
// and the replies decoded.
#pragma once

#include <cstring>
#include <new>
#include <vector>

#include "stripe/StripeGroup.h"
#include "tm/Copyset.h"
#include "tm/TmMsg.h"
#include "tm/TmTestSupport.h"
#include "tm/TokenClass.h"

// Builds the process-wide class table on the first call only; later fixtures share it, which is
// why each test passes an fsId of its own.
inline void tmTestInitClassTable()
{
  static bool done = false;
  if (done) return;
  done = true;
  tmTestInitPAA();
  InitOptReqTab();
  tmClassTableP = (ClassTableEntry*)tmHeapAlloc(sizeof(ClassTableEntry) * tmMaxClassEntries);
  // The heap call returns raw memory, so each entry's constructor is run in place before any
  // domain is added.
  for (int i = 0; i < tmMaxClassEntries; i++) new (&tmClassTableP[i]) ClassTableEntry();
}

// Which fields mean anything depends on head: cs and csMode after result 3, otherwise range or
// multi according to head.kind. The rest keep their zeros.
struct TmReply {
  int len = 0;
  TmRetHead head{};
  TmByteRange range{};
  TmMultiEntry multi[6]{};
  std::vector<TmCopysetEntry> cs;
  uint8_t csMode = 0;
};

inline TmReply tmTestDecodeReply(const uint8_t* p, int len)
{
  TmReply r;
  r.len = len;
  // A queued request has len -1 and nothing in the buffer to decode, so head.result stays 0 here;
  // tests tell it from a grant by len.
  if (len <= 0) return r;
  tmDecodeRetHead(p, len, false, &r.head);
  if (r.head.result == 3) {
    // Scratch space reused by each call; the assign below copies the entries out, so an earlier
    // reply survives the next decode.
    static TmCopysetEntry e[tmMaxCopysetEntries];
    int n = 0;
    tmDecodeCopyset(p, len, false, &r.head, &r.csMode, &n, e);
    r.cs.assign(e, e + n);
  } else if (r.head.kind == RETURNABLE_RANGE) {
    tmDecodeRetRange(p, len, false, &r.head, &r.range);
  } else if (r.head.kind == RETURNABLE_MULTIACQUIRE) {
    tmDecodeRetMultiAcquire(p, len, false, &r.head, r.multi);
  }
  return r;
}

// Requests that leave key2 and key3 alone name the same token for a given tokType, which is how
// tests make nodes collide.
struct TmTestReq {
  int node = 1;
  int mode = 1;
  uint32_t flags = 0;
  int64_t seq = 1;
  uint8_t tokType = OT_Inode;
  uint32_t key2 = 0x100, key3 = 0x200;
  TmByteRange range{0, 0}, desired{0, 0};
  int64_t prefSeq[6] = {};
  std::vector<TmCopysetRevokeEntry> revokes;   // second tell, whole object
  std::vector<TmCopysetEntry> brRevokes;       // second tell, byte range
};

// A domain whose server is this node (node 0), with its file system.
struct TmServerFixture {
  StripeGroup sg;
  char name[32];
  TokenClass* tc = nullptr;

  // The uid is fsId followed by four fixed bytes. This node is 0, so a nonzero server gives a
  // domain served elsewhere, whose tells return 301. The domain is given sg's address and sg.nameP
  // points into this object, so a fixture must stay where it was built.
  explicit TmServerFixture(uint32_t fsId, int server = 0)
  {
    tmTestInitClassTable();
    tmSetOwnNode(0);
    std::memcpy(sg.uidBytes(), &fsId, 4);
    std::memcpy(sg.uidBytes() + 4, "\x5A\x5A\x5A\x5A", 4);
    std::snprintf(name, sizeof name, "fs%X", fsId);
    sg.nameP = name;
    tc = AddNewDomain(&sg, server);
  }

  std::vector<uint8_t> encode(const TmTestReq& q) const
  {
    TmWireRequest r{};
    std::memcpy(r.domainId, sg.uidBytes(), 8);
    r.tid = tmTestTid(q.key2, q.key3, q.tokType);
    // The key must carry the file system's uid; find() patches it in the same way, or it would
    // look up a different token.
    std::memcpy(r.tid.key, sg.uidBytes(), 8);
    r.mode = (int16_t)q.mode;
    r.node = (int16_t)q.node;
    r.flags = q.flags;
    r.seqNum = q.seq;
    r.range = q.range;
    r.desired = q.desired;
    std::memcpy(r.prefSeq, q.prefSeq, sizeof r.prefSeq);
    bool br = q.tokType == OT_BR || q.tokType == OT_Fcntl;
    int base = br ? tmRangeRequestLen : (q.flags & CTM_A_MULTIACQUIRE) ? tmPrefetchRequestLen : tmRequestLen;
    // Sized generously, then cut to what the encoders report: without revokes len stays at base
    // and the copyset head's room is dropped. Both lists would be written at base, so fill only
    // one of them.
    std::vector<uint8_t> b(base + tmCopysetHeadLen + 56 * (q.revokes.size() + q.brRevokes.size()), 0);
    tmEncodeRequest(r, b.data());
    if (br) tmEncodeRangePart(r, b.data());
    if (q.flags & CTM_A_MULTIACQUIRE) tmEncodePrefetchPart(r, b.data());
    int len = base;
    if (!q.revokes.empty())
      len += tmEncodeCopysetRevoke({3, 0, COPYSET_REVOKE_OBJECT, -1}, 0, (int)q.revokes.size(), q.revokes.data(),
                                   b.data() + base);
    if (!q.brRevokes.empty())
      len += tmEncodeCopyset({3, 0, COPYSET_OBJECT, -1}, 0, (int)q.brRevokes.size(), q.brRevokes.data(),
                             b.data() + base);
    b.resize(len);
    return b;
  }

  // Runs a tell as the service handler does; a queued request gives len -1.
  TmReply run(const std::vector<uint8_t>& body, int sender)
  {
    TmWireRequest r;
    tmDecodeRequest(body.data(), (int)body.size(), false, &r);
    if (r.tid.tokType == OT_BR || r.tid.tokType == OT_Fcntl) tmDecodeRangePart(body.data(), (int)body.size(), false, &r);
    // The sender overrides the node encoded in the body.
    r.node = (int16_t)sender;
    VrcMsgHeader hdr;
    hdr.sourceNode = (uint32_t)sender;
    NodeChar nc = myNodeChar;
    uint8_t buf[tmReplyBufLen];
    uint8_t* replyP = buf;
    int len = HandleTellRequestInterface(&hdr, &nc, &r, body.data(), (int)body.size(), &replyP);
    TmReply out = tmTestDecodeReply(replyP, len);
    // The handler may point replyP at a heap buffer instead of buf; it is freed only after
    // decoding.
    if (replyP != buf) tmHeapFree(replyP);
    return out;
  }
  TmReply tell(const TmTestReq& q) { return run(encode(q), q.node); }

  // Re-runs the requests that became ready, as the service does after
  // every tell; their replies in queue order.
  std::vector<TmReply> runReady()
  {
    std::vector<TmReply> out;
    for (;;) {
      GlobalClassTableMutex.acquire();
      tmMsgQElement_t* eP = tmDequeue(GlobalWaitQueue());
      GlobalClassTableMutex.release();
      if (eP == nullptr) return out;
      // Copied out because the element is freed before the request runs again.
      std::vector<uint8_t> body(eP->bodyP, eP->bodyP + eP->reqP->bodyLen);
      int sender = (int)eP->hdr.sourceNode;
      tmFreeElement(eP);
      out.push_back(run(body, sender));
    }
  }

  Token* find(const TmTestReq& q)
  {
    TokenID_t t = tmTestTid(q.key2, q.key3, q.tokType);
    std::memcpy(t.key, sg.uidBytes(), 8);
    tc->tcLock();
    Token* tok = tc->tcFindToken(&t);
    // The lookup's hold is dropped at once, so the returned pointer is good only while the server
    // itself keeps the token.
    if (tok) tok->tRelease(tc);
    tc->tcUnlock();
    return tok;
  }
  // Only q's keys and type matter here; its own node and mode are ignored.
  int modeOf(const TmTestReq& q, int node)
  {
    Token* tok = find(q);
    ClientNode* c = tok ? tok->tClients.clLocate(node) : nullptr;
    return c ? c->clMode[subTokIndex(q.tokType)] : -1;   // -1: no record
  }
};
