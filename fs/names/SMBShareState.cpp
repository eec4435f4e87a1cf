// The counting of share reservations on a file's SMB open lock object and in
// its open instances (see SMBShare.h), the conflict rules and the dump of
// the share state; built into the daemon and the module.
#include "fs/names/SMBShare.h"

#include <cstdio>

#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "logger/Assert.h"

namespace {

// Share reservations are counted twice, once per file in the lock object and once per open in its
// smbShareCounts, so that a close can give back exactly what that open still holds.
// LockStateAcquire and LockStateRelease change the file's counts and keep SMBlockmode as their
// summary, while countInInstance changes the open's; a caller that tracks an open pairs the two.
// SMBCloseM then subtracts the open's counts from the file's. After a conflict, conflictResult and
// nfsOpenInTheWay walk the file's opens to choose the error or find an NFS open to close. The
// order of this table is also the slot order of the counters, access bits in 0 to 2 and deny bits
// in 3 to 5.
constexpr int kBits[6] = {SMB_ACC_R, SMB_ACC_M, SMB_ACC_A, SMB_DENY_R, SMB_DENY_M, SMB_DENY_A};

// A count never goes below 0: a release of a bit nobody holds changes nothing.
void lower(int32_t* c, int by)
{
  *c = *c > by ? *c - by : 0;
}

}  // namespace

bool smbModePermits(int a, int b)
{
  // The exclusive token of a node that needs no token server (a single
  // node) covers every share mode.
  if (a == LkObj::xw && smbIsShareMode(b))
    return true;
  // 0x62 permits 0x60 because the union is still 0x62, but not 0x50, which would make it 0x72.
  // Share modes must not reach the table below, which is indexed by token modes.
  if (smbIsShareMode(a) || smbIsShareMode(b))
    return (a | b) == a;
  return TokenPermits[a][b] != 0;
}

bool smbModesCompatible(int a, int b)
{
  return lmModesCompatible(a, b);
}

int smbBitIndex(int bit)
{
  for (int i = 0; i < 6; i++)
    if (kBits[i] == bit)
      return i;
  return -1;
}

const char* smbShareModeName(int m)
{
  // Each of the 64 bit patterns has its own buffer, so one message can print two different modes;
  // the text is 13 characters and its terminator.
  static char names[64][16];
  char* n = names[m & SMB_SHARE_BITS];
  std::snprintf(n, sizeof names[0], "(A:%c%c%c D:%c%c%c)", (m & SMB_ACC_R) ? 'R' : ' ',
                (m & SMB_ACC_M) ? 'M' : ' ', (m & SMB_ACC_A) ? 'A' : ' ',
                (m & SMB_DENY_R) ? 'R' : ' ', (m & SMB_DENY_M) ? 'M' : ' ',
                (m & SMB_DENY_A) ? 'A' : ' ');
  return n;
}

int32_t* LkObjSMB::countOf(int bit)
{
  int32_t* counts[6] = {&readCount, &writeMCount, &writeACount,
                        &denyRCount, &denyWMCount, &denyWACount};
  int i = smbBitIndex(bit);
  return i < 0 ? nullptr : counts[i];
}

void LkObjSMB::LockStateAcquire(int lm)
{
  for (int bit : kBits)
    if (lm & bit)
      ++*countOf(bit);
  // The mask keeps flags above the share bits, such as SMB_COUNTED_DENY, out of the mode.
  SMBlockmode |= (lm & (SMB_SHARE | SMB_SHARE_BITS)) | SMB_SHARE;
}

void LkObjSMB::LockStateRelease(int lm)
{
  for (int bit : kBits) {
    if (!(lm & bit))
      continue;
    int32_t* c = countOf(bit);
    lower(c, 1);
    // A bit stays in the mode until its last holder goes: with two readers, the first release of
    // 0x60 leaves 0x20 set.
    if (*c == 0)
      SMBlockmode &= ~bit;
  }
  if ((SMBlockmode & SMB_SHARE_BITS) == 0)
    SMBlockmode = nl;
}

void LkObjSMB::countInInstance(OpenInstance* oiP, int lm, bool counted, int delta)
{
  int32_t* c = oiP->smbShareCounts;
  for (int i = 0; i < 6; i++) {
    if (!(lm & kBits[i]))
      continue;
    if (delta > 0)
      c[i] += delta;
    else
      lower(&c[i], -delta);
    // The total rises once per deny bit, so a counted 0x46 adds 2.
    if (counted && i >= 3) {
      c[SMB_COUNTED_TOTAL] += delta;
      if (c[SMB_COUNTED_TOTAL] < 0)
        c[SMB_COUNTED_TOTAL] = 0;
    }
  }
}

void LkObjSMB::SMBCloseM(OpenInstance* oiP)
{
  int32_t* c = oiP->smbShareCounts;
  for (int i = 0; i < 6; i++) {
    int32_t* mine = countOf(kBits[i]);
    // An open can't hold more than the file's total; this fails if a release lowered the file's
    // count but not the open's.
    ASSERT_TEXT(c[i] <= *mine, "oiP->SMBcount <= count");
    lower(mine, c[i]);
    if (*mine == 0)
      SMBlockmode &= ~kBits[i];
  }
  if ((SMBlockmode & SMB_SHARE_BITS) == 0)
    SMBlockmode = nl;
  // Zeroed counts make a repeated close subtract nothing.
  for (int i = 0; i <= SMB_COUNTED_TOTAL; i++)
    c[i] = 0;
  oiP->smbShareHeld = 0;
  oiP->smbShareFlag = 0;
}

char* LkObjSMB::SMBlockStateToString(char* buf) const
{
  const int32_t counts[6] = {readCount, writeMCount, writeACount,
                             denyRCount, denyWMCount, denyWACount};
  const char* letters = "RMARMA";
  int n = std::sprintf(buf, "[");
  if (SMBlockmode == nl)
    n += std::sprintf(buf + n, " (no locks)");
  if (lock_state & lsAcqPend)
    n += std::sprintf(buf + n, " acq");
  for (int i = 0; i < 6; i++) {
    if (i == 3)
      n += std::sprintf(buf + n, " D:");
    if (SMBlockmode & kBits[i])
      n += std::sprintf(buf + n, " %c(%d)", letters[i], counts[i]);
  }
  std::sprintf(buf + n, " ]");
  return buf;
}

Errno LkObjSMB::conflictResult(CacheObj* cP)
{
  for (OpenInstance* i = static_cast<OpenFile*>(cP)->firstoiP; i != nullptr; i = i->nextP) {
    const int32_t* c = i->smbShareCounts;
    // An open that took 0x62 uncounted has c[4] at 1 and a total of 0, and one such open is enough
    // for E_ACCES.
    if (c[SMB_COUNTED_TOTAL] != c[3] + c[4] + c[5])
      return E_ACCES;
  }
  return E_CONDITIONAL_OK;
}

OpenInstance* LkObjSMB::nfsOpenInTheWay(CacheObj* cP, int lm)
{
  for (OpenInstance* i = static_cast<OpenFile*>(cP)->firstoiP; i != nullptr; i = i->nextP) {
    if (!(i->flags & OIF_IS_NFS))
      continue;
    const int32_t* c = i->smbShareCounts;
    // Only the deny bits of lm matter here, so 0x60 finds no open.
    if (((lm & SMB_DENY_R) && c[0] > 0) ||
        ((lm & (SMB_DENY_M | SMB_DENY_A)) && c[1] + c[2] > 0))
      return i;
  }
  return nullptr;
}
