// The check that the allocator, the server's and client's range handling
// and the console call when token storage may run short: it only
// schedules, the monitor thread reclaims.  On its own, so that a program
// may put a recorder of the calls in its place.
#include "tm/TmReclaim.h"

void ReclaimIfNeeded(int level, unsigned int client)
{
  TmStorageFigures f;
  tmReadStorageFigures(&f);
  const TmPoolFigures& pool = client ? f.unpinnedPool : f.tokenPool;
  int64_t pct = pool.maxBytes / 100 > 0 ? pool.maxBytes / 100 : 1;
  int p = (int)(pool.inUse / pct);
  statAgrLevel = level;
  if (ReclaimInProgress) return;
  if (level != 0) {
    ScheduleTheReclaim(nullptr, nullptr, 0, level, client);
    return;
  }
  if (p >= 70 && p <= 79) return;
  TokenClass* x;
  TokenClass* y;
  int r = CheckThresholds(&x, &y, client ? 0x38 : 0x5A);
  if (((r & CT_RANGES_VERY_HIGH) && !(r & CT_RANGES_UNCHANGED)) ||
      ((r & CT_TOKENS_VERY_HIGH) && !(r & CT_TOKENS_UNCHANGED)) || ((r & CT_CACHE_MORE) && y != nullptr))
    ScheduleTheReclaim(x, y, r, 0, client);
}
