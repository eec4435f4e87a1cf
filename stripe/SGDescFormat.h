// The on-disk form of the file-system descriptor: a big-endian record of a
// 512-byte fixed header (the offsets below) followed by the variable items
// (name, inode-file address, disk, log and snapshot items, two names).  The
// codec in StripeGroupDesc.cpp is the only code that reads these offsets.
#pragma once

#include <cstdint>

namespace sgdesc {

constexpr uint32_t Magic = 0x59A2B96F;
constexpr int HeaderSize = 512;

// Format versions the decoder accepts; snapshot items and the default
// snapshot-link name exist from SnapFmtVersion on.
constexpr int MinFmtVersion = 5;
constexpr int MaxFmtVersion = 700;
constexpr int SnapFmtVersion = 500;

constexpr int MaxDiskDataItems = 2048;
constexpr int MaxInode0Addrs = 2;
// Snapshot items get local ids 1..65535, so no larger array can be used.
constexpr int MaxSnapItems = 65535;

// Sizes of a stored disk address: 0 in old records means the 6-byte form;
// the 12-byte form is not supported by this version.
constexpr int DiskAddrSize48 = 6;
constexpr int DiskAddrSize96 = 12;

// Header defaults for fields that older versions did not write.
constexpr int DefaultDescAreaSize = 65536;
constexpr int DefaultAtomicSectorSize = 512;
constexpr int DefaultDirAlignmentShift = 4;
constexpr int DefaultLogFileSize = 245760;   // 0x3C000

// descMigratePending as stored: 2 pending, 1 complete (0 from old records
// also means pending).
constexpr int MigratePendingStored = 2;
constexpr int MigrateCompleteStored = 1;

// Header offsets.
enum HeaderOffset : int {
  offMagic = 0,
  offCurFmtVersion = 4,
  offLength = 8,
  offChecksum = 12,
  offConfigVersion = 16,
  offTime = 20,
  offUid = 24,
  offReadQuorum = 32,        // 2 x 16 bits
  offWriteQuorum = 36,       // 2 x 16 bits
  offSgState = 40,
  offNameLen = 44,           // with its zero; 0 = no name
  offDescAreaSize = 48,
  offSnaplinkEnabled = 52,   // 1 byte
  offSMBCIFSSemantic = 53,   // 1 byte
  offDescMigratePending = 54,   // 1 byte
  offSnaplinkAllDirs = 55,   // 1 byte
  offPrefetchBuffers = 56,
  offSnaplinkMTime = 60,
  offSgnameChgInProgress = 68,
  offSectorSize = 132,
  offSubblockSize = 136,
  offSubblocksPerFullBlock = 140,
  offInodeSize = 144,
  offIndirectBlockSize = 148,
  offZero152 = 152,          // written 0; nonzero is an unknown format
  offConst156 = 156,         // written 2
  offStripeMethod = 160,
  offLongIOWarnLen = 164,    // milliseconds
  offZero168 = 168,
  offDefaultMetadataReplicas = 172,
  offDefaultMaxMetadataReplicas = 176,
  offDefaultDataReplicas = 180,
  offDefaultMaxDataReplicas = 184,
  offNNodes = 188,
  offAvgFileSize = 192,
  offZero196 = 196,
  offAllocBlockTime = 200,
  offIoParallelism = 204,
  offAtomicSectorSize = 208,
  offSubblocksPerDirBlock = 212,      // 16 bits
  offDirAlignmentShift = 214,         // 16 bits
  offSubblocksPerInodeBlock = 216,    // 16 bits
  offSubblocksPerAllocMapBlock = 218,    // 16 bits
  offSubblocksPerIAllocMapBlock = 220,   // 16 bits
  offLogFileSize = 228,
  offOrigFmtVersion = 232,
  offOrigFmtSysFlags = 236,
  offDiskAddrSize = 240,
  offVrchfsVersion = 280,
  offNReservedInodes = 284,
  offBytesPerAllocSegment = 288,
  offNAllocRegions = 292,
  offNSegmentsPerRegion = 296,
  offNInodes = 300,
  offSummaryStates = 304,    // six 16-bit states
  offCatQuorumWeight = 316,  // 2 x 16 bits
  offMaxInodes = 320,
  offSurplusInodes = 324,
  offIBitsPerSegment = 328,
  offNSegmentsPerIRegion = 332,
  offDmSGEventList = 336,
  offEnableDmapi = 340,
  offTokenPrefetchLevel = 344,
  offMaxAllowedReplicas = 348,
  offINRegions = 352,
  offEnableMevrola = 360,
  offIMapType = 364,         // 16 bits
  offBlockMapType = 366,     // 16 bits
  offIBitsPerSubsegment = 368,
  offNInode0Addrs = 400,
  offDiskDataVersion = 404,
  offConst408 = 408,         // written 80
  offNDiskDataItems = 412,
  offMaxLogGroupNum = 416,
  offLogDataVersion = 420,
  offConst424 = 424,         // written 28
  offNLogDataItems = 428,
  offUserQFInode = 432,
  offGroupQFInode = 436,
  offXAttrFileInode = 440,
  offSnapDataVersion = 448,
  offNSGSnapItems = 452,
  offMaxSGSnapItems = 456,
  offConst460 = 460,         // written 68
  offMaxSGSnapId = 464,
  offResIdVersion = 468,     // 4 bytes as stored
  offResIdSnapId = 472,      // 8 bytes as stored
  offResIdStripeId = 480,    // 8 bytes as stored
  offResIdTime = 488,        // 8 bytes as stored
  offResIdFlags = 496,
  offSnaplinkNameLen = 500,  // 16 bits, with its zero; 0 = none or ".snapshots"
  offLatestNameLen = 502,    // 16 bits, with its zero; 0 = none
  offDiskConfigVersion = 504,
};

// Constant words of the header.
constexpr uint32_t Const156 = 2;
constexpr uint32_t Const408 = 80;
constexpr uint32_t Const424 = 28;
constexpr uint32_t Const460 = 68;

// A disk item: its fixed part is 74 bytes besides the two names (N and T
// bytes); offsets after the names are counted from the driver type's zero.
constexpr int DiskItemFixedSize = 74;
enum DiskItemOffset : int {
  diUid = 0,              // 8 bytes as stored
  diStatus = 8,
  diAvailability = 12,
  diFailureConfigVersion = 16,
  diNameLen = 20,         // 16 bits, then the name and its zero
};
// After the driver type: pSectorSize, failureGroupId, holdsData (16),
// holdsMetadata (16), nSectors, quorumWeight (2 x 16), inode0Sector,
// allocBitsPerRegion, allocSegOffset, allocSegNum, two carried words,
// alignSectors.
constexpr int DiskItemTailSize = 48;

// A log item: group, address (6 bytes), carried word, generation (as
// stored), inode, sectors.
constexpr int LogItemSize = 26;

// A snapshot item: 51 bytes besides its M stored addresses and its name.
constexpr int SnapItemFixedSize = 51;
constexpr int SnapItemAddrOffset = 12;
// After the name: resIdSnapId, resIdStripeId, snapTime (8 bytes each, as
// stored), the three special inodes.
constexpr int SnapItemTailSize = 36;

}  // namespace sgdesc
