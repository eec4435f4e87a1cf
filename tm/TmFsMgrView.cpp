// The file systems this node manages and their mounting nodes, as stated
// by the driver of the token manager (see TmFsMgrView.h).
#include "tm/TmFsMgrView.h"

#include <cstring>

#include "tm/TmServices.h"

namespace {
constexpr int maxManaged = 32;     // a node's table of file systems
constexpr int maxMountDests = 1024;
struct Managed {
  StripeGroup* sgP;
  int n;
  int32_t dests[maxMountDests];
};
Managed managed[maxManaged];
ThMutex viewMutex(mtxUnknown);

Managed* findLocked(StripeGroup* sgP)
{
  for (auto& m : managed)
    if (m.sgP == sgP && sgP != nullptr) return &m;
  return nullptr;
}
}  // namespace

void tmSgSetMountDests(StripeGroup* sgP, const int32_t* dests, int n)
{
  viewMutex.acquire();
  Managed* mP = findLocked(sgP);
  if (n < 0) {
    if (mP != nullptr) mP->sgP = nullptr;
  } else {
    for (auto& m : managed)
      if (mP == nullptr && m.sgP == nullptr) mP = &m;
    if (mP != nullptr) {
      mP->sgP = sgP;
      mP->n = n < maxMountDests ? n : maxMountDests;
      if (mP->n > 0)
        std::memcpy(mP->dests, dests, sizeof(int32_t) * (size_t)mP->n);
    }
  }
  viewMutex.release();
}

bool tmSgIsManagerHere(StripeGroup* sgP)
{
  viewMutex.acquire();
  bool r = findLocked(sgP) != nullptr;
  viewMutex.release();
  return r;
}

int tmSgGetAllMountDests(StripeGroup* sgP, int32_t* dests, int max)
{
  viewMutex.acquire();
  Managed* mP = findLocked(sgP);
  int n = 0;
  if (mP != nullptr) {
    n = mP->n < max ? mP->n : max;
    std::memcpy(dests, mP->dests, sizeof(int32_t) * (size_t)n);
  }
  viewMutex.release();
  return n;
}
