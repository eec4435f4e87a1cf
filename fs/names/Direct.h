// Directory blocks: the on-disk block of a directory (header, entries, free
// pieces, in-block hash table), the two name hashes, readdir offsets, and
// Direct, a view of one block with its primitives, its logged operations
// (DirUpdate.cpp) and the redo forms that log replay uses (DirRecovery.cpp).
// All multi-byte fields are big-endian; references count alignment units.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/ll/BlockValidate.h"
#include "fs/names/DirLayout.h"
#include "fs/meta/Inode.h"
#include "log/LogRecovery.h"

class StripeGroup;
class BufferDesc;
struct cxiIOBuffer_t;
struct cxiIOBufferAttachment_t;
class StripeGroupDesc;

typedef uint16_t DirEntryRef;

// Header fields (byte offsets).
namespace dirhdr {
constexpr int magic = 0;
constexpr int size = 4;
constexpr int alignShift = 6;
constexpr int hashTreeLevel = 7;
constexpr int overflowBlockNum = 8;
constexpr int nEntries = 12;
constexpr int nHashTabEntries = 14;
constexpr int hashTabRef = 16;
constexpr int freeListHead = 18;
constexpr int reserved = 20;
}  // namespace dirhdr

// The level lives in the low five bits of the level byte.
constexpr int DIR_LEVEL_MASK = 0x1F;
constexpr uint32_t DIR_NO_OVERFLOW = 0xFFFFFFFF;
constexpr int DIR_MAX_NAME = 255;
constexpr int DIR_BAD_INODE = -1;
// The root directory's inode number and generation.
constexpr int ROOT_DIR_INODE = 3;
constexpr uint32_t ROOT_DIR_GEN = 1;
// Format version from which entries record the file's type.
constexpr int DIR_FILE_TYPE_VERSION = 7;

// Entry fields: the inode word (inode number in bits 0-27, file type in
// bits 29-30), genLow, level (top 5 bits) and chain link (low 11 bits), the
// NUL-terminated name; the entry's last byte is its length in units - 1.
namespace dirent {
constexpr int inodeNum = 0;
constexpr int genLow = 4;
constexpr int levelAndNext = 6;
constexpr int name = 8;
constexpr uint32_t inodeMask = 0x0FFFFFFF;
constexpr int typeShift = 29;
constexpr uint32_t typeMask = 3u << typeShift;
constexpr int levelShift = 11;
constexpr uint16_t nextMask = 0x7FF;
}  // namespace dirent

// Free-piece fields: the free mark, the list links, byte 7 and the last
// byte both hold the length in units - 1.
namespace dirfree {
constexpr int mark = 0;
constexpr int prevFree = 2;
constexpr int nextFree = 4;
constexpr int unused = 6;
constexpr int lenByte = 7;
constexpr unsigned char markByte = 0x80;
constexpr int minLen = 8;
}  // namespace dirfree

// File types of entries and the mode bits they stand for.
constexpr unsigned DIR_S_IFREG = 0x8000;
constexpr unsigned DIR_S_IFDIR = 0x4000;
constexpr unsigned DIR_S_IFLNK = 0xA000;
unsigned dirTypeOfMode(unsigned mode);
unsigned dirModeOfType(unsigned type);

// Structure errors reported through otherDirBlockErrors.
enum DirError : int {
  DirErrBadHeader = 201,
  DirErrNoDotDot = 202,
  DirErrGenMismatch = 203,
  DirErrInodeNumMismatch = 204,
};

// Bytes a rebuild of a block found inconsistent (drebuild, and a rebuild
// before a replayed block is written, which reports 234).
constexpr Errno E_DIR_REBUILD = 125;

uint32_t foldName(const char* name);
uint32_t hashExternal(uint32_t folded);
// Bits of x's low `bits` bits in reverse order.
uint32_t bitReverse(uint32_t x, int bits);
// 32 minus the leading zero bits of x (0 for 0).
int bitLength(uint32_t x);

// Writes a file-system error record (code 111) for a directory structure
// error with six values; 214.
Errno otherDirBlockErrors(const char* fsName, DirError err, int v1, int v2, unsigned v3,
                          unsigned v4, unsigned v5, unsigned v6);
// The code of the first fault of a block's header (Direct::checkHeader),
// 0 when none; shared with the read validator of directory blocks.
Errno dirHeaderCode(const unsigned char* hdrP, const DirLayout& l);
int calcMaxHashLevel(StripeGroupDesc* desc, int dirBlockSubblocks, long long maxBlocks);

// What the directory code asks of its file system: its directory layout,
// its current format version and its name.  Answered by the stripe group
// (DirSGCalls.cpp); tests answer them themselves.
DirLayout* sgDirLayout(StripeGroup* sgP);
int sgDirFormatVersion(StripeGroup* sgP);
const char* sgDirName(StripeGroup* sgP);
// A directory block with a bad header: a trace record (hook below), the
// error-log entry with the first five header words of the headerLen bytes;
// 214.
constexpr uint32_t HOOK_DIR_BAD_HEADER = 0x0D140001;
Errno invalidDirBlock(const char* name, FileUID fid, int block, const unsigned char* header,
                      int headerLen, int x, int reason);
int sgDirDiskAddrSize(StripeGroup* sgP);

class Direct;
class Buffer;
class LLOpenFile;
class LogFile;

// The directory and new-inode log records (DirRecovery.cpp): registration
// at the file-system layer's start, the redo routines, the rebuild of a
// replayed directory block before it is written, and the root directory's
// first block when a file system is formatted.
void InitDir();
Errno RecoverDirEntry(StripeGroup* sgP, LogRecovery* recP, LogFile* logP, LogRecordType type,
                      long long lsn, int pass, unsigned int* eofP);
Errno RecoverFileInode(StripeGroup* sgP, LogRecovery* recP, LogFile* logP, LogRecordType type,
                       long long lsn, int pass, unsigned int* eofP);
Errno DirBlockFlushCallback(StripeGroup* sgP, LogRecovery* recP, LogRecovery::FlushCBReason reason,
                            Buffer* bufP, LogRecovery::Handle h, Errno err, void* argP);
Errno KVLInitRootDir(StripeGroup* sgP, LLOpenFile& rootDir, Buffer* bufP);

// One entry, at a place in a view.
class DEGeneric {
 public:
  // The length in bytes of an entry of an n-byte name.
  static int entryLength(int nameLen, int alignment);
  // Fills the entry: inode word (type only from format version 7 on), genLow,
  // level with chain link 0, the name and NUL; no length byte.
  static void init(Direct* d, int offset, const char* name, FileUID fid, unsigned mode,
                   int level);
  static Errno check(const Direct* d, int offset);
  static void dump(int channel, Direct* d, int offset);
};

class DEFree {
 public:
  static Errno check(const Direct* d, int offset);
  static void dump(int channel, Direct* d, int offset);
};

class Direct {
 public:
  enum AllocHow { allocProbe, allocFirstFit, allocAtPlace };
  enum InsertWhere { insertAtHead, insertAtTail, insertQueryOnly };
  enum DsplitOption { splitKeepLow, splitKeepHigh };
  enum DemptyOption { emptyAny, emptyNoOverflow };

  // The view (in order): layout, file system, directory, block.
  DirLayout* layoutP = nullptr;
  StripeGroup* sgP = nullptr;
  int32_t inodeNum = -1;
  int32_t snapId = 0;
  int64_t blockNum = -1;
  int32_t mappedLen = 1;
  unsigned char* dataP = nullptr;
  unsigned char* hdrP = nullptr;

  // The directory size and alignment chosen when a file system is
  // formatted: the descriptor's subblocksPerDirBlock and dirAlignmentShift.
  static void dformat(StripeGroupDesc* desc);

  Errno dinitContig(DirLayout* l, StripeGroup* sg, FileUID dir, long long block, char* data,
                    int len, unsigned check);
#ifdef KARV_KERNEL
  // The kernel's view of a block in a page-pool buffer, mapped through the
  // layer (kernext/DirBuffer.cpp); check reports a bad header and unmaps.
  Errno dinitDiscontig(DirLayout* l, StripeGroup* sg, FileUID dir, int block, cxiIOBuffer_t* iob,
                       const cxiIOBufferAttachment_t* attachP, unsigned check);
#endif

  // --- Block format (Direct.cpp) ---
  void init(int oldSize, int newSize);
  void rehash();
  DirEntryRef allocEntry(int len, int* offsetP, short* restLenP, AllocHow how,
                         unsigned short where);
  void freeEntry(int offset, int len, InsertWhere where, unsigned short* startP,
                 short* totalLenP);
  void freeBlock(int from, int to);
  int hashInternal(uint32_t folded) const;
  // The entry of name in the chain of slot, or 0; *prevP its predecessor
  // (0 when it heads the chain).
  int search(const char* name, int slot, int* prevP) const;
  void insert(int slot, int offset);
  Errno dsearch(const char* name, uint32_t folded, FileUID* fid, unsigned* type,
                long long* overflow) const;
  // dsearch for a reader that may see the block change under it: a chain
  // that does not check gives 214 and writes no error record.
  Errno dsearchUnreported(const char* name, uint32_t folded, FileUID* fid, unsigned* type,
                          long long* overflow) const;
  Errno checkHeader() const;
  Errno check() const;

  // --- Logged block operations (DirUpdate.cpp) ---
  Errno dreserve(const char* name, uint32_t folded, unsigned short* start, short* len,
                 short* rest, long long* overflow);
  Errno dinsert(const char* name, uint32_t folded, FileUID fid, unsigned mode,
                unsigned short start, short restLen);
  Errno dquery(const char* name, uint32_t folded, FileUID* fid, unsigned short* start,
               short* len, short* total, long long* overflow);
  Errno ddelete(const char* name, uint32_t folded, unsigned short start, short total);
  Errno dupdate(const char* name, uint32_t folded, FileUID fid, unsigned mode,
                unsigned short start, short total);
  Errno checkDotDot(FileUID parent, unsigned short* start, short* len);
  void dsplit(DsplitOption how);
  void dextend(int newSize);
  void doverflow(long long overflowBlock);
  void dmkdir(int size, FileUID parent);
  bool isEmpty() const { return nEntries() == 0; }
  int dempty(DemptyOption how, int parentInode);
  Errno dbempty(int, long long, int, int);
  Errno drebuild();
  Errno getEntry(int n, FileUID* fid, char* name);
  Errno getAllEntries(FileUID* out, int* count);
  // The checker's repair without a log record: the name's entry deleted
  // and the block's buffer marked dirty (DirUpdate.cpp).
  Errno deleteDirEntry(BufferDesc* bdP, const char* name);

  // --- Redo forms of log replay (DirRecovery.cpp) ---
  Errno dinsert(unsigned short start, short restLen, short level, const char* name, FileUID fid,
                unsigned mode);
  Errno ddelete(unsigned short start, short len);

  // --- Dumps (DirDump.cpp) ---
  void dump(int channel, int mode);

  // --- Header fields and places ---
  int alignment() const { return layoutP->alignment; }
  int hdrSize() const { return (DIRBLOCK_HEADER_SIZE + alignment() - 1) & layoutP->alignMask; }
  int refToOffset(int ref) const { return ref << layoutP->alignShift; }
  int offsetToRef(int off) const { return off >> layoutP->alignShift; }
  int slotWidth() const { return 1 << layoutP->hashTabType; }
  int getBlockSize() const { return refToOffset(get16(dirhdr::size)); }
  int getHashTreeLevel() const { return hdrP[dirhdr::hashTreeLevel] & DIR_LEVEL_MASK; }
  void setHashTreeLevel(int l)
  {
    hdrP[dirhdr::hashTreeLevel] = (hdrP[dirhdr::hashTreeLevel] & ~DIR_LEVEL_MASK) | l;
  }
  long long getOverflow() const { return (int32_t)get32(dirhdr::overflowBlockNum); }
  int nEntries() const { return get16(dirhdr::nEntries); }
  int nHashTabEntries() const { return get16(dirhdr::nHashTabEntries); }
  int hashTabOffset() const { return refToOffset(get16(dirhdr::hashTabRef)); }
  int freeListHead() const { return refToOffset(get16(dirhdr::freeListHead)); }

  // Fields of the item at a place.
  bool isFree(int off) const { return (at(off)[0] & dirfree::markByte) != 0; }
  int freeLen(int off) const { return (at(off)[dirfree::lenByte] + 1) << layoutP->alignShift; }
  int entryLen(int off) const;
  int entryNameLen(int off) const;
  int formatVersion() const;
  // The length of whatever item lies at off.
  int itemLen(int off) const { return isFree(off) ? freeLen(off) : entryLen(off); }
  const char* entryName(int off) const { return (const char*)at(off) + dirent::name; }
  uint32_t entryWord(int off) const { return getBE32(at(off) + dirent::inodeNum); }
  int entryInode(int off) const { return (int)(entryWord(off) & dirent::inodeMask); }
  int entryLevel(int off) const { return getBE16(at(off) + dirent::levelAndNext) >> dirent::levelShift; }
  int entryNext(int off) const
  {
    return refToOffset(getBE16(at(off) + dirent::levelAndNext) & dirent::nextMask);
  }
  FileUID entryFileUID(int off) const;
  int slotRef(int slot) const;
  void setSlotRef(int slot, int ref);

  uint16_t get16(int off) const { return getBE16(at(off)); }
  uint32_t get32(int off) const { return getBE32(at(off)); }
  void put16(int off, uint16_t v) { putBE16(at(off), v); }
  void put32(int off, uint32_t v) { putBE32(at(off), v); }
  unsigned char* at(int off) const;

 private:
  void setFreeLen(int off, int len);
  void setEntryNext(int off, int nextOff);
  int freePrev(int off) const { return refToOffset(get16(off + dirfree::prevFree)); }
  int freeNext(int off) const { return refToOffset(get16(off + dirfree::nextFree)); }
  void setFreePrev(int off, int v) { put16(off + dirfree::prevFree, offsetToRef(v)); }
  void setFreeNext(int off, int v) { put16(off + dirfree::nextFree, offsetToRef(v)); }
  void setHead(int off) { put16(dirhdr::freeListHead, offsetToRef(off)); }
  void unlinkFree(int off, int prev);
  void replaceFree(int off, int prev, int by);
  void linkFree(int off, InsertWhere where);
  void writeFreePiece(int off, int len);
  void setEntryLenByte(int off, int len);
  int unlinkEntry(const char* name, int slot);
  int slotOfEntry(int off) const { return hashInternal(foldName(entryName(off))); }
  bool sameSector(int a, int b) const { return a / layoutP->sectorSize == b / layoutP->sectorSize; }
};
