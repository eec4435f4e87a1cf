// The allocation manager's message parts (see AllocMgrMsg.h): explicit
// encoding in this node's byte order and conversion of a peer's parts.
#include "fs/alloc/AllocMgrMsg.h"

#include <cstring>
#include <initializer_list>
#include <utility>

using llmsg::ld32;
using llmsg::st32;
using llmsg::st64;
using namespace almmsg;

namespace {

// A Boolean of a peer in another byte order is made 0 or 1, not swapped.
void cnvBool(const LLMsgView& v, int off)
{
  // Testing for non-zero works in either byte order: a 1 from a peer of the other order reads here
  // as 0x01000000 and becomes 1.
  st32(v.p, off, ld32(v.p, off) != 0 ? 1 : 0);
}

// Seconds and nanoseconds are swapped as two separate words; a single 64-bit swap would also
// exchange their places.
void cnvTime(const LLMsgView& v, int off)
{
  v.swap32(off);
  v.swap32(off + 4);
}

// The eight words of a segment record; word 8 is wantedByOther or offeredTo.
void cnvSegmentInfo(const LLMsgView& v)
{
  if (!v.swapped())
    return;
  // Shared by the request's 36-byte part and the reply's 56-byte record, so only the words up to
  // sgWanted are converted. What follows them in a reply stays as the sender wrote it.
  for (int off : {sgS, sgR, sgDFree, sgMFree, sgOwner, sgState, sgWanted})
    v.swap32(off);
  cnvTime(v, sgSec);
}

// Checks the length before touching a word, so a short part is left unchanged. The swap is done in
// place, so a part must be converted exactly once: a second call would swap it back.
Errno cnvWords(const LLMsgView& v, int need, std::initializer_list<int> words)
{
  if (v.len < uint32_t(need))
    return E_INVAL;
  if (v.swapped())
    for (int off : words)
      v.swap32(off);
  return E_OK;
}

}  // namespace

namespace almmsg {

void putHeader(uint8_t* p, const uint8_t* fsUID, int wantSegment, int forData, int nSubblocks,
               int segIndex, const Counts& c)
{
  std::memset(p, 0, hLen);
  // The file-system id is copied as bytes, not as a number, and therefore needs no conversion at
  // the receiver.
  std::memcpy(p + hFsUID, fsUID, 8);
  // allocMgrSegmentsInfo passes masked flag bits here, which can be any non-zero value; the
  // message carries 0 or 1.
  st32(p, hWantSegment, wantSegment ? 1 : 0);
  st32(p, hForData, forData ? 1 : 0);
  st32(p, hNSubblocks, nSubblocks);
  st32(p, hSegIndex, segIndex);
  st32(p, hNOWN, c.nOWN);
  st32(p, hNSEGI, c.nSEGI);
  st32(p, hNICLI, c.nICLI);
  st32(p, hNFI, c.nFI);
}

void putFI(uint8_t* p, const freeInfoPerDisk& fi)
{
  st32(p, fiFull, fi.full);
  st32(p, fiSub, fi.sub);
}

freeInfoPerDisk getFI(const uint8_t* p) { return freeInfoPerDisk{ld32(p, fiFull), ld32(p, fiSub)}; }

void putOWN(uint8_t* p, int s, int r, int owner)
{
  st32(p, ownS, s);
  st32(p, ownR, r);
  st32(p, ownOwner, owner);
}

void putSEGI(uint8_t* p, int s, int r, const HiResTime& t, int dFree, int mFree, int owner,
             seg_state state, int word8)
{
  st32(p, sgS, s);
  st32(p, sgR, r);
  st32(p, sgSec, int32_t(t.seconds));
  st32(p, sgNsec, int32_t(t.nanoseconds));
  st32(p, sgDFree, dFree);
  st32(p, sgMFree, mFree);
  st32(p, sgOwner, owner);
  st32(p, sgState, state);
  st32(p, sgWanted, word8);
}

HiResTime getTime(const uint8_t* p, int off)
{
  // The cast to unsigned undoes the encoders' int32_t cast, so a seconds value with its top bit
  // set does not come back negative.
  return HiResTime(uint32_t(ld32(p, off)), uint32_t(ld32(p, off + 4)));
}

void putICLI(uint8_t* p, int s, int r, int64_t freeInodes, const HiResTime& t)
{
  st32(p, icS, s);
  st32(p, icR, r);
  st64(p, icFree, freeInodes);
  st32(p, icSec, int32_t(t.seconds));
  st32(p, icNsec, int32_t(t.nanoseconds));
}

void putReply(uint8_t* p, int got, int nOWN, int64_t freeData, int64_t freeMeta,
              int64_t freeInodes, int numDisks)
{
  std::memset(p, 0, rLen);
  st32(p, rGot, got ? 1 : 0);
  st32(p, rNOWN, nOWN);
  st64(p, rFreeData, freeData);
  st64(p, rFreeMeta, freeMeta);
  st64(p, rFreeInodes, freeInodes);
  st32(p, rNumDisks, numDisks);
}

}  // namespace almmsg

// The counts must fit the message and the working copy: at most 2048 FI
// parts, none negative.
Errno rpc_almMsgServerSegments::cnvmsg(Counts* c)
{
  // The header must be complete before any of its words is read or swapped. The counts are read
  // only after the swap.
  if (len < uint32_t(hLen))
    return E_INVAL;
  if (swapped()) {
    cnvBool(*this, hWantSegment);
    cnvBool(*this, hForData);
    for (int off : {hNSubblocks, hSegIndex, hNOWN, hNSEGI, hNICLI, hNFI})
      swap32(off);
  }
  *c = Counts{ld32(p, hNOWN), ld32(p, hNSEGI), ld32(p, hNICLI), ld32(p, hNFI)};
  if (c->nFI < 0 || c->nFI > AllocMgrServer::MAX_DISKS_PER_STRIPE_GROUP)
    return E_INVAL;
  int off = hLen;
  // This is the order in which Report::send lays out the parts, and the offsets depend on it. With
  // 2 FI, 1 OWN and 1 SEGI part they start at 40, 56 and 68, and the message ends at 104.
  const std::pair<int32_t, int> parts[] = {{c->nFI, fiLen}, {c->nOWN, ownLen},
                                           {c->nSEGI, sgLen}, {c->nICLI, icLen}};
  for (auto [n, each] : parts) {
    // The count is checked before it is multiplied, so the sum below is only formed for parts that
    // lie within the message. The parts themselves are not converted here; each has its own
    // converter.
    if (!fits(off, n, each))
      return E_INVAL;
    off += n * each;
  }
  return E_OK;
}

Errno rpc_almMsgServerSegmentsFI::cnvmsg() { return cnvWords(*this, fiLen, {fiFull, fiSub}); }
Errno rpc_almReplyServerSegmentsFI::cnvmsg() { return cnvWords(*this, fiLen, {fiFull, fiSub}); }
Errno rpc_almMsgServerSegmentsOWN::cnvmsg() { return cnvWords(*this, ownLen, {ownS, ownR, ownOwner}); }
Errno rpc_almReplyServerSegmentsOWN::cnvmsg()
{
  return cnvWords(*this, ownLen, {ownS, ownR, ownOwner});
}

Errno rpc_almMsgServerSegmentsSEGI::cnvmsg()
{
  if (len < uint32_t(sgLen))
    return E_INVAL;
  cnvSegmentInfo(*this);
  return E_OK;
}

Errno rpc_almReplyServerSegmentsSEGI::cnvmsg()
{
  // A reply's record must have its full 56 bytes, although only the words it shares with the
  // request's 36-byte part are converted.
  if (len < uint32_t(ssiLen))
    return E_INVAL;
  cnvSegmentInfo(*this);
  return E_OK;
}

Errno rpc_almMsgServerSegmentsICLI::cnvmsg()
{
  if (len < uint32_t(icLen))
    return E_INVAL;
  if (swapped()) {
    swap32(icS);
    swap32(icR);
    swap64(icFree);
    cnvTime(*this, icSec);
  }
  return E_OK;
}

// The reply: its header, then nOWN OWN parts, one segment record and
// num_disks FI parts, all of which must be there.
Errno rpc_almReplyServerSegments::cnvmsg()
{
  if (len < uint32_t(rLen))
    return E_INVAL;
  if (swapped()) {
    cnvBool(*this, rGot);
    swap32(rNOWN);
    for (int off : {rFreeData, rFreeMeta, rFreeInodes})
      swap64(off);
    swap32(rNumDisks);
  }
  int32_t nOWN = ld32(p, rNOWN), numDisks = ld32(p, rNumDisks);
  if (numDisks < 0 || numDisks > AllocMgrServer::MAX_DISKS_PER_STRIPE_GROUP ||
      !fits(rLen, nOWN, ownLen))
    return E_INVAL;
  // The OWN count has passed fits() by now, so the product is bounded by the message. With 2
  // owners and 2 disks the FI parts start at 40 + 24 + 56 = 120 and end at 136.
  int off = rLen + nOWN * ownLen + ssiLen;
  return uint32_t(off) <= len && fits(off, numDisks, fiLen) ? E_OK : E_INVAL;
}

Errno rpc_almMsgOwnerDealloc::cnvmsg()
{
  if (len < uint32_t(odLen))
    return E_INVAL;
  // The element count has to be in this node's order before the check below uses it. The bytes
  // before odHop are not converted.
  if (swapped())
    for (int off : {odHop, odS, odR, odN})
      swap32(off);
  if (!fits(odLen, ld32(p, odN), deLen))
    return E_INVAL;
  // The elements are walked only once their count is known to fit. Element 1 starts at 24 + 12 =
  // 36.
  if (swapped())
    for (int i = 0; i < ld32(p, odN); i++)
      for (int off : {deDisk, deN, dePos})
        swap32(odLen + i * deLen + off);
  return E_OK;
}
