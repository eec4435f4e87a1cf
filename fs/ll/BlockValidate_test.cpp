// Metadata block validators: the inode checksum rule, inode-file blocks, the
// identity of indirect blocks with the 16-bit generation rule, and the
// directory-block header checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/ll/BlockValidate.h"
#include "fs/names/DirLayout.h"

namespace {

constexpr int INODE_SIZE = 512;

// An inode image with some content and the checksum word given, or its
// right checksum when none is given.
std::vector<char> inodeImage(int seed, long checksum = -1)
{
  std::vector<char> ino(INODE_SIZE);
  for (int i = 0; i < INODE_SIZE; i++)
    ino[i] = (char)(i * 7 + seed);
  auto* b = reinterpret_cast<unsigned char*>(ino.data());
  putBE32(b + 12, checksum >= 0 ? (uint32_t)checksum : CalcChecksum(b, INODE_SIZE, 12));
  return ino;
}

}  // namespace

TEST(BlockValidate, InodeChecksum)
{
  EXPECT_EQ(validateInode(inodeImage(1).data(), inodeSizeArg(INODE_SIZE)), E_OK);
  EXPECT_EQ(validateInode(inodeImage(1, NoChecksum).data(), inodeSizeArg(INODE_SIZE)), E_OK);
  EXPECT_EQ(validateInode(inodeImage(1, 12345).data(), inodeSizeArg(INODE_SIZE)), E_VALIDATE);
  std::vector<char> changed = inodeImage(1);
  changed[300] ^= 1;
  EXPECT_EQ(validateInode(changed.data(), inodeSizeArg(INODE_SIZE)), E_VALIDATE);
}

TEST(BlockValidate, InodeBlockStopsAtFirstBadInode)
{
  std::vector<char> block;
  for (int i = 0; i < 4; i++) {
    std::vector<char> ino = inodeImage(i, i == 2 ? 1 : -1);
    block.insert(block.end(), ino.begin(), ino.end());
  }
  ValidateInodeBlockArg all{INODE_SIZE, 4}, firstTwo{INODE_SIZE, 2}, none{INODE_SIZE, 0};
  EXPECT_EQ(ValidateInodeBlock(block.data(), &all), E_VALIDATE);
  EXPECT_EQ(ValidateInodeBlock(block.data(), &firstTwo), E_OK);
  EXPECT_EQ(ValidateInodeBlock(block.data(), &none), E_OK);
}

TEST(BlockValidate, IndirectBlockIdentity)
{
  struct Case {
    uint32_t blockGen, fileGen;
    uint32_t blockInode;
    uint64_t blockIndex;
    uint8_t byte27;
    Errno want;
  } cases[] = {
      {4660, 65536 + 4660, 77, 0x100000005ull, 2, E_OK},          // 16-bit comparison
      {65536 + 4660, 4660, 77, 0x100000005ull, 2, E_OK},
      {2 * 65536 + 4660, 65536 + 4660, 77, 0x100000005ull, 2, E_VALIDATE},
      {65536 + 4660, 65536 + 4660, 77, 0x100000005ull, 2, E_OK},
      {4660, 4661, 77, 0x100000005ull, 2, E_VALIDATE},
      {4660, 4660, 78, 0x100000005ull, 2, E_VALIDATE},           // another inode
      {4660, 4660, 77, 0x000000005ull, 2, E_VALIDATE},           // index high word
      {4660, 4660, 77, 0x100000005ull, 3, E_VALIDATE},           // the level, not level - 1
  };
  for (const Case& c : cases) {
    unsigned char blk[64] = {};
    putBE32(blk, 0x112DF307);
    putBE32(blk + 4, c.blockGen);
    putBE64(blk + 8, c.blockIndex);
    putBE32(blk + 16, c.blockInode);
    putBE32(blk + 20, NoChecksum);
    blk[27] = c.byte27;
    ValidateIndBlockArg arg{77, 0, 5, 1, 3};
    putBE32(reinterpret_cast<unsigned char*>(&arg.genNum), c.fileGen);
    EXPECT_EQ(ValidateIndirectBlock(reinterpret_cast<char*>(blk), &arg), c.want)
        << c.blockGen << " " << c.fileGen << " " << c.blockInode << " " << (int)c.byte27;
  }
}

TEST(BlockValidate, DirectoryBlockHeader)
{
  // 4096-byte blocks, 16-byte alignment: the header is references 0-1,
  // one-byte hash-table slots.
  DirLayout layout{512, 4096, 1, 16, -16, 4, 0, 9, 0};
  struct Case {
    uint32_t magic;
    uint16_t size, nEntries, nHash, hashTabRef, freeListHead;
    Errno want;
  } cases[] = {
      {DIRBLOCK_MAGIC, 256, 10, 32, 254, 5, E_OK},
      {DIRBLOCK_MAGIC, 256, 10, 32, 254, 0, E_OK},
      {0xD14287B4, 256, 10, 32, 254, 5, E_VALIDATE},
      {DIRBLOCK_MAGIC, 257, 10, 32, 254, 5, E_VALIDATE},    // larger than a block
      {DIRBLOCK_MAGIC, 256, 10, 32, 2, 0, E_VALIDATE},      // hash table over the header
      {DIRBLOCK_MAGIC, 256, 10, 48, 254, 5, E_VALIDATE},    // hash table past the end
      {DIRBLOCK_MAGIC, 256, 253, 32, 254, 5, E_VALIDATE},   // more entries than fit
      {DIRBLOCK_MAGIC, 256, 252, 32, 254, 5, E_OK},
      {DIRBLOCK_MAGIC, 256, 10, 32, 254, 1, E_VALIDATE},    // free list in the header
      {DIRBLOCK_MAGIC, 256, 10, 32, 254, 254, E_VALIDATE},  // free list at the hash table
  };
  for (const Case& c : cases) {
    unsigned char blk[32] = {};
    putBE32(blk, c.magic);
    putBE16(blk + 4, c.size);
    putBE16(blk + 12, c.nEntries);
    putBE16(blk + 14, c.nHash);
    putBE16(blk + 16, c.hashTabRef);
    putBE16(blk + 18, c.freeListHead);
    EXPECT_EQ(ValidateDirBlock(reinterpret_cast<char*>(blk), &layout), c.want)
        << c.size << " " << c.nEntries << " " << c.nHash << " " << c.hashTabRef << " "
        << c.freeListHead;
  }
  // Without a layout only the magic counts.
  unsigned char blk[32] = {};
  putBE32(blk, DIRBLOCK_MAGIC);
  putBE16(blk + 4, 9999);
  EXPECT_EQ(ValidateDirBlock(reinterpret_cast<char*>(blk), nullptr), E_OK);
  putBE32(blk, 0);
  EXPECT_EQ(ValidateDirBlock(reinterpret_cast<char*>(blk), nullptr), E_VALIDATE);
}
