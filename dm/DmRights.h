// The access rights of event tokens: the rights one token holds on files
// (kept with its event on the session's node), the records in which they
// travel, and the cache of other nodes' tokens that every node keeps.
// Only the daemon reads them.
#pragma once

#include "dm/Dm.h"

class OpenFile;
class StripeGroup;
struct dmSessInfoLocal;
struct dmEventQueueElement;

// One right as it travels to other nodes and is cached there (32 bytes).
struct dmFileHandleAndAR {
  dmFileHandle handle;
  dm_right_t right;
  uint32_t pad;
};
static_assert(sizeof(dmFileHandleAndAR) == 32);

// Two handles name one file when file system, inode and generation agree.
inline bool dmSameFile(const dmFileHandle& a, const dmFileHandle& b)
{
  return a.fsid == b.fsid && a.inode == b.inode && a.gen == b.gen;
}

// The most rights one token holds (and one fetch carries).
constexpr int DM_MAX_TOKEN_RIGHTS = 4096;

enum ARUpdateType : uint32_t {
  arAdd = 0, arUpgrade = 1, arRelease = 2, arDowngrade = 3, arTokenReleased = 4, arSgReleased = 5
};

struct FileAccessRight {
  dmFileHandle handle;
  dm_right_t right;
  int32_t dmLockMode;   // dms (wf) for a shared right, dmx (xw) for an exclusive one
  OpenFile* ofP;
};
struct linkedFileAccessRight {
  FileAccessRight ar;
  linkedFileAccessRight* next;
  linkedFileAccessRight* prev;
};

// The rights of one token, in the order they were added: the first two
// inline, the others in the list.  Changed under the session's mutex.
struct AccessRights {
  FileAccessRight inl[2] = {};
  linkedFileAccessRight* head = nullptr;
  linkedFileAccessRight* tail = nullptr;
  int32_t count = 0;
  int32_t version = 0;
  int32_t nCachedNodes = 0;
  int32_t* cachedNodes = nullptr;
  uint32_t bcastInProgress = 0;

  FileAccessRight* FindAccessRight(const dmFileHandle& h);
  Errno CheckAccessRight(const dmFileHandle& h, dm_right_t needed);
  Errno AddToList(const dmFileHandle& h, dm_right_t r, int mode, OpenFile* ofP);
  void RemoveAt(FileAccessRight* ar);
  Errno DowngradeAccessRight(const dmFileHandle& h);
  Errno ReleaseAccessRight(const dmFileHandle& h, OpenFile** ofPP);
  void ReleaseAll();
  // Every record in order; n the count.
  int getAllAccessRights(dmFileHandleAndAR* out, int cap) const;
  Errno addNodeToCachedARList(int32_t node);
  void removeNodeFromCachedARList(int32_t node);
  // The records on one file system given up (locks, counts and pins; the
  // opens stay for the unmount to end); whether there were any.
  bool releaseAllARforSg(StripeGroup* sg);
  void dump() const;
  void discard();   // the records and the caching nodes freed (no locks touched)
};

// Under the session's mutex: the token's valid event, waiting out a
// broadcast of its rights (the mutex released and taken again).
Errno dmValidElementAfterBcast(dmSessInfoLocal* s, dm_scalar128 token,
                               dmEventQueueElement** qP);
Errno dmUpgradeRight(dmSessInfoLocal* s, dmEventQueueElement** qP, dm_scalar128 token,
                     const dmFileHandle& h);
// Tells the token's caching nodes of a change; entered with the session's
// mutex held, returns with it released.
Errno bcastUpdateAR(ARUpdateType type, dmSessInfoLocal* s, dm_scalar128 token, dm_sessid_t sid,
                    const dmFileHandle& h, dm_right_t right);

// The remote-rights cache (DmRightsCache.cpp), under the "DM Session"
// mutex.  22 for a session this node does not know, 2 for a token not
// cached (its session's node in *nodeP), else the cached decision.
Errno dmCacheCheckAccessRight(dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h,
                              dm_right_t needed, int32_t* nodeP);
// Takes over recs (heap, from new[]) or frees it.
Errno dmCacheAddAccessRights(dm_sessid_t sid, dm_scalar128 token, int count, int version,
                             dmFileHandleAndAR* recs);
// A known session left, or moved to another node: its cached tokens go.
void dmCacheDropSession(void** cachedTokensPP);
void dmCacheDump(const void* cachedTokensP);
// A node went down: the cached tokens of its sessions go.
void dmCacheDropNode(int32_t node);
Errno dmHandleGetAccessRights(RpcContext* ctx, char* data, uint32_t len, bool big);
Errno dmHandleUpdateAccessRights(RpcContext* ctx, char* data, uint32_t len, bool big);

// Right calls (DmRights.cpp); flags bit 0: wait for the file's lock.
Errno KVLdmRequestRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token, dm_right_t right,
                        uint32_t flags);
Errno KVLdmReleaseRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token);
Errno KVLdmUpgradeRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token);
Errno KVLdmDowngradeRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token);
Errno KVLdmQueryRight(dm_sessid_t sid, dmFileHandle h, dm_scalar128 token, dm_right_t* rightP);
// A forced unmount: every right on the file system released, and the nodes
// that cache the tokens told (update type 5).
void dmReleaseRightsOfSg(StripeGroup* sg);
// An answered event's rights: all released, and the caching nodes told.
void dmReleaseAllOfAnsweredEvent(dm_sessid_t sid, dmEventQueueElement* q);
// The event moved to session s (its mutex held, released on return): the
// nodes that cache its rights under the old session drop them.
void dmForgetCachedRights(dm_sessid_t oldSid, dmSessInfoLocal* s, dmEventQueueElement* q);
