// Which nodes hold an object's token, for subsystems that must reach them:
// the token server's holder list, and the classification that the ACL data
// file update uses after a node failure.
#include "lockmgr/TokenDests.h"

#include "karvd/ConfigSettings.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/LockModes.h"
#include "tm/ClientToken.h"
#include "tm/TmServices.h"
#include "tm/TmMsg.h"
#include "tm/TokenClass.h"

namespace {

// The holders of the object's token, from the token server.
Errno queryHolders(TokenClass* tcP, const ObjKey& key, unsigned short type, HolderSet** setPP)
{
  HolderSet* setP = (HolderSet*)tmHeapAlloc(sizeof(HolderSet));
  if (setP == nullptr) return E_NOMEM;
  setP->count = 0;
  TokenID_t tid{};
  for (int i = 0; i < 4; i++) tid.key[i] = key.w[i];
  tid.tokType = (uint8_t)type;
  tid.tidSetTypes((uint8_t)type);
  Errno e = QueryHolders(tcP, tid, setP);
  *setPP = setP;
  return e;
}

}  // namespace

Errno GetTokenDests(TokenClass* tcP, ObjKey key, unsigned short type, uint32_t* dests, int* countP,
                    unsigned includeSelf)
{
  *countP = 0;
  if (!multiNode) return 0;
  HolderSet* setP = nullptr;
  Errno e = queryHolders(tcP, key, type, &setP);
  if (setP == nullptr) return e;
  for (int i = 0; i < setP->count; i++)
    if (includeSelf || setP->entry[i].node != tmOwnNode()) dests[(*countP)++] = (uint32_t)setP->entry[i].node;
  tmHeapFree(setP);
  return e;
}

Errno LkObj::getTokenDests(uint32_t* dests, int* countP, unsigned includeSelf)
{
  *countP = 0;
  if (eff_token_mode == xw) {
    if (includeSelf) dests[(*countP)++] = (uint32_t)tmOwnNode();
    return 0;
  }
  CacheObj* cP = cacheObjP(ctTokenType);
  return GetTokenDests(get_stcP(cP), cP->key, ctTokenType, dests, countP, includeSelf);
}

// A holder counts as the failed node when it is that node, or, when no node
// is named, when it is among the domain's recovering (failed) nodes.
Errno GetCURecovDests(TokenClass* tcP, unsigned flag, int node, const ObjKey& key, unsigned short type,
                      uint32_t* dests, int* countP)
{
  *countP = 0;
  if (!multiNode) return 0;
  HolderSet* setP = nullptr;
  Errno e = queryHolders(tcP, key, type, &setP);
  if (setP == nullptr) return e;
  enum { none, heldByFailedNode, weak } state = none;
  for (int i = 0; e == 0 && i < setP->count; i++) {
    int h = setP->entry[i].node, m = setP->entry[i].mode;
    ASSERT(m >= LkObj::nl && m <= LkObj::xw);
    dests[(*countP)++] = (uint32_t)h;
    bool isFailed = node >= 0 ? h == node : tcP->tcIsRecovering(h);
    if (TokenPermits[m][LkObj::wa] && isFailed) {
      ASSERT(state == none);
      state = heldByFailedNode;
    } else if (!lmCompatible[m][LkObj::wa]) {
      ASSERT(state != heldByFailedNode);
      state = weak;
    }
  }
  if (state == none && flag == 0) state = weak;
  if (state == weak) *countP = -1;
  tmHeapFree(setP);
  return e;
}
