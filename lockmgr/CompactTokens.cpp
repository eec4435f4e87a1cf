// Compacting a file's token states into its compact form and expanding them
// again: the lock objects, the range tokens and the metanode token, the
// compact form itself, and the expansion of a compacted file into a full one.
#include <cstring>

#include "karvd/ConfigSettings.h"
#include "lockmgr/BrObj.h"
#include "lockmgr/MNodeToken.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/SGLockCalls.h"
#include "tasking/DebugOutput.h"

namespace {

int64_t maxAcqSeqNoOf(const CacheObj* cP)
{
  return tableOfClass(cP->getObjClass())->maxAcqSeqNo;
}

// The lock object of a type, or none when the file's class has no such type.
LkObj* lkOf(CacheObj* cP, unsigned short otype)
{
  return ObjTypeClassTab[otype] == cP->getObjClass() ? cP->lkObjP(otype) : nullptr;
}
BrObj* brOf(CacheObj* cP, unsigned short otype)
{
  return ObjTypeClassTab[otype] == cP->getObjClass() ? brObjP(cP, otype) : nullptr;
}

// The lock objects with their places in the compact form.
struct LkSlot { unsigned short otype; LkTokenState CompactOpenFile::*state; };
constexpr LkSlot lkSlots[] = {
    {otDMAPI, &CompactOpenFile::dmapi}, {otInode, &CompactOpenFile::inode},
    {otMnode, &CompactOpenFile::mnode}, {otSMBOpen, &CompactOpenFile::smbOpen},
    {otSMBOpLk, &CompactOpenFile::smbOpLk},
};
struct BrSlot { unsigned short otype; BrTokenState CompactOpenFile::*state; uint8_t noTree; };
constexpr BrSlot brSlots[] = {
    {otBR, &CompactOpenFile::br, cofBRNoTree}, {otFcntl, &CompactOpenFile::fcntl, cofFcntlNoTree},
};

void expandLk(CacheObj* cP, CompactOpenFile* c, const LkSlot& s)
{
  if (LkObj* loP = lkOf(cP, s.otype)) {
    if (s.otype == otMnode)
      ((MNodeToken*)loP)->expandToken(cP, &(c->*s.state), c->mnodeAddr);
    else
      loP->expandToken(cP, &(c->*s.state));
  }
}

}  // namespace

void LkObj::compactToken(CacheObj* cP, LkTokenState* stateP)
{
  stateP->effMode = eff_token_mode;
  stateP->token = (uint16_t)ctCompact(cP);
  if (multiNode)
    eff_token_mode = nl;
}

void LkObj::expandToken(CacheObj* cP, const LkTokenState* stateP)
{
  ctSetSeqNum(maxAcqSeqNoOf(cP));
  ctExpand(cP, stateP->token);
  eff_token_mode = (uint8_t)(stateP->effMode & 0xFF);
}

void MNodeToken::expandToken(CacheObj* cP, const LkTokenState* stateP, int32_t addr)
{
  LkObj::expandToken(cP, stateP);
  if (addr == mnodeMyNodeAddr() || addr == mnodeAddrBecoming || addr == mnodeAddrUnknown)
    mnodeFailCount = -1;
  else
    mnodeFailCount = sgNodeFailurePlusSGPanicCount(cP->sgP, addr);
  mnode_addr = addr;
  // With no token server the compact token holds no mode: the restored
  // effective mode stands, as the compaction left it.
  if (multiNode)
    eff_token_mode = (uint8_t)(stateP->token >> 8);
}

int32_t MNodeToken::compactToken(CacheObj* cP, LkTokenState* stateP)
{
  if (multiNode && TokenPermits[eff_token_mode][ww]) {
    eff_token_mode = nl;
    mnode_addr = mnodeAddrUnknown;
  }
  LkObj::compactToken(cP, stateP);
  return mnode_addr;
}

uint32_t BrObj::compactToken(CacheObj* cP, BrTokenState* stateP, int pendingBit)
{
  uint32_t word = crtCompact(cP, (uint8_t)pendingBit);
  *stateP = (BrTokenState)word;
  return word;
}

Errno BrObj::expandToken(CacheObj* cP, const BrTokenState* stateP)
{
  ctSetSeqNum(maxAcqSeqNoOf(cP));
  return crtExpand(cP, *stateP);
}

void BrObj::dump(const char* prefix, unsigned int full) const
{
  dprintf("%s  %s: addr 0x%08lX\n", prefix, ObjTypeNameTab[ctTokenType], (unsigned long)this);
  if (full)
    crtPrint();
}

void CompactOpenFile::setHdrComplete(int state)
{
  uint8_t& b = compactBytes()[compactStateByte];
  b = (uint8_t)((b & ((1u << compactStateShift) - 1)) | (state << compactStateShift));
}

void CompactOpenFile::initCompact()
{
  memset(hdr, 0, sizeof hdr);
  mnodeAddr = mnodeAddrUnknown;
  dmapi = inode = mnode = smbOpen = smbOpLk = LkTokenState{0, 0};
  br = fcntl = 0;
}

void compactFileTokens(CacheObj* cP, CompactOpenFile* c)
{
  c->cacheObjFlags |= cP->cacheObjFlags & cofVfsReference;
  for (const LkSlot& s : lkSlots)
    if (LkObj* loP = lkOf(cP, s.otype)) {
      if (s.otype == otMnode)
        c->mnodeAddr = ((MNodeToken*)loP)->compactToken(cP, &(c->*s.state));
      else
        loP->compactToken(cP, &(c->*s.state));
    }
  for (const BrSlot& s : brSlots)
    if (BrObj* bP = brOf(cP, s.otype))
      bP->compactToken(cP, &(c->*s.state), s.noTree);
}

Errno expandCompactFile(CompactOpenFile* c, CacheObj* cP, uint8_t* inodeHeaderP)
{
  compactHeaderExpand(c->compactBytes(), inodeHeaderP);
  if (c->getHdrComplete() == civCompleteX) {
    // The extended part now belongs to the full header alone.
    memset(c->compactBytes() + compactExtendedStart, 0, compactExtendedLen);
    c->setHdrComplete(civComplete);
  }
  cP->cacheObjFlags |= c->cacheObjFlags & cofVfsReference;
  for (int i = 0; i < 3; i++)   // DMAPI, Inode, Mnode before the range tokens
    expandLk(cP, c, lkSlots[i]);
  for (const BrSlot& s : brSlots)
    if (BrObj* bP = brOf(cP, s.otype))
      if (Errno e = bP->expandToken(cP, &(c->*s.state)))
        return e;
  for (int i = 3; i < 5; i++)
    expandLk(cP, c, lkSlots[i]);
  return E_OK;
}
