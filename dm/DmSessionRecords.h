// The records behind the sessions of this node: a session's event queue
// and its elements, the session record with its queue mutex and condition,
// and the list of this node's sessions under the "DM Session" mutex.
// Only the daemon reads them.
#pragma once

#include "dm/Dm.h"
#include "dm/DmRights.h"
#include "dm/dmEvent.h"
#include "tasking/ThMutex.h"

// EV_HANDED: an asynchronous event written into a caller's buffer (whose
// record carries no token), kept until the module says that the buffer
// reached the caller (then it goes) or not (then it is inactive again).  EV_ANY asks a look-up for any status.
enum dmEventStatus : int32_t {
  EV_INACTIVE = 0, EV_VALID = 1, EV_INVALID = 2, EV_ISRESPONDED = 3, EV_ANY = 4, EV_HANDED = 5
};

struct dmEventQueueElement {
  dmEventElement* elem;
  int32_t status;
  int32_t source;       // the node that posted the event: the answer goes there
  uint32_t repost;
  dmEventQueueElement* next;
  dmEventQueueElement* prev;
  AccessRights rights;  // of a synchronous event fetched and not yet answered
  const char* handedTo = nullptr;   // EV_HANDED: the fetch's buffer
};

struct dmEventQueue {
  dmEventQueueElement* head = nullptr;
  dmEventQueueElement* tail = nullptr;
  int32_t nElems = 0, nInactive = 0, nOutstanding = 0, nSync = 0, nRepost = 0;
  int32_t totResponded = 0, totReceived = 0, totAdded = 0, totSyncAdded = 0, totRepost = 0,
          totMovedIn = 0, totMovedOut = 0, totUser = 0;

  Errno AddElementToQ(const dmEventElement* wire, const char* vardata, int32_t source,
                      int status, unsigned repost);
  void RemoveThisElementFromQ(dmEventQueueElement* q);
  // Links an element taken from another session's queue.
  void MoveElementToQ(dmEventQueueElement* q);
  // The asynchronous events handed to the fetch into buf: done once the
  // caller has them (reached), else inactive again.
  void SettleHanded(const char* buf, bool reached);
  // First element with the token in that status (any status for 4 or more).
  dmEventQueueElement* GetEventQueueElement(dm_scalar128 token, int status) const;
  unsigned GetGetEventsLen(unsigned maxmsgs, unsigned buflen, unsigned* rlen) const;
  void FillGetEventsBuf(unsigned count, char* buf);
  void clear();

 private:
  void linkAndCount(dmEventQueueElement* q);
};

struct dmSessInfoLocal {
  int32_t status;
  dm_sessid_t sid;
  char info[DM_SESSINFO_LEN];
  int32_t node;
  uint32_t regForMount;
  int32_t cleanupTicks;
  dmSessInfoLocal* next;
  dmSessInfoLocal* prev;
  dmEventQueue q;
  StaticThMutex qMutex;    // "DMAPI Event Queue mutex"
  StaticThCond qCond;      // "wait while DMAPI Event queue is empty"
  int32_t waiters;         // get-events callers in the wait
};

// Under the "DM Session" mutex.
StaticThMutex& dmSessionMutex();
StaticThCond& dmSessionCond();
dmSessInfoLocal* dmFindLocal(dm_sessid_t id, int status);   // dmsAny for any status
void dmForEachLocalSession(void (*fn)(dmSessInfoLocal*, void*), void* arg);
