// Blocks of metadata files (directories, the extended-attribute file) that
// the module reads straight from the daemon's buffer pool: one block held
// under a byte-range lock ro and its buffer's lock ro, kept across calls for
// the same block, and for a directory block its mapping as a directory.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/cache/BufferFetch.h"
#include "kernext/KernelFileLock.h"
#include "lockmgr/LkObj.h"
#include "platform/host/CxiIOBuffer.h"

class BufferDesc;
class Direct;
class KernelOperation;
class OpenFile;

inline LocalFileId makeLocalFileId(int localFsId, int snapId, int inodeNum)
{
  return {((uint32_t)(snapId % 65536) << 16) | ((uint32_t)localFsId & 0xFFFF), (uint32_t)inodeNum};
}

// The block outside the file.
constexpr Errno E_BLOCK_OUTSIDE = 238;
// The flag word a block request carries.
constexpr uint32_t BR_KERNEL_REQUEST = 7;

class MetaFileBlock {
 public:
  OpenFile* mfOFP = nullptr;
  int64_t blockNum = -1;
  BufferDesc* bdP = nullptr;
  cxiIOBufferAttachment_t attachment{};
  int32_t byteRangeLocked = 0;
  int64_t brStart = 0, brEnd = 0;
  void* brHandle = nullptr;

  Errno xaccess(KernelOperation* ko, OpenFile* ofP, LocalFileId lfid, long long blockNum,
                BufferReqType reqType, BufferDesc** bdPP);
  void release();
};

class Dirblock : public MetaFileBlock {
 public:
  Direct* mappedDirP = nullptr;

  Errno daccess(KernelOperation* ko, OpenFile* ofP, LocalFileId lfid, long long blockNum,
                Direct* dirP);
  void drelease();

 private:
  void unmap();
};
