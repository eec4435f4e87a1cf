// The small operations of client tokens: the transition wait, compaction to
// and from the compact word, the statistics, the dump line, the flag trace,
// and the way from a cached object to its token domain.
#include "tm/ClientToken.h"

#include <cstdio>

#include "lockmgr/CacheObj.h"
#include "classes/basic/EnumNames.h"
#include "lockmgr/LockModes.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"

// Holds the bookkeeping a client token needs between acquires. A stable token can be squeezed into
// one word, with the mode in the second byte and the flags in the lowest, and later restored from
// it. The two prefetch flags link the statistics: a prefetch sets them, use clears them step by
// step, and giving up the token clears what is left. Threads meeting a token in transition sleep
// on its condition until ctTransitionWake.
TokenClass* get_stcP(const CacheObj* cP)
{
  return cP->sgP ? cP->sgP->stcP : nullptr;
}

// Returns after a single wake-up without looking at the state, so callers must test the state
// again and wait once more if needed.
void ClientToken::ctTransitionWait()
{
  ctCond.wait(33803, "REASON_WAIT_LOCAL_TRANSITION_WAIT");
}

// Wakes all waiters, since they may be waiting for different outcomes.
void ClientToken::ctTransitionWake() { ctCond.broadcast(0); }

uint32_t ClientToken::ctCompact(CacheObj* cP)
{
  // The state has no place in the word, so compacting a token in transition would lose it. The
  // details are printed before the assertion stops the process.
  if (!ctIsStable()) {
    tmDprintf("ctCompact cachedObjP 0x%lX state %s flags 0x%X mode %s\n", (unsigned long)cP,
              stateToString(ctState), ctFlags, lockmodeToString(ctMode));
    ASSERT((ctState == CL_STABLE && (ctFlags & CTF_MULTIACQUIRE) == 0));
  }
  // Mode 8 with flag 0x10 gives 0x810. The token is emptied afterwards, so the word is then the
  // only record of what was held.
  uint32_t word = ((uint32_t)ctMode << 8) | ctFlags;
  ctMode = 0;
  ctFlags = 0;
  return word;
}

// Restores mode and flags only; state and sequence number stay as they are, and bits above the low
// 16 are ignored.
void ClientToken::ctExpand(CacheObj*, uint32_t word)
{
  ctFlags = (uint8_t)(word & 0xFF);
  ctMode = (uint8_t)((word >> 8) & 0xFF);
}

const char* ClientToken::ctToString(uint32_t word, char* buf, int len)
{
  // Examples: 0 gives "-", 0x100 gives "[ro]" and 0x810 gives "[xw 0x10]".
  if (word == 0)
    snprintf(buf, (size_t)len, "-");
  else if ((word & 0xFF) == 0)
    snprintf(buf, (size_t)len, "[%s]", lockmodeToString((int)(word >> 8) & 0xFF));
  else
    snprintf(buf, (size_t)len, "[%s 0x%X]", lockmodeToString((int)(word >> 8) & 0xFF), word & 0xFF);
  return buf;
}

void ClientToken::ctIncPrefetchStats(TokenClass* tcP, int, int option)
{
  if (tcP != nullptr) {
    tcP->tcStats.totalPrefetches++;
    tcP->tcStats.typePrefetches[ctTokenType % tmNObjTypes]++;
    tcP->tcStats.optCached[option % tmNReqOptions]++;
  }
  // Set even without a domain, so a later use or relinquish behaves the same whether or not it was
  // counted.
  ctFlags |= CTF_PREFETCH_MODE | CTF_PREFETCH_HIT;
}

void ClientToken::ctIncUseStats(TokenClass* tcP, int mode)
{
  // Clearing the flag makes a prefetch count as one hit at most, however often the token is used.
  if (ctFlags & CTF_PREFETCH_HIT) {
    if (tcP != nullptr) {
      tcP->tcStats.totalHits++;
      tcP->tcStats.typeHits[ctTokenType % tmNObjTypes]++;
    }
    ctFlags &= (uint8_t)~CTF_PREFETCH_HIT;
  }
  // Use in a weaker mode than the prefetched one leaves this mark, showing that the full mode has
  // not been needed yet.
  if (mode == ctMode) ctFlags &= (uint8_t)~CTF_PREFETCH_MODE;
}

// ctRelinquish reads these flags to count revokes before use, so it must do that before calling
// this.
void ClientToken::ctIncRelinquishStats(TokenClass*, int)
{
  ctFlags &= (uint8_t)~(CTF_PREFETCH_MODE | CTF_PREFETCH_HIT);
}

void ClientToken::ctPrint() const
{
  tmDprintf("        tmClient: Mode %s State %s Type %s flags 0x%X seqNum %lld ThCond 0x%08lX\n",
            lockmodeToString(ctMode), stateToString(ctState), ObjTypeName(ctTokenType), ctFlags,
            (long long)ctSeqNum, (unsigned long)&ctCond);
}

namespace {
struct FlagName {
  uint32_t bit;
  const char* name;
};
const FlagName acquireFlagNames[] = {
  {CTM_A_GIVEUP, "GIVEUP"}, {CTM_A_SECOND_TELL_REQUEST, "SECOND_TELL_REQUEST"},
  {CTM_A_RESET_STATE, "RESET_STATE"}, {CTM_A_RELINQUISH, "RELINQUISH"}, {CTM_A_BUSY, "BUSY"},
  {CTM_A_EXACT, "EXACT"}, {CTM_A_RECOVERY_REQ, "RECOVERY_REQ"},
  {CTM_A_VOLUNTARY_RELINQUISH, "VOLUNTARY_RELINQUISH"}, {CTM_A_MOVE, "MOVE"},
  {CTM_A_NO_RELINQUISH, "NO_RELINQUISH"}, {CTM_A_QUERY, "QUERY"},
  {CTM_A_METANODE_ACQUIRE, "METANODE_ACQUIRE"}, {CTM_A_METANODE_DO_REVOKE, "METANODE_DO_REVOKE"},
  {CTM_A_DONT_MULTICAST, "DONT_MULTICAST"}, {CTM_A_OPLOCK_READER, "OPLOCK_READER"},
  {CTM_A_OPLOCK_WRITER, "OPLOCK_WRITER"}, {CTM_A_MULTIRELEASE, "MULTIRELEASE"},
  {CTM_A_MULTIACQUIRE, "MULTIACQUIRE"}, {CTM_A_RECLOCK_SETLK, "RECLOCK_SETLK"},
  {CTM_A_BEING_DESTROYED, "BEING_DESTROYED"}, {CTM_A_BR_SHARE_EXCL, "BR_SHARE_EXCL"},
  {CTM_A_BR_DELETE_OLD_BR, "BR_DELETE_OLD_BR"}, {CTM_A_TRY_REVOKE, "TRY_REVOKE"},
};
}  // namespace

// Trace records are not kept yet; the text is built as they will be.
void TraceAcquireFlags(uint32_t flags)
{
  char text[128];
  int len = 0;
  text[0] = 0;
  for (const FlagName& f : acquireFlagNames) {
    if ((flags & f.bit) == 0) continue;
    len += snprintf(text + len, sizeof(text) - (size_t)len, "%s ", f.name);
    // Starting over past 69 keeps the write inside the buffer: the longest name with its blank
    // takes 21 characters, so the text reaches 90 of 128 at most. Earlier names are overwritten.
    if (len > 69) len = 0;
  }
}
