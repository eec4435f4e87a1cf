// The checker's "lost+found": looked up in the root directory, and made
// there when it is missing.
#include <cstdio>

#include "fs/cache/KernelRequests.h"
#include "fs/names/Create.h"
#include "fs/names/DirOps.h"
#include "fs/names/FSOperation.h"

Errno findOrCreateLostAndFound(StripeGroup* sg, int snapId, FSOperation* rootOp, FileUID* lfP)
{
  static const char LostFound[] = "lost+found";
  Errno e = lookupLocked(rootOp, LostFound, lfP);
  if (e != E_NOENT)
    return e;
  rootOp->relAllLocks();
  const FileUID root{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), snapId};
  char name[sizeof LostFound];
  std::snprintf(name, sizeof name, "%s", LostFound);
  ext_cred_t rootCred{};
  FileUID made{};
  e = KVLMkdir(sg, root, name, CREATE_USERFILE, 040700, 0, nullptr, &made, nullptr, &rootCred, 0);
  if (e != E_OK && e != E_EXIST)
    return e;
  return lookupFile(root, LostFound, sg, lfP);
}

