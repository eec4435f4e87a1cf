// Interim bodies of the token client's entry points (ClientToken.h), weak so
// that the token manager's replace them.  With no token manager there is no
// server to ask: an acquire of a real mode fails with E_NOSYS and grants
// nothing; giving a token up (mode nl) succeeds, as nothing is held.
#include "tm/ClientToken.h"

__attribute__((weak)) Errno ctAcquire(LkObj*, CacheObj*, int mode, int* gotP, int, RevokeRequest*, int)
{
  if (gotP)
    *gotP = 0;
  return mode == 0 ? E_OK : E_NOSYS;
}

__attribute__((weak)) Errno ctReleaseTokens(LkObj*, CacheObj*, int, int)
{
  return E_OK;
}
