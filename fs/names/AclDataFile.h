// The ACL data file (inode 4): every distinct ACL of a file system stored
// once, named by its 16-byte offset; a per-block table of the longest free
// run and a hash index by content keep stores from scanning the file.  The
// file's blocks come from the block cache through AclBlockAccess.h.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/names/AclAccess.h"
#include "fs/names/AclBlockAccess.h"
#include "fs/names/AclUpdateService.h"
#include "tasking/ThMutex.h"

class StripeGroup;
struct ext_id_t;
class Buffer;
class BufferDesc;
class FSOperation;
class LLOpenFile;

constexpr uint32_t ACLDATA_MAGIC = 0x0AC1DAF1;
constexpr uint32_t ACLDATA_VERSION = 1;
constexpr int ACLDATA_HEADER = 32;
constexpr int ACLDATA_ALIGN = 16;
constexpr int ACLDATA_ALIGNMASK = ACLDATA_ALIGN - 1;
constexpr int ACL_RECORD_HEADER = 8;
constexpr int MAX_STORED_ACL = 15360;
// Record flags.
constexpr uint16_t AR_IS_FREE = 0x8000, AR_FLAG_UNREF = 0x4000;
// Bounds of the index: blocks in the free table, entries per chunk, chunks.
constexpr int ACL_MAX_FREE_TABLE = 500000;
constexpr int ACL_ENTRIES_PER_CHUNK = 500;
constexpr int ACL_MAX_CHUNKS = 4000;

// The 8-byte record header of the ACL data file (big-endian).
struct AclRecord {
  uint16_t flags;
  uint16_t dataLen;
  uint32_t word;   // a used record's hashVal; a free record's length
  static AclRecord at(const uint8_t* p);
  void put(uint8_t* p) const;
  bool isFree() const { return (flags & AR_IS_FREE) != 0; }
};
// A record's length: a used record's data and header rounded up to 16, a
// free record's own length.
int aclRecordLength(const AclRecord& r);

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"; buf holds 37 bytes.
char* ext_id_as_string(const ext_id_t* realmP, char* buf);

// What retrieveAcl hands to a reader: the ACL inside its cached block,
// whose buffer lock (ro) the access holds until releaseAcl.
struct AclAccess {
  int length = 0;
  const uint8_t* aclP = nullptr;
  bool needsSwap = false;
  AclBlockRef block;
  bool unref = false;
};

// What a new record tells the other mounting nodes.
struct AclStoreInfo {
  uint32_t index;
  int32_t freeLength;
  int32_t largestFree;   // -1: the block lies beyond the table
  int32_t rebuilt;
};

class AclDataFile {
 public:
  explicit AclDataFile(StripeGroup* sg);
  ~AclDataFile();
  AclDataFile(const AclDataFile&) = delete;
  AclDataFile& operator=(const AclDataFile&) = delete;

  Errno initAclFile();
  Errno retrieveAcl(uint32_t index, AclAccess* accessP);
  void releaseAcl(AclAccess* accessP);
  // length bytes in this node's order; 22 above 15360 bytes.
  Errno storeAcl(int length, const uint8_t* acl, uint32_t* indexP);
  // Formats block 0 of a new, empty ACL file in bufP and appends it.
  static Errno initFile(StripeGroup* sg, LLOpenFile& file, Buffer* bufP);

  // A block of the file locked by op, in mode, made valid (22 for a block
  // the file does not have); and the same for a reader that holds no lock
  // of the file, which keeps only the block's buffer lock (ro).
  Errno accessAcl(FSOperation* opP, int64_t block, int mode, BufferDesc** bdPP);
  Errno fetchAclBuffer(int64_t block, BufferDesc** bdPP);

  Errno initAclInfo();
  void discardAclInfo();
  // The index of the stored ACL with these bytes, or 0.
  uint32_t findAcl(uint32_t hash, int length, const uint8_t* bytes, bool* unrefP);
  void hashInsert(uint32_t hash, uint32_t index);
  void hashDelete(uint32_t hash, uint32_t index);
  Errno initFreeSpace(int64_t block, uint8_t* data, bool isNew);
  void updateFreeStats(int64_t block, const uint8_t* data, int takenLength, int newLargest);

  int recordStart(int64_t block) const { return block == 0 ? ACLDATA_HEADER : 0; }
  bool bigEndianFS() const;

  ThMutex initMutex;          // "ACL init mutex"
  StripeGroup* sgP;
  bool fileOpen = false;
  int32_t D = -1, U = -1;     // data bytes per block, usable bytes per block
  ThMutex infoMutex;          // "ACL info mutex"
  int32_t unitsAtLastGC = 0;
  int32_t unitsUsed = 0;
  int32_t* freeTable = nullptr;
  int32_t nFreeTable = 0;
  struct Entry {
    Entry* nextP;
    uint32_t index;
  };
  Entry** buckets = nullptr;
  uint32_t nHash = 0;
  Entry* freeEntriesP = nullptr;
  Entry** chunks = nullptr;
  int32_t nChunks = 0;
  uint32_t insertCount = 0;

 private:
  bool validRecord(const uint8_t* p, int offset, AclRecord* rP) const;
  Errno searchSpace(int recLen, uint32_t hash, int length, const uint8_t* bytes, int64_t lastBlock,
                    uint32_t* indexP, bool* newRecordP);
  Errno putRecord(int64_t block, AclBlockRef& ref, int freeOff, int recLen, uint32_t hash,
                  int length, const uint8_t* bytes, uint32_t* indexP);
  int longestFree(int64_t block, const uint8_t* data) const;
  void growFreeTable(int64_t block);
  void maybeAskForCollection();
};

// What the file layer asks of the file system's ACL data file; 109 while
// the file system has none.  The stored ACL of aclIndex into buf (at most
// bufLen bytes), its length and whether its order differs from this node's.
Errno aclDataFileRead(StripeGroup* sg, uint32_t aclIndex, uint8_t* buf, int bufLen, int* lenP,
                      bool* swapP);
// Stores an ACL image (this node's byte order) and gives its index.
Errno aclDataFileStore(StripeGroup* sg, const uint8_t* image, int len, uint32_t* indexP);
// The object of a file system opened for a purpose that uses ACLs, its
// opening (its data bytes per block) and its end.
Errno aclDataFileCreate(StripeGroup* sg, AclDataFile** aclPP);
Errno aclDataFileInit(AclDataFile* aclP, int32_t* dataBytesPerBlockP);
void aclDataFileDelete(AclDataFile* aclP);
