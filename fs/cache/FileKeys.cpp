// The file table's key of a file, a cached file's identity and the key of
// its blocks in the buffer table, built into the daemon and the kernel
// module alike, since both look files and blocks up in the one table.
#include <cstring>

#include "fs/cache/BufferDesc.h"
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

ObjKey bufferKey(const OpenFile* ofP, int64_t blockNum)
{
  const FileMetadata& md = ofP->metadata;
  uint32_t fsId = ofP->sgP != nullptr ? ofP->sgP->cacheKeyNumber() : 0;
  return ObjKey{{(uint32_t)(md.snapId() & 0xFFFF) << 16 | fsId, (uint32_t)md.inodeNum(),
                 (uint32_t)((uint64_t)blockNum >> 32), (uint32_t)blockNum}};
}
