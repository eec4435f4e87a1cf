// The severity of repair results, by which every caller of a repair decides
// whether to go on, and the printable form of a block address for traces.
#include <cstdio>

#include "diskaddr/DiskAddr.h"
#include "fs/meta/Repair.h"

// Places repair results on one scale from 0 to 7, which the severe test cuts above 5 and the fatal
// test above 6, and prints block addresses as text.
int ErrorSeverity(int, Errno e)
{
  switch (e) {
    case E_OK: return 0;
    case E_FEW_FAILURE_GROUPS: return 1;
    case E_NO_REPLICA_SPACE: return 2;
    case E_NOT_BALANCED_SPACE: return 3;
    case E_NOT_BALANCED: return 4;
    case E_DATA_LOST: return 5;
    case E_DATA_UNAVAILABLE: return 6;
    // Codes without a rank of their own, such as E_IO, count as the worst.
    default: return 7;
  }
}

bool IsFatalRepairError(int whatToFix, Errno e, Errno* worstP)
{
  int s = ErrorSeverity(whatToFix, e);
  // Only a strictly higher rank replaces *worstP, so the first of several equally bad results is
  // kept.
  if (worstP != nullptr && s > ErrorSeverity(whatToFix, *worstP))
    *worstP = e;
  return s > 6;
}

bool IsSevereRepairError(int whatToFix, Errno e) { return ErrorSeverity(whatToFix, e) > 5; }

void FormatFSDiskAddr(const fsDiskAddr& da, char* buf)
{
  if (da.isBroken()) {
    std::snprintf(buf, FSDA_TEXT_SIZE, "Broken");
    return;
  }
  if (da.isNULL()) {
    std::snprintf(buf, FSDA_TEXT_SIZE, "NULL");
    return;
  }
  int n = 0;
  for (int i = 0; i < da.nValidDiskAddrs; i++) {
    DiskAddr48 r = da.diskAddr[i];
    // An invalid replica prints disk -1 and no flags.
    bool invalid = r == *DiskAddr48::invalidDiskAddrP;
    const char* p = !invalid && (r.getFlags() & DA_FLAG_P) ? "P " : "";
    const char* s = !invalid && (r.getFlags() & DA_FLAG_S) ? "S " : "";
    // n is the offset where the next piece starts, overwriting the previous terminator.
    n += std::snprintf(buf + n, FSDA_TEXT_SIZE - n, "%s%s%d:%ld ", p, s,
                       invalid ? -1 : r.getDiskNum(), (long)r.getSector());
  }
  std::snprintf(buf + n, FSDA_TEXT_SIZE - n, "len %d", da.getNSubblocks());
}
