// The byte-range locks' wake-up of a file's lockers when its range token
// starts a new acquire attempt.  Interim until the open file binds its
// byte-range lock state to the range token: there are no waiters to wake.
#include "tm/ClientRangeToken.h"

void crtWakeRangeWaiters(CacheObj*, ClientRangeToken*) {}
