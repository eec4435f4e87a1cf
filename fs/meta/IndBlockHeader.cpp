// The header and the slots of an indirect block, which the daemon and the
// kernel module (building a file's pseudo block) both write, and the
// key of a block's descriptor.
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/meta/IndBlock.h"

void buildIndBlockHeader(char* block, GenNum gen, uint64_t index, uint32_t inodeNum, int level)
{
  auto* b = reinterpret_cast<uint8_t*>(block);
  std::memset(b, 0, INDBLOCK_HEADER_SIZE);
  putBE32(b + ib_off::magic, INDBLOCK_MAGIC);
  std::memcpy(b + ib_off::generation, &gen.raw, 4);
  putBE64(b + ib_off::blockIndex, index);
  putBE32(b + ib_off::inodeNum, inodeNum);
  putBE32(b + ib_off::checksum, NoChecksum);
  b[ib_off::levelMinus1] = (uint8_t)(level - 1);
}

void setIndBlockSlots(char* block, int from, int to, const DiskAddr48& a)
{
  for (int i = from; i < to; i++)
    std::memcpy(block + INDBLOCK_HEADER_SIZE + i * IND_SLOT_STRIDE, &a, sizeof a);
}

ObjKey indBlockKey(const IndBlockOwner* o, int level, uint64_t index)
{
  return ObjKey{{o->hashKey1, o->inodeNum, (uint32_t)level << 24 | (uint32_t)(index >> 32),
                 (uint32_t)index}};
}
