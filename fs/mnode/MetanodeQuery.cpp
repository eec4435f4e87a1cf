// Asking the token server which node holds a file's metanode token (the
// holder in ww or xw).  Alone in its file so that a program may put its
// own answer in place.
#include <cstring>
#include <new>

#include "fs/cache/KernelRequests.h"
#include "lockmgr/LockModes.h"
#include "stripe/StripeGroup.h"
#include "tm/TmMsg.h"
#include "tm/TokenID.h"

Errno MNodeMgr::queryMNodeAddr(StripeGroup* sgP, int inodeNum, int32_t* addrP, int snapId)
{
  *addrP = -1;
  if (sgP == nullptr || sgP->stcP == nullptr)
    return E_OK;   // one node: no other holder
  auto* set = new (std::nothrow) HolderSet{};   // QueryHolders appends to it
  if (set == nullptr)
    return E_NOMEM;
  TokenID_t tid{};
  std::memcpy(&tid.key[0], sgP->uidBytes(), 2 * sizeof(uint32_t));
  tid.key[2] = (uint32_t)inodeNum;
  tid.key[3] = (uint32_t)snapId;
  tid.tidSetTypes(otMnode);
  Errno e = QueryHolders(sgP->stcP, tid, set);
  for (int i = 0; e == E_OK && i < set->count && i < tmMaxCopysetEntries; i++) {
    if (set->entry[i].mode == LkObj::ww || set->entry[i].mode == LkObj::xw) {
      *addrP = set->entry[i].node;
      break;
    }
  }
  delete set;
  return e;
}
