// The file table's key of a file and a cached file's identity, built into
// the daemon and the kernel module alike, since both look files up in the
// one table.
#include <cstring>

#include "fs/cache/OpenFile.h"
#include "stripe/StripeGroup.h"

ObjKey openFileKey(StripeGroup* sg, const FileUID& fileId)
{
  ObjKey k{};
  std::memcpy(&k.w[0], &sg->uid, 2 * sizeof(uint32_t));
  k.w[2] = (uint32_t)fileId.inodeNum;
  k.w[3] = (uint32_t)fileId.snapId;
  return k;
}

FileUID OpenFile::fileUID() const
{
  FileUID u;
  u.inodeNum = (int32_t)key.w[2];
  u.gen = metadata.inode.h.generation;
  u.snapId = (int32_t)key.w[3];
  return u;
}
