// The validators of metadata blocks: each read of a metadata block is given
// one with its argument record; it accepts the data just read (0) or rejects
// it (214), and the reader then tries another copy or repairs the record.
// Validators look only at the block; they never log.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

struct DirLayout;

typedef Errno (*BlockValidator)(const char* data, void* arg);

// Byte offset of the checksum word of an inode image.
constexpr int INODE_CHECKSUM_OFFSET = 12;
// First word of every directory block.
constexpr uint32_t DIRBLOCK_MAGIC = 0xD14287B3;
// Bytes of a directory block's header.
constexpr int DIRBLOCK_HEADER_SIZE = 32;

// One inode image; arg is the inode size in bytes, the integer itself passed
// as the argument pointer.  (The inode's own validator, Inode::validateInode.)
Errno validateInode(const char* inodeP, void* arg);
inline void* inodeSizeArg(int inodeSize) { return reinterpret_cast<void*>((intptr_t)inodeSize); }

// The inodes of one block of the inode file.
struct ValidateInodeBlockArg {
  int inodeSize;
  int nInodes;
};
Errno ValidateInodeBlock(const char* blockP, void* arg);

// An indirect block against the identity its reader expects.
struct ValidateIndBlockArg {
  uint32_t inodeNum;
  uint32_t genNum;          // the file's GenNum as stored: big-endian bytes
  uint32_t blockIndexLow;
  uint32_t blockIndexHigh;
  int level;
};
Errno ValidateIndirectBlock(const char* blockP, void* arg);

// The header of a directory block; arg is the file system's DirLayout, or
// null to check the magic alone.
Errno ValidateDirBlock(const char* blockP, void* arg);
