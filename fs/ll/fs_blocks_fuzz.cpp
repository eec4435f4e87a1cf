// Fuzz target: metadata blocks as a read hands them to their validators.
// The first byte picks the validator, the next bytes its argument (inode
// size and count, the indirect block's expected identity, the directory
// layout); the rest is the block as read from disk.
#include <cstdlib>
#include <cstring>

#include "classes/basic/FuzzSupport.h"
#include "fs/ll/BlockValidate.h"
#include "fs/names/DirLayout.h"

namespace {

enum Kind { Inode, InodeBlock, IndBlock, DirBlock, DirMagic, Kinds };

constexpr int IND_HEADER_SIZE = 28;   // through the level byte

// A directory layout as a file system of some geometry has it.
DirLayout layoutFrom(FuzzInput& in)
{
  DirLayout l{};
  l.alignShift = in.take() % 13;
  l.alignment = 1 << l.alignShift;
  l.alignMask = -l.alignment;
  l.dirBlockSize = 512 << (in.take() % 8);
  l.sectorSize = 512;
  l.pages = l.dirBlockSize >= 4096 ? l.dirBlockSize / 4096 : 1;
  l.hashTabType = in.take() % 4;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzInput in{data, size};
  int kind = in.take() % Kinds;
  ValidateInodeBlockArg ib{16 << (in.take() % 5), 1 + in.take() % 8};
  ValidateIndBlockArg ind{in.take(), in.take(), in.take(), 0, 1 + in.take() % 3};
  DirLayout l = layoutFrom(in);
  size_t need = kind == Inode        ? (size_t)ib.inodeSize
                : kind == InodeBlock ? (size_t)ib.inodeSize * ib.nInodes
                : kind == IndBlock   ? (size_t)IND_HEADER_SIZE
                                     : (size_t)DIRBLOCK_HEADER_SIZE;
  if (in.size < need)
    return 0;
  // The block in a buffer of its own length, as a read leaves it.
  char* block = (char*)std::malloc(in.size);
  std::memcpy(block, in.data, in.size);
  Errno rc = 0;
  switch (kind) {
    case Inode: rc = validateInode(block, inodeSizeArg(ib.inodeSize)); break;
    case InodeBlock: rc = ValidateInodeBlock(block, &ib); break;
    case IndBlock: rc = ValidateIndirectBlock(block, &ind); break;
    case DirBlock: rc = ValidateDirBlock(block, &l); break;
    case DirMagic: rc = ValidateDirBlock(block, nullptr); break;
  }
  fuzzKeep(rc);
  std::free(block);
  return 0;
}
