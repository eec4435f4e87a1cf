// The allocation manager's lists on every node: the owned list of this
// node's segments, most promising first, and the interesting lists of
// segments whose state is to go out with the next report.
#include <cstdlib>

#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {
constexpr int interestingListGrowth = 50;
}

void AllocMgrServer::MoveToListHeadOWN(client_segment_info* csiP)
{
  lock();
  // A record that is already listed is unlinked first, so it never stands in the list twice.
  if (csiP->inOwnList)
    RemoveFromListOWN(csiP);
  csiP->next = headOWN;
  csiP->prev = nullptr;
  if (headOWN != nullptr)
    headOWN->prev = csiP;
  headOWN = csiP;
  ownListVersion++;
  csiP->inOwnList = 1;
  csiP->tryForData = 1;
  unlock();
  const AllocSegment* segP = csiP->segP;
  lock();
  // If currentSeg, which a manager's reply sets, names this segment, it goes back to its default
  // now that the segment is in the owned list.
  if (currentSeg.r == segP->regNo && currentSeg.s == segP->segNo)
    currentSeg = SegCoord{};
  unlock();
}

// Takes no lock of its own: MoveToListHeadOWN calls it with the lock held. A record that is not
// listed is left alone and ownListVersion does not move.
void AllocMgrServer::RemoveFromListOWN(client_segment_info* csiP)
{
  if (!csiP->inOwnList)
    return;
  if (csiP->prev != nullptr)
    csiP->prev->next = csiP->next;
  else
    headOWN = csiP->next;
  if (csiP->next != nullptr)
    csiP->next->prev = csiP->prev;
  csiP->next = csiP->prev = nullptr;
  ownListVersion++;
  csiP->inOwnList = 0;
}

bool AllocMgrServer::IsInOwnedList(int r, int s)
{
  lock();
  bool found = false;
  for (const client_segment_info* p = headOWN; p != nullptr && !found; p = p->next)
    found = p->segP->regNo == r && p->segP->segNo == s;
  unlock();
  return found;
}

Errno AllocMgrServer::add_to_interesting_list(int s, int r, imodified_segs** listP, int* capacityP,
                                              int* countP, unsigned holdsLock)
{
  if (!holdsLock)
    lock();
  Errno e = E_OK;
  bool listed = false;
  for (int i = 0; i < *countP && !listed; i++)
    listed = (*listP)[i].s == s && (*listP)[i].r == r;
  // The list grows only for a new entry that finds it full, by 50 places at a time: capacity 0
  // becomes 50, then 100. If realloc fails, the old list and its capacity stay valid and the
  // caller gets E_NOMEM.
  if (!listed && *countP == *capacityP) {
    int cap = *capacityP + interestingListGrowth;
    void* p = std::realloc(*listP, sizeof(imodified_segs) * (size_t)cap);
    if (p == nullptr)
      e = E_NOMEM;
    else {
      *listP = static_cast<imodified_segs*>(p);
      *capacityP = cap;
    }
  }
  if (!listed && e == E_OK)
    (*listP)[(*countP)++] = imodified_segs{s, r};
  if (!holdsLock)
    unlock();
  return e;
}

void AllocMgrServer::rm_from_interesting_list(int s, int r, imodified_segs* list, int* countP)
{
  lock();
  for (int i = 0; i < *countP; i++) {
    if (list[i].s == s && list[i].r == r) {
      // The last entry fills the gap, so the order is not kept: removing the first of A, B, C
      // leaves C, B. A pair that is not listed changes nothing.
      list[i] = list[--*countP];
      break;
    }
  }
  unlock();
}

void AllocMgrServer::forgetCurrentSeg()
{
  lock();
  currentSeg = SegCoord{};
  unlock();
}
