// The names that lead into snapshots: the latest-snapshot entry of the
// root directory, and the oldest snapshot from which a directory has
// existed without interruption (what the snapshot directory of that
// directory lists).
#include <cstring>

#include "classes/basic/GenNum.h"
#include "fs/cache/KernelRequests.h"
#include "bufmgr/Buffer.h"
#include "fs/cache/OpenFile.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/Direct.h"
#include "fs/names/DirOps.h"
#include "fs/names/FSOperation.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint32_t DirModeBit = 0x4000;

// Whether the directory's inode in snapshot snapId is that directory: in
// use, a directory, of the same generation.  A snapshot's inodes no longer
// change, so the record is read without a token: this runs for a kernel
// request, which must not wait on other nodes.
Errno sameDirIn(StripeGroup* sg, const FileUID& dir, int snapId, bool* sameP)
{
  LLOpenFile* f = sg->getSnapshotFileP(snapId);
  if (f == nullptr)
    return E_SNAPFILE_UNAVAIL;
  Buffer* b = newBuffer(sg->sgDesc.inodeSize, btInode, 0, nullptr, 0);
  if (b == nullptr)
    return E_NOMEM;
  Errno e = f->readInodeRecord(dir.inodeNum, b, 0, 1, nullptr);
  if (e == E_OK) {
    Inode ino(b->getDataAddr());
    *sameP = ino.status() == USERFILE && (ino.mode() & DirModeBit) != 0 &&
             sameGeneration(ino.generation().value(), dir.gen.value());
  }
  delete b;
  return e;
}

}  // namespace

Errno dirLookupSnapName(FSOperation* opP, const char* name, FileUID* fidP)
{
  // The operation holds the root directory; its file system is that one's.
  StripeGroup* sg = opP->sgP != nullptr ? opP->sgP
                    : opP->fsOfP != nullptr ? opP->fsOfP->sgP
                                            : nullptr;
  if (sg == nullptr)
    return E_NOENT;
  sg->sgMutex.acquire();
  const StripeGroupDesc& d = sg->sgDesc;
  Errno e = E_NOENT;
  if (d.snapDirLatestP != nullptr && d.snapDirLatestP[0] != '\0' &&
      std::strcmp(d.snapDirLatestP, name) == 0) {
    if (const SGSnapData* s = getLatestSnapItem(d, 0)) {
      *fidP = FileUID{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), s->snapId};
      e = E_OK;
    }
  }
  sg->sgMutex.release();
  return e;
}

Errno KVLGetSnapDirMinSnapId(StripeGroup* sg, FileUID dir, int* minSnapIdP)
{
  *minSnapIdP = sg->getMaxSnapId() + 1;
  for (int id = sg->getPrevSnapshotId(dir.snapId, nullptr); id != -1;
       id = sg->getPrevSnapshotId(id, nullptr)) {
    bool same = false;
    Errno e = sameDirIn(sg, dir, id, &same);
    if (e != E_OK)
      return e;
    if (!same)
      break;
    *minSnapIdP = id;
  }
  return E_OK;
}
