// The on-disk format of a node's recovery log, shared by its writer and its
// reader: the log file descriptor, the header of every log sector, the record
// header, the layout of a log replica's blocks, and LSN arithmetic.  All of
// it is big-endian; only the record fields (LogFields.h) are in the writer's
// byte order, which the descriptor's sysFlags state.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/LogRecordTypes.h"

// --- Log file descriptor: one sector, 52 bytes and zeros, stored twice ---
constexpr uint32_t LOGFILE_DESC_MAGIC = 0x102B875E;
constexpr uint32_t LOGFILE_DESC_VERSION = 1;
constexpr int LOGFILE_DESC_SIZE = 52;
// Byte offsets of its big-endian fields.
enum : int {
  LFD_MAGIC = 0,
  LFD_FORMAT_VERSION = 4,
  LFD_UPDATE_SEC = 8,
  LFD_UPDATE_NSEC = 12,
  LFD_CHECKSUM = 16,
  LFD_STATUS = 20,
  LFD_DATA_SECTORS_IN_USE = 24,
  LFD_TAIL_SECTOR_OFFSET = 28,
  LFD_TAIL_LSN = 32,       // 8 bytes
  LFD_LAST_LOG_GROUP = 40,
  LFD_LAST_LOG_USER = 44,
  LFD_SYSFLAGS = 48,
};
static_assert(LFD_SYSFLAGS + 4 == LOGFILE_DESC_SIZE);
constexpr int LOGFILE_DESC_CHECKSUM_OFFSET = LFD_CHECKSUM;
// Descriptor copies and partial-sector buffers of a replica's header.
constexpr int LOGFILE_DESC_COPIES = 2;
constexpr int LOG_PARTIAL_BUFFERS = 2;
// Bit 0 of the writer's system flags: its record fields are little-endian.
constexpr uint32_t LOG_SYSFLAG_LITTLE_ENDIAN = 0x1;

enum LogFileStatus : int32_t {
  lfsNeedsRecovery = 1,      // open, or was, for appending
  lfsNeedsTokenUnblock = 2,  // accepted and shown; never written here
  lfsAvailable = 3,
};

struct LogFileDescriptor {
  uint32_t magic = LOGFILE_DESC_MAGIC;          // 0: written, never checked
  uint32_t formatVersion = LOGFILE_DESC_VERSION;   // 4: written, never checked
  uint32_t lastUpdateSec = 0;                   // 8: time of writing
  uint32_t lastUpdateNsec = 0;                  // 12
  uint32_t checksum = 0;                        // 16: over the whole sector
  int32_t status = lfsAvailable;                // 20
  int32_t nLogDataSectorsInUse = 0;             // 24: ring sectors in use
  int32_t tailSectorOffset = -1;                // 28: ring index of tailLsn; all ones: never opened
  int64_t tailLsn = 0;                          // 32: oldest record still needed
  int32_t lastLogGroupNum = -1;                 // 40: all ones when none
  int32_t lastLogUser = -1;                     // 44: node address, all ones when none
  uint32_t sysFlags;                            // 48: the writer's StripeGroupDesc::getSysFlags

  LogFileDescriptor();   // a new log's, written by this node

  // Fills a sector of sectorSize bytes (at least 52) and stores the
  // checksum of the whole sector, in the sector and here.
  void encode(unsigned char* sector, int sectorSize);
  // Reads a sector; 22 when its checksum word is neither 66 nor right.
  Errno decode(const unsigned char* sector, int sectorSize);
  // Whether the writer's record fields are in the other byte order than
  // this node's.
  bool fieldsNeedSwap() const;
  // Written strictly later than other.
  bool laterThan(const LogFileDescriptor& other) const
  {
    return lastUpdateSec > other.lastUpdateSec ||
           (lastUpdateSec == other.lastUpdateSec && lastUpdateNsec > other.lastUpdateNsec);
  }
};

// --- Sector header: the first 16 bytes of every data sector and partial
// sector buffer ---
constexpr int LOG_SECTOR_HEADER_SIZE = 16;
enum : int {
  LSH_SECTOR_LSN = 0,        // 8 bytes
  LSH_FIRST_REC_OFFSET = 8,
  LSH_VALID_LEN = 10,
  LSH_RESERVED = 12,         // 4 bytes, written 0
};
static_assert(LSH_RESERVED + 4 == LOG_SECTOR_HEADER_SIZE);

struct LogSectorHeader {
  uint64_t sectorLsn = 0;        // LSN of the sector's first byte, a multiple of the sector size
  uint16_t firstRecOffset = 0;   // first record header beginning here; 0 when none
  uint16_t validLen = 0;         // record bytes after the header; 0 in an unused sector

  void encode(unsigned char* p) const;   // the reserved word is written 0
  void decode(const unsigned char* p);
};

// --- Record header: 2 bytes, the compound kind in bits 15-12, the type in
// bits 11-0 ---
constexpr int LOG_RECORD_HEADER_SIZE = 2;
// Field bytes of one record, behind its header.
constexpr int MAX_LOG_RECORD_BYTES = 18432;
// The absence of an LSN where a lowest LSN is tracked.
constexpr int64_t LOG_MAX_LSN = 0x7FFFFFFFFFFFFFFFLL;

void encodeLogRecordHeader(unsigned char* p, CompoundLogRecordKind kind, LogRecordType type);
void decodeLogRecordHeader(const unsigned char* p, CompoundLogRecordKind* kindP,
                           LogRecordType* typeP);

// --- Layout of one replica: N blocks of SPB sectors; the inode copy fills
// sectors 0..H-1, the descriptor copies H and H+1, the partial-sector
// buffers the next two (into block 1 when block 0 is full), and the rest
// are data sectors, always the last ones of their block ---

// Bytes of a log's header: the inode copy and four sectors.
int calcLogHeaderSize(int inodeSize, int sectorSize);

struct LogReplicaLayout {
  int sectorsPerBlock = 0;
  int inodeSectors = 0;   // H
  int nBlocks = 0;        // N

  // 22 when block 0 cannot hold the inode copy and both descriptor copies,
  // or the replica cannot hold its header.
  Errno init(int blockSize, int sectorSize, int inodeSize, int nBlocks);
  // Where partial-sector buffer i (0 or 1) lies.
  void partialBuffer(int i, int* blockP, int* sectorP) const;
  int dataSectorsOfBlock(int block) const;
  int nDataSectors() const;
  // The block and the sector within it of ring sector ringIndex (below
  // nDataSectors()).
  void locate(int ringIndex, int* blockP, int* sectorP) const;
};

// --- LSNs: byte positions in the endless stream of log sectors ---

// Ring index of the sector whose sectorLsn is lsn.
int logRingIndex(int64_t lsn, int tailSectorOffset, int64_t tailLsn, int sectorSize,
                 int nLogDataSectorsInUse);
// The tail of a log (re)initialised for appending: beyond every LSN that
// replicas with largest tail T and largest data-sector count D can hold.
int64_t logNewTailLsn(int64_t largestTail, int largestDataSectors, int sectorSize);
