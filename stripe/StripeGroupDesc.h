// The in-memory file-system descriptor StripeGroupDesc with its disk, log
// and snapshot items, its life cycle, the codec of its on-disk form
// (SGDescFormat.h) and the values derived from it.  The replicated reading,
// writing and merging of descriptors build on this.
#pragma once

#include <cstdint>

#include "bufmgr/KeyHistory.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "diskaddr/DiskAddr.h"
#include "stripe/SGDescFormat.h"
#include "tasking/ThMutex.h"

class Bitmap;
class Buffer;
class Disk;
class StripeGroup;
class LLOpenFile;

enum DiskConfigStatus : int32_t {
  DiskStatusUnchanged = -1,
  DiskNotInUse = 1,
  DiskInUse = 2,
  DiskSuspended = 3,
  DiskBeingFormatted = 4,
  DiskBeingAdded = 5,
  DiskBeingEmptied = 6,
  DiskBeingDeleted = 7,
  DiskBeingDeletedP = 8,
  DiskReferencesBeingRemoved = 9,
  DiskBeingReplaced = 10,
  DiskReplacement = 11,
};

enum DiskAvailability : int32_t {
  DiskAvailUnchanged = -1,
  DiskOK = 1,
  DiskUnavailable = 2,
  DiskRecovering = 3,
};

enum SGSnapStatus : int32_t {
  SnapInvalid = -1,
  SnapNotInUse = 0,
  SnapBeingAdded = 1,
  SnapValid = 2,
  SnapBeingEmptied = 3,
  SnapBeingDeleted = 4,
  SnapRestoring = 5,
};

// Two weight classes of descriptor-quorum weights.
constexpr int NQuorumClasses = 2;

// One disk of the file system; item i is disk number i + 1.  Lies in the
// shared segment ("SGDiskData"); the two names are the daemon's.
struct SGDiskData {
  DiskUID uid;
  DiskConfigStatus status;
  DiskAvailability availability;
  int32_t failureConfigVersion;
  char* devNameHintP;
  char* driverTypeP;          // "disk", "file", "nsd"
  int32_t pSectorSize;
  int32_t failureGroupId;     // -1: a failure group of its own
  int16_t holdsData;
  int16_t holdsMetadata;
  int32_t nSectors;
  int16_t quorumWeight[NQuorumClasses];
  int32_t inode0Sector;
  int32_t allocBitsPerRegion;
  int32_t allocSegOffset;
  int32_t allocSegNum;
  int32_t allocCarried[2];    // further map placement, carried unchanged
  int32_t alignSectors;       // sectors past the efficient device boundary
  // Run-time.
  int32_t fgIndex;            // index in failureGroupBitmapP, -1 when not in use
  int32_t isFenced;
  Errno fenceResult;
  int32_t reserved;
};

// One recovery log file.
struct SGLogData {
  int32_t logGroupNum;        // -1: in no group
  DiskAddr48 da;              // the log file's inode
  int32_t carried;            // carried unchanged; 0 in new items
  GenNum logGenNum;           // in disk byte order
  int32_t logInodeNum;
  int32_t nSectors;
};

// One snapshot; the array and the names lie in the shared segment
// ("SGSnapData array", "SGSnapData Name").
struct SGSnapData {
  SGSnapStatus snapStatus;
  int32_t snapId;             // ascending in the array
  RepDiskAddr snapInodeDA;    // its inode file
  int32_t snapMountId;
  uint8_t resIdSnapId[8];     // as stored
  DiskUID resIdStripeId;
  char* snapDirNameP;
  uint8_t snapTime[8];        // seconds, as stored
  int32_t snapXAttrFileInode; // -1 none
  int32_t snapUserQFInode;
  int32_t snapGroupQFInode;
  // Run-time.
  LLOpenFile* snapInode0FileP;   // its opened inode file
  int32_t snapInode0FileOpen;    // being opened or open
  int32_t snapExec;              // a snapshot command works on it here
};

// Inode-allocation map layout.
struct IMapLayout {
  int32_t imType;             // 0 scatter, 1 cluster
  int32_t nRegions;
  int32_t nBitsPerSegment;
  int32_t nBitsPerSubsegment;
};

enum IMapType : int32_t { imScatter = 0, imCluster = 1 };

// The largest allocation class index (1 MB) bounds the full block size.
constexpr int MaxAllocSizeIndex = 8;

class StripeGroupDesc {
 public:
  int32_t origFmtVersion;
  uint32_t origFmtSysFlags;
  int32_t curFmtVersion;
  DiskUID uid;
  char* nameP;
  uint32_t configVersion;
  int16_t readQuorum[NQuorumClasses];
  int16_t writeQuorum[NQuorumClasses];
  int16_t catQuorumWeight[NQuorumClasses];
  int32_t descMigratePending;
  uint32_t sgState;           // bit 0: needs repair
  int32_t sgDescAreaSize;
  int32_t SMBCIFSSemantic;    // 1 cifs, 0 posix
  int32_t prefetchBuffers;
  int32_t sectorSize;
  int32_t metadataAtomicSectorSize;
  int32_t subblockSize;
  int32_t subblocksPerFullBlock;
  int32_t inodeSize;
  int32_t indirectBlockSize;
  int32_t logFileSize;
  int32_t stripeMethod;       // StripeMethod
  HiResTime longIOWarnLen;
  int32_t runTimeWord;
  int32_t defaultMetadataReplicas;
  int32_t defaultMaxMetadataReplicas;
  int32_t defaultDataReplicas;
  int32_t defaultMaxDataReplicas;
  int32_t nNodes;
  int32_t avgFileSize;
  int32_t ioParallelism;
  int32_t vrchfsVersion;
  int32_t nReservedInodes;
  int32_t bytesPerAllocSegment;
  int32_t nAllocRegions;
  int32_t blockMapType;       // 0 scatter, 1 cluster
  int32_t nSegmentsPerRegion;
  int32_t nInodes;
  int32_t maxInodes;
  int32_t surplusInodes;
  IMapLayout imapLayout;
  int32_t imapBits;           // derived: regions x bits per segment
  int32_t imapSubsegBits;     // derived: regions x bits per subsegment
  int32_t nSegmentsPerIRegion;
  int32_t subblocksPerInodeBlock;
  int32_t subblocksPerAllocMapBlock;
  int32_t subblocksPerIAllocMapBlock;
  int32_t subblocksPerDirBlock;
  int32_t dirAlignmentShift;
  int32_t AllocBlockTime;
  int32_t userFilesUnbalanced;
  int32_t metaFilesUnbalanced;
  int32_t userFilesIllReplicated;
  int32_t metaFilesIllReplicated;
  int32_t userFilesExposed;
  int32_t metaFilesExposed;
  int32_t maxAllowedReplicas;
  uint32_t dmSGEventList;
  int32_t EnableDmapi;
  int32_t tokenPrefetchLevel;
  int32_t diskAddrSize;
  // Geometry, derived.
  int32_t fullBlockSize;
  int32_t sectorsPerSubblock;
  int32_t sectorsPerFullBlock;
  int32_t sectorsPerInode;
  int32_t sectorsPerIndBlock;
  int32_t subblocksPerIndBlock;
  int32_t diskAddrsPerInode;
  int32_t diskAddrsPerIndBlock;
  int32_t dataBytesPerFullBlock;
  int32_t inodesPerBlock;
  int32_t pagesPerISegment;
  int32_t activeInodesPerISegment;
  int32_t subblockShift;
  RepDiskAddr inode0Addr;
  int32_t nDiskDataItems;
  int32_t diskDataVersion;
  SGDiskData* diskDataPP[sgdesc::MaxDiskDataItems];
  int32_t maxLogGroupNum;
  int32_t nLogDataItems;
  int32_t logDataVersion;
  SGLogData* logDataP;
  int32_t userQFInode;
  int32_t groupQFInode;
  int32_t xAttrFileInode;     // -1 none
  int32_t snapDataVersion;
  int32_t nSGSnapItems;
  int32_t maxSGSnapItems;
  int32_t maxSGSnapId;
  SGSnapData* snapDataP;
  uint8_t resIdVersion[4];    // restore id, as stored
  uint8_t resIdSnapId[8];
  DiskUID resIdStripeId;
  uint8_t resIdTime[8];
  uint32_t resIdFlags;        // ResIdEnabled, ResIdStarted, ResIdClean
  char* snapDirLatestP;
  char* snaplinkNameP;
  int32_t snaplinkMTime;
  int32_t snaplinkAllDirs;
  int32_t snaplinkEnabled;
  int32_t diskConfigVersion;
  int32_t EnableMevrola;
  int32_t sgnameChgInProgress;
  // Disks and failure groups, derived.
  int32_t nDisksInUse;
  int32_t nDisksForLogs;
  int32_t nFailureGroups;
  int32_t nDataFailureGroups;
  int32_t nMetadataFailureGroups;
  int32_t nLogFailureGroups;
  Bitmap* failureGroupBitmapP[sgdesc::MaxDiskDataItems];
  Bitmap* dataDisksBitmapP;
  Bitmap* metadataDisksBitmapP;
  int64_t nFullBlocks;
  int64_t nMFullBlocks;
  // Run-time.
  uint32_t configVersionOnDisk;
  int32_t reportedUserFilesUnbalanced;
  int32_t reportedMetaFilesUnbalanced;
  int32_t reportedUserFilesIllReplicated;
  int32_t reportedMetaFilesIllReplicated;
  int32_t reportedUserFilesExposed;
  int32_t reportedMetaFilesExposed;

  static constexpr uint32_t ResIdEnabled = 0x1;
  static constexpr uint32_t ResIdStarted = 0x10;
  static constexpr uint32_t ResIdClean = 0x100;

  // The name a file system from the snapshot format on has for its
  // snapshot-link directory when it stores none.
  static constexpr const char* DefaultSnaplinkName = ".snapshots";

  StripeGroupDesc();   // all members zero
  ~StripeGroupDesc() { recycle(); }
  StripeGroupDesc(const StripeGroupDesc&) = delete;
  StripeGroupDesc& operator=(const StripeGroupDesc&) = delete;

  // The descriptor I/O resources of every file system (DiskDesc.cpp): the
  // buffer of descriptor I/O with its mutex, held for the whole of an I/O
  // and its decoding, and the buffer of the error-recovery probe.
  static constexpr int DescIoBufferBytes = 262144;
  static Buffer* DescIoBufferP;
  static StaticThMutex DescIoMutex;
  static Buffer* errIoBufferP;
  static StaticThMutex errIoMutex;
  // Takes the two buffers (12 without them) and initialises the mutexes.
  static Errno init();
  // Reads sector 1 on the error-recovery queue: whether the disk answers.
  static Errno ReadDiskDescForEio(Disk* disk);

  // Frees what the descriptor owns and zeroes it, for decoding into it
  // again.  Returns 0.
  Errno recycle();

  // Decodes the on-disk record in buf (bufLen bytes) into this freshly
  // constructed or recycled descriptor; messages go to the command program
  // cmdFd.  On failure the descriptor holds what was decoded so far.
  Errno readFromBuf(char* buf, int bufLen, int cmdFd, StripeGroup* sg);
  // Encodes into buf a record of size bytes (calcSize() when size < 1);
  // bufSize bytes are cleared first.  7 when it does not fit.
  Errno writeToBuf(char* buf, int size, int bufSize) const;
  int calcSize() const;

  // 0x01000101: IA32 architecture (bits 24-31; there is no x86-64 value),
  // Linux (bits 8-15), little-endian (bit 0).
  static uint32_t getSysFlags();

  // A zeroed disk item in the shared segment; null when none.
  static SGDiskData* allocDiskItem();
  // A copy of text as a disk item owns its strings (new[]), or as many
  // NULs as text has characters when blank; null when no memory.
  static char* itemString(const char* text, bool blank);
  static SGSnapData* allocSnapData(int n);   // zeroed
  static void freeSnapData(SGSnapData* p);
  // A copy of name, or len uninitialised bytes when name is null.
  static char* allocSnapName(const char* name, int len);
  static void freeSnapName(char* p);

  // Derived values: the geometry with its validation, and the disks and
  // failure groups.
  Errno calcStripeGroupParms1(int cmdFd);
  Errno calcStripeGroupParms2();
  void calcActiveInodesPerISegment();

  // The snapshot-link name is the one a record stores as none.
  bool snaplinkNameIsDefault() const;

  // Comparing and merging: equality traces every difference; update merges
  // a newer descriptor in place (sgMutex held); dump prints it.
  bool operator==(const StripeGroupDesc& other) const;
  Errno update(const StripeGroupDesc& newDesc, unsigned flags);
  int dump(int fd) const;

  // Reading the replicated descriptor from seed disks by quorum.
  struct SeedDiskInfo {
    char* name;
    char* driverType;
    int sectorSize;
  };
  Errno readFromOneDisk(Disk* disk, int cmdFd, StripeGroup* sg);
  Errno readSGDesc(int nSeeds, SeedDiskInfo* seeds, StripeGroup* sg, unsigned flags,
                   int* outFlags, int cmdFd);
  Errno rereadSGDesc(StripeGroup* sg, unsigned flags, int* outFlags, int cmdFd);

  // Choosing replicas, writing, propagating, migrating and repairing.
  Errno assignQuorums(short* readQ, short* writeQ, short* catWeight, short* diskWeights) const;
  Errno assignQuorums();
  Errno migrate(StripeGroup* sg);
  Errno writeSGDesc(StripeGroup* sg, int flags);
  Errno writeSome(StripeGroup* sg, int flags);
  Errno writeToOneDisk(Disk* disk, Buffer* buf, int nBytes);
  Errno propagateSGDesc(StripeGroup* sg);
  Errno repairSGDesc(StripeGroup* sg);

 private:
  void freeDiskItems();
  void freeSnapItems();
  void freeBitmaps();
};
