// The access rights of event tokens: the check that a token holds a right
// on a file, made before the attribute, event-list and allocation calls.
#include "dm/Dm.h"
#include "dm/DmSessionRecords.h"

// A token's rights are kept with its event on the session's node; an
// event holds none until its application asks for one.
Errno CheckTokenAccessRight(dm_sessid_t sid, dm_scalar128 token, const dmFileHandle&, dm_right_t)
{
  dmSessionMutex().acquire();
  dmSessInfoLocal* s = dmFindLocal(sid, dmsValid);
  if (s == nullptr) {
    dmSessionMutex().release();
    return E_ACCES;
  }
  s->qMutex.acquire();
  dmSessionMutex().release();
  dmEventQueueElement* q = s->q.GetEventQueueElement(token, 4);
  Errno e = q == nullptr ? E_INVAL : q->status != EV_VALID ? Errno(3) : E_ACCES;
  s->qMutex.release();
  return e;
}
