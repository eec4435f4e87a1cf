// The validators of inodes, inode-file blocks, indirect blocks and directory
// blocks (see BlockValidate.h).
#include "fs/ll/BlockValidate.h"

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/names/DirLayout.h"
#include "fs/names/Direct.h"
#include "fs/meta/Inode.h"

namespace {

const unsigned char* bytesOf(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Indirect-block header fields (all big-endian).
constexpr int IB_GENNUM = 4;
constexpr int IB_BLOCK_INDEX = 8;
constexpr int IB_INODE_NUM = 16;
// One byte holding the level less one: a block expected at level 3 must have 2 here.
constexpr int IB_LEVEL_MINUS_1 = 27;

}  // namespace

Errno validateInode(const char* inodeP, void* arg)
{
  int inodeSize = (int)reinterpret_cast<intptr_t>(arg);
  uint32_t stored = getBE32(bytesOf(inodeP) + INODE_CHECKSUM_OFFSET);
  // The mark is tested first, so an inode carrying it passes whatever its other bytes hold. The
  // offset passed keeps the stored word itself out of the sum.
  if (stored == NoChecksum || stored == CalcChecksum(inodeP, inodeSize, INODE_CHECKSUM_OFFSET))
    return E_OK;
  return E_VALIDATE;
}

Errno ValidateInodeBlock(const char* blockP, void* arg)
{
  const auto* a = static_cast<const ValidateInodeBlockArg*>(arg);
  // One bad inode rejects the whole block; a count of 0 accepts it.
  for (int i = 0; i < a->nInodes; i++) {
    Errno rc = validateInode(blockP + (long)i * a->inodeSize, inodeSizeArg(a->inodeSize));
    if (rc != E_OK)
      return rc;
  }
  return E_OK;
}

Errno ValidateIndirectBlock(const char* blockP, void* arg)
{
  const auto* a = static_cast<const ValidateIndBlockArg*>(arg);
  const unsigned char* b = bytesOf(blockP);
  uint32_t wantGen = getBE32(reinterpret_cast<const unsigned char*>(&a->genNum));
  // Widened before the shift, which would be undefined on 32 bits: high 1 and low 5 give
  // 0x100000005.
  uint64_t wantIndex = (uint64_t)a->blockIndexHigh << 32 | a->blockIndexLow;
  // Generations are not compared for plain equality: 4660 matches 65536 + 4660, but 2 * 65536 +
  // 4660 does not.
  if (getBE32(b + IB_INODE_NUM) != a->inodeNum ||
      !sameGeneration(getBE32(b + IB_GENNUM), wantGen) ||
      getBE64(b + IB_BLOCK_INDEX) != wantIndex || b[IB_LEVEL_MINUS_1] != (uint8_t)(a->level - 1))
    return E_VALIDATE;
  return E_OK;
}

Errno ValidateDirBlock(const char* blockP, void* arg)
{
  const unsigned char* b = bytesOf(blockP);
  if (getBE32(b) != DIRBLOCK_MAGIC)
    return E_VALIDATE;
  const auto* l = static_cast<const DirLayout*>(arg);
  if (l == nullptr)
    return E_OK;
  // With 4096-byte blocks and 16-byte units, a size of 257 units fails here, since 256 fill the
  // block.
  if (dirHeaderCode(b, *l) != 0)
    return E_VALIDATE;
  return E_OK;
}
