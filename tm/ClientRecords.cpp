// The token client's records: copysets to revoke, revoke requests held
// until answered, and the wire forms of revoke entries and answers.
#include "tm/ClientRecords.h"

#include <cstring>

#include "classes/basic/EnumNames.h"
#include "tm/TmServices.h"
#include "tm/TokenClass.h"

using namespace tmfmt;

// Keeps the state of a revoke on both sides and turns it into bytes. On the acquiring side a
// server's copyset is imported into a CopysetRevoke and exported again with the collected numbers.
// On the holding side a RevokeReq is linked on its domain's list, answered through the sender data
// copied into it, then unlinked and freed. The list is guarded by the domain lock, and a request
// whose result is E_PANIC stays on it until tmAnswerParkedRevokes sends the answer.
void* CopysetRevoke::operator new(size_t s) noexcept { return tmHeapAlloc(s); }
void CopysetRevoke::operator delete(void* p) { tmHeapFree(p); }

int CopysetRevoke::csrImportCopyset(const uint8_t* p, int len, bool big)
{
  // The copyset is decoded into a temporary array first, so a failed decode leaves csrMode,
  // csrCount and csrEntry as they were.
  TmCopysetEntry* e = (TmCopysetEntry*)tmHeapAlloc(sizeof(TmCopysetEntry) * tmMaxCopysetEntries);
  if (e == nullptr) return E_NOMEM;
  TmRetHead h;
  int n = 0;
  int rc = tmDecodeCopyset(p, len, big, &h, &csrFlag, &n, e);
  if (rc == 0) {
    csrMode = h.mode;
    csrCount = n;
    for (int i = 0; i < n; i++) {
      TmCopysetRevokeEntry& r = csrEntry[i];
      // Clears the other sequence numbers, so that only the server's number in slot 0 is set until
      // the holder answers.
      std::memset(&r, 0, sizeof(r));
      r.node = e[i].node;
      r.mode = e[i].mode;
      r.revokeSeq[0] = e[i].seqNum;
    }
  }
  tmHeapFree(e);
  return rc;
}

// The buffer at p must have room for csrExportLen() bytes, which grows with csrCount.
int CopysetRevoke::csrExport(uint8_t* p) const
{
  return tmEncodeCopysetRevoke({csrRc, (int16_t)csrMode, COPYSET_REVOKE_OBJECT, csrNode}, csrFlag, csrCount,
                               csrEntry, p);
}

// ---- Revoke requests ------------------------------------------------------

void RevokeReq::Insert(TokenClass* t)
{
  t->tcLock();
  prevP = nullptr;
  nextP = (RevokeReq*)t->tcRevokeReqP;
  if (nextP != nullptr) nextP->prevP = this;
  t->tcRevokeReqP = this;
  t->tcUnlock();
}

// A null prevP is taken to mean the list head, so the request must really be linked: calling this
// on an unlinked one would set the domain's list to empty.
RevokeReq* RevokeReq::RemoveNext(TokenClass* t)
{
  RevokeReq* followP = nextP;
  if (prevP != nullptr)
    prevP->nextP = nextP;
  else
    t->tcRevokeReqP = nextP;
  if (nextP != nullptr) nextP->prevP = prevP;
  nextP = prevP = nullptr;
  return followP;
}

void RevokeReq::Remove(TokenClass* t)
{
  t->tcLock();
  RemoveNext(t);
  t->tcUnlock();
}

// The context points into this request and at a local, so the request must stay allocated until
// the send call returns.
void RevokeReq::reply(const uint8_t* p, int len)
{
  NodeIncarnation inc;
  inc.node = srcNode;
  RpcContext ctx = {&hdr, &inc, &nc, 0};
  vrcSendReplyVa(&ctx, len, p, -1);
}

void RevokeReq::dprint() const
{
  tmDprintf("         RevokeReq 0x%lX Mode %s Flags 0x%X rc %d\n", (unsigned long)this, lockmodeToString(mode),
            flags, result);
  tmDprintf("           msg from node %d type %d len %u\n", srcNode, (int)hdr.msg_type, (unsigned)hdr.msg_len);
}

void RevokeReq::dprintList() const
{
  for (const RevokeReq* p = this; p != nullptr; p = p->nextP) p->dprint();
}

// The return value is 0 whether the request was answered and freed or parked, so the caller must
// not touch rrP afterwards.
Errno replyRevokeReq(RevokeReq* rrP, int result)
{
  TokenClass* tcP = rrP->tcP;
  if (result == E_PANIC && tcP->tcRecoveryState != tcDisabled) {
    // Parked until the domain is disabled, which answers it.
    rrP->result = E_PANIC;
    return 0;
  }
  uint8_t word[4];
  st32(word, (uint32_t)result);
  rrP->reply(word, 4);
  rrP->Remove(tcP);
  tmHeapFree(rrP);
  return 0;
}

// ---- Wire forms ---------------------------------------------------------------

void tmEncodeRevokeEntry(const TmRevokeEntry& e, uint8_t* p)
{
  // Bytes 3 to 7 carry no field; clearing the entry first sends them as zeros.
  std::memset(p, 0, tmRevokeEntryLen);
  st16(p, e.node);
  p[2] = e.mode;
  st64(p + 8, (uint64_t)e.seqNum);
}

void tmDecodeRevokeEntry(const uint8_t* p, bool big, TmRevokeEntry* e)
{
  e->node = ld16(p, big);
  e->mode = p[2];
  e->seqNum = (int64_t)ld64(p + 8, big);
}

// The kind in h is ignored and RETURNABLE_SEQ written instead. The option lands at byte 12 + 48 =
// 60, so p needs 61 bytes.
int tmEncodeRetSeq(const TmRetHead& h, const int64_t seq[6], uint8_t option, uint8_t* p)
{
  tmEncodeRetHead({h.result, h.mode, RETURNABLE_SEQ, h.node}, p);
  for (int i = 0; i < 6; i++) st64(p + tmRetHeadLen + 8 * i, (uint64_t)seq[i]);
  p[tmRetHeadLen + 48] = option;
  return tmRetSeqLen;
}

int tmDecodeRetSeq(const uint8_t* p, int len, bool big, TmRetHead* h, int64_t seq[6], uint8_t* optionP)
{
  // The outputs are cleared first because a bare result word or a head of another kind returns
  // success without any numbers.
  for (int i = 0; i < 6; i++) seq[i] = 0;
  *optionP = 0;
  int rc = tmDecodeRetHead(p, len, big, h);
  if (rc != 0 || h->kind != RETURNABLE_SEQ || len < tmRetHeadLen) return rc;
  if (len < tmRetSeqLen) return E_INVAL;
  for (int i = 0; i < 6; i++) seq[i] = (int64_t)ld64(p + tmRetHeadLen + 8 * i, big);
  *optionP = p[tmRetHeadLen + 48];
  return 0;
}

int tmEncodeRetRangeRevoke(const TmRetHead& h, const TmByteRange& r, int64_t seq, uint8_t* p)
{
  tmEncodeRetHead({h.result, h.mode, RETURNABLE_RANGE_REVOKE, h.node}, p);
  st64(p + 12, r.start);
  st64(p + 20, r.end);
  st64(p + 28, (uint64_t)seq);
  return tmRetRangeRevokeLen;
}

int tmDecodeRetRangeRevoke(const uint8_t* p, int len, bool big, TmRetHead* h, TmByteRange* r, int64_t* seqP)
{
  *r = {0, 0};
  *seqP = 0;
  int rc = tmDecodeRetHead(p, len, big, h);
  if (rc != 0 || h->kind != RETURNABLE_RANGE_REVOKE || len < tmRetHeadLen) return rc;
  if (len < tmRetRangeRevokeLen) return E_INVAL;
  *r = {ld64(p + 12, big), ld64(p + 20, big)};
  *seqP = (int64_t)ld64(p + 28, big);
  return 0;
}

void tmAnswerParkedRevokes(TokenClass* tcP)
{
  tcP->tcLock();
  for (RevokeReq* rrP = (RevokeReq*)tcP->tcRevokeReqP; rrP != nullptr;) {
    RevokeReq* doneP = rrP;
    if (doneP->result != E_PANIC) {
      rrP = rrP->nextP;   // still with a revoke worker, which answers it
      continue;
    }
    // The successor is fetched before doneP is freed. RemoveNext is used since the domain lock is
    // already held here, and Remove would take it again.
    rrP = doneP->RemoveNext(tcP);
    uint8_t word[4];
    st32(word, (uint32_t)E_PANIC);
    doneP->reply(word, 4);
    tmHeapFree(doneP);
  }
  tcP->tcUnlock();
}
