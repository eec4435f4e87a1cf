// A file system's token domain as the lock layer gives it to the daemon:
// creating, deleting and disabling it, and the walk over the client token
// of every lock object of every cached object of one domain.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/CacheObj.h"

class TokenClass;
class ClientToken;
class SharedHashTab;

// Single-node: no domain (0 with none).  12 when the token manager made none.
Errno CreateTMDomain(int serverNode, StripeGroup* sgP, TokenClass** tcPP);
Errno DeleteTMDomain(TokenClass* tcP);
void DisableTMDomain(TokenClass* tcP);

class SharedHashTabTraversal {
 public:
  TokenClass* tcP;
  uint16_t objClass;
  uint16_t objType;
  SharedHashTab* htP;
  int32_t bucket;
  CacheObj* cP;              // pinned by its traverse count between calls

  explicit SharedHashTabTraversal(TokenClass* t)
      : tcP(t), objClass(0), objType(0), htP(nullptr), bucket(-1), cP(nullptr) {}
  ~SharedHashTabTraversal();
  // 0 with the next object and its token; 2 at the end; 12 when a compacted
  // file the kernel still uses needs a spare to be expanded into; 666 when
  // that expansion failed (the file system is panicked).
  Errno nextTokenP(CacheObj** cPP, ClientToken** tPP, unsigned long long* cursorP, CacheObj* spareP);

 private:
  void leaveObject();
  bool nextObject();
  Errno compacted(CacheObj** cPP, ClientToken** tPP, CacheObj* spareP, bool* doneP);
};

// The kernel's drop of its OS node for a compacted file (flags 0x100000):
// 16 while it still uses the file.  With INVALIDATE_FOR_DESTROY the node
// goes with the file: a node still in use is marked, and its end finishes
// the file as an unlinked inode's.
constexpr int INVALIDATE_FOR_DESTROY = 0x80000;
int invalidateVFSReference(BaseCacheObj* cP, int flags);
// Expands a compacted file into a spare object (the file table's).
Errno expandCompactedInto(SharedHashTab* htP, BaseCacheObj* compactP, CacheObj* spareP);
