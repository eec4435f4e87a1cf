// File attributes in the module: the OS attribute record and OS inode fields
// made from a cached inode (full or compacted), the inode number the OS sees,
// the attributes of the snapshot-link directory, and the attribute read of a
// node's file.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/host/CxiNode.h"

class FileMetadata;
class KernelOperation;
class OpenFile;
class CompactOpenFile;
class StripeGroup;
struct InodeHeader;
struct FileUID;
struct zeltNode_t;
struct zeltVfsData_t;

// The OS's inode number of an inode of a snapshot.
uint32_t makeExternalInodeNum(int inode, int snapId);
constexpr uint32_t SNAPLINK_EXT_INO = 0xFFFF0000;

// A device number as stored (16-bit major, 16-bit minor) in the OS's form
// (8-bit major, 8-bit minor).
inline uint32_t osDeviceNumber(uint32_t stored) { return ((stored >> 16) << 8) | (stored & 0xFF); }

// The geometry that the size and block rules need beside the inode.
struct StatGeometry {
  int subblocksPerFileBlock;
  int blockSize;            // the record's block size
  int subblockSize;
  int inodeNum;
  int snapId;
};
// Fills va from a cached inode header.
void statFromHeader(const InodeHeader& h, const uint8_t* ptrArea, const StatGeometry& g,
                    cxiVattr_t* va);
// The fragment and size rules: the 512-byte units and the size shown.
int64_t statBlocks(const InodeHeader& h, int subblocksPerFileBlock, int subblockSize);
int64_t statSize(const InodeHeader& h, int subblocksPerFileBlock, int subblockSize);

// FileMetadata::stat and CompactOpenFile::stat of the daemon's cached files.
void fileMetadataStat(const FileMetadata* md, const OpenFile* of, cxiVattr_t* va);
void compactOpenFileStat(const CompactOpenFile* c, cxiVattr_t* va);
void snapLinkGetattr(StripeGroup* sg, FileUID fid, cxiVattr_t* va);
// FileMetadata::statUpdateOSNode: the fields that what selects into node.
void statUpdateOSNode(const FileMetadata* md, const OpenFile* of, zeltNode_t* node, int what);

// statUpdateOSNode's selections.
constexpr int SU_NLINK = 0x01, SU_MODE = 0x02, SU_OWNER = 0x04, SU_SIZE = 0x08, SU_SIZE2 = 0x10,
              SU_TIMES = 0x20, SU_ATIME = 0x40, SU_ACL = 0x80;

// The per-file command that reads replication factors.
constexpr int GET_REPL_FACTORS = 20;
constexpr int VRF_EXPOSED = 0x40000000, VRF_ILL_REPLICATED = 0x20000000,
              VRF_UNBALANCED = 0x10000000, VRF_DATA_MISS = 0x08000000, VRF_META_MISS = 0x04000000;
Errno kKVLGetVRfattr(KernelOperation* kop, FileUID fid, int cmd, int* dataReplicas,
                     int* maxDataReplicas, int* metaReplicas, int* maxMetaReplicas, int* flags);

// kKVLSettime's commands: set the given times, set them without checks,
// set all three to now.
constexpr long ST_CMD_GIVEN = 0x4, V_STIME = 0x8, ST_CMD_NOW = 0x10;
struct ext_cred_t;
Errno kKVLSettime(KernelOperation* kop, zeltVfsData_t* vfs, FileUID fid, long cmd,
                  cxiTimeStruc_t* atimeP, cxiTimeStruc_t* mtimeP, cxiTimeStruc_t* ctimeP,
                  const ext_cred_t* cred, cxiNode_t* node);
