// A cached file's metadata: its inode header in host form with the pointers
// kept when the file was given up, the geometry of its block tree, its
// cached indirect blocks, its allocators, the indirect updates the metanode
// still has to merge, and the logging state of its inode record.  Every
// OpenFile embeds one; only the file's metanode changes the inode and the
// tree.  The rules and checks themselves live in BlockTree, InodeCheck,
// InodeAttrs and AclAccess; these members apply them to one cached file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/HiResTime.h"
#include "classes/basic/LogRecordTypes.h"
#include "fs/meta/BlockTree.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/Inode.h"
#include "fs/meta/InodeCheck.h"
#include "fs/ll/LLOpenFile.h"
#include "lockmgr/CompactHeaderMap.h"

class defragData;
class OpenFile;
class FileAllocator;
class FileLogReservation;
class FileUpdate;
struct FileDoubleSide;
class FSOperation;
class KernelOperation;
class BrokenAddrMsg;
class Buffer;
class StorageSubpool;
class fsDiskAddr;
class KernelOperation;
struct ext_cred_t;
struct ext_id_t;

// A chunk of the subpool "DiskAddrBuff": twelve 6-byte slots.
constexpr int DISK_ADDR_CHUNK_SIZE = KEPT_CHUNK_ADDRS * 6;
constexpr int INODE_PTR_AREA_SIZE = KEPT_SLOT_COUNT * 6;

// The cached inode header: the 104-byte header in host form, a pointer area
// whose use hdrComplete tells, and the out-of-band cookie of the record when
// its pointers were kept.  Its first cachedInodeHeaderSize bytes are what a
// compacted file keeps (CompactHeaderMap.h); the chunk references of state
// KEPT_CHUNKS follow them, being addresses.
struct CachedInodeHeader {
  InodeHeader h;
  uint8_t ptrArea[INODE_PTR_AREA_SIZE];
  int32_t hdrComplete;       // 0 not valid, KEPT_NOTHING, KEPT_SLOTS, KEPT_CHUNKS
  uint32_t oobCookie;
  uint8_t* chunkP[KEPT_MAX_CHUNKS];

  // Fill the header from an on-disk image (the first two array entries go to
  // the first two slots; a device keeps its device number and carried words).
  // importFromInode takes the atomic-variable lock around copyToInodeHeader.
  void importFromInode(const Inode& rec);
  void copyToInodeHeader(const Inode& rec);
};
static_assert(offsetof(CachedInodeHeader, chunkP) == cachedInodeHeaderSize,
              "the compact map covers the header, its pointer area and two words");

// The status of a cached header that holds no inode.
constexpr uint8_t HEADER_NOT_VALID_STATUS = 7;

// Memory-order inode flags (the reverse of the disk bit order).
constexpr uint32_t MIF_EXPOSED = 1, MIF_ILLREPLICATED = 2, MIF_UNBALANCED = 4,
                   MIF_DATAUPDATEMISS = 8, MIF_METAUPDATEMISS = 16;
uint32_t inodeFlagsToMemory(int diskFlags);
int inodeFlagsToDisk(uint32_t memFlags);
// The quota and extended-attribute files of the descriptor or of a snapshot.
class StripeGroupDesc;
bool isDescriptorMetadataFile(const StripeGroupDesc& d, int inode);

// One new data-block address on a node that is not the file's metanode,
// kept until the metanode has it on disk: dirty (not sent yet), sent (seq:
// the metanode's flush version when it took it) or synced.
struct IndUpdateEntry {
  int64_t dataBlockNum;
  fsDiskAddr newAddr;
  uint8_t status;            // IU_PENDING, IU_WRITTEN, IU_SYNCED
  uint64_t seq;
};
static_assert(sizeof(IndUpdateEntry) == 32, "entries are 32 bytes");
constexpr uint8_t IU_PENDING = 0, IU_WRITTEN = 1, IU_SYNCED = 2;
constexpr int IU_PER_RECORD = 32;
struct IndUpdateRecord {
  int32_t count;
  IndUpdateRecord* nextP;
  IndUpdateEntry entries[IU_PER_RECORD];
};

// A directory's state for the inode prefetch (fs/cache/InodePrefetch.h):
// the instance prefetching it, the time of its last listing (the module's
// readdir), and its lookups' runs: the current block and three saved ones.
struct InodeFetchStats {
  struct Run {
    int32_t block;
    int32_t count;
    HiResTime time;
  };
  static constexpr int NSaved = 3;
  int32_t inodePrefetchIndex;   // -1 none
  HiResTime lastReaddir;
  Run cur;
  Run saved[NSaved];
  void reset()
  {
    inodePrefetchIndex = -1;
    lastReaddir = HiResTime();
    cur = {-1, 0, HiResTime()};
    for (Run& r : saved)
      r = {-1, 0, HiResTime()};
  }
};
struct LookupDetails;

// A cached file whose inode file is not open.
constexpr int E_NO_INODE_FILE = 228;

// getInode flags.
constexpr int GI_ACCEPT_UNLINKED = 2, GI_ACCEPT_FREE = 4, GI_NO_BECOME_MNODE = 8,
              GI_NO_STATS = 16, GI_COPY_TO_SNAPSHOT = 32, GI_MNODE_FLAG = 64;
// flushFile flags that give the file up, over the whole file.
constexpr int FLUSH_FOR_RELINQUISH = 3;
constexpr int64_t FLUSH_TO_END = -1;
// flushFile flags (also handed on to the data flush and flushIndirects).
constexpr int FLUSH_TRIM = 0x1;                   // trim the tree first
constexpr int FLUSH_WRITE_INDIRECTS = 0x2;        // write dirty indirect blocks (else force the log)
constexpr int FLUSH_ONE_PASS = 0x4;               // no sync request to the metanode
constexpr int FLUSH_HOLDS_FLAG = 0x8;             // the caller holds the flush flag
constexpr int FLUSH_INODE_COUNTS_WRITTEN = 0x10;  // for the fragment commit; the inode is skipped
constexpr int FLUSH_ONLY_INODE_IF_GREW = 0x20;
constexpr int FLUSH_ONLY_INODE_IF_MTIME = 0x40;
constexpr int FLUSH_ONLY_INODE_IF_EITHER = 0x80;
constexpr int FLUSH_FLAG_ONLY = 0x100;            // take and release the flush flag
constexpr int FLUSH_SYNCHED_RANGE = 0x200;        // a range within the synched size counts the inode
constexpr int FLUSH_SKIP_METADATA = 0x400;        // no indirect blocks, no inode
constexpr int FLUSH_WRITE_INDIRECTS_KEEP = 0x800; // as 0x2, without the non-metanode discard
constexpr int FLUSH_NO_DATA_COUNT = 0x2000;
constexpr int FLUSH_SKIP_DATA_AND_IND = 0x8000;
constexpr int FLUSH_DATA_NOT_COUNTED = 0x20000;
constexpr int FLUSH_SNAPID_ONLY = 0x80000;        // only make fileModifiedSnapId durable
// ridSurplus's data flush: the trim flag, not counted for the fragment.
constexpr int FLUSH_SURPLUS = FLUSH_TRIM | FLUSH_NO_DATA_COUNT;
// writeInode options.
constexpr int WI_WRITE_BEGUN = 1, WI_NO_FORCE = 2;
// The six dirty-state details of a file ("inodeDirty" ... "dataStale").
constexpr int N_FILE_DIRTY_DETAILS = 6;
extern const char* const fileDirtyDetailNames[N_FILE_DIRTY_DETAILS];

// The reason that changeReplicationFactors gives with 22 (the record of
// FileSystem.h): a code (words[0], 1-6) and two values.
struct vrfattrReasonCodeInfo;
constexpr int RC_META_REPLICAS = 1, RC_MAX_META_REPLICAS = 2, RC_DATA_REPLICAS = 3,
              RC_MAX_DATA_REPLICAS = 4, RC_MAX_NEEDS_EMPTY_FILE = 5, RC_FAILURE_GROUPS = 6;

// accessIndirectBlock flags beside IND_VALID and IND_CREATE.
constexpr int IND_AS_METANODE = 4, IND_CACHE_ONLY = 8;
// A cache-only access (flag or option 8) that would have to read or
// allocate.
constexpr Errno E_CACHE_ONLY = 308;
// A query on the metanode of a tree too shallow for the block.
constexpr Errno E_TREE_TOO_SHALLOW = E_RANGE;

class FileMetadata {
 public:
  OpenFile* ofP;
  CachedInodeHeader inode;
  uint32_t mtimeUpdate;
  uint32_t inodeDirtyCount;                // compare-and-swap
  uint64_t inodeUpdateVersion;
  int64_t synchedFileSize;
  uint32_t committedFileModifiedSnapId;
  uint64_t fileModifiedSnapIdLsn;
  LLCachedRecAddr inodeDAm;
  UpdateLogger inodeLogger;
  int64_t maxStolenDoneLsn;
  uint32_t atimeDirty;
  uint32_t assignedInodeFlags;
  uint32_t committedInodeFlags;
  int64_t lastDataBlock;                   // under the atomic-variable lock
  uint32_t fragmentChanged;
  // A close left the last block whole while blocks below it still waited
  // for their space: the next flush of the file shrinks it.
  uint32_t shrinkLeftToFlush;
  int16_t fragmentSubblocks;
  uint16_t log2DataBytesPerFileBlock;
  int32_t dataBytesPerFileBlock;
  int32_t subblocksPerFileBlock;
  int32_t dataPtrsPerInode, indPtrsPerInode, dataBlocksPerIndirectBlock,
      indPtrsPerIndirectBlock;
  IndBlockOwner ind;                       // indBlockHashKey1, the list, pseudoIbdP
  uint32_t indAccessFlag;
  intptr_t indAccessHolder;                // the thread holding indAccessFlag
  void* dirLayoutP;
  InodeFetchStats ipState;
  uint32_t dirtyIndBufs, dirtyDataBufs, staleDataBufs;   // compare-and-swap
  uint32_t loggedUpdatesPresent;
  int32_t restrictedAllocationDisk;
  FileAllocator* dataAllocP;
  FileAllocator* _MetadataAllocP;
  void* _MetadataAllocOwnerP;
  uint32_t metadataFile;
  uint64_t flushVersion;
  uint32_t mtimeDirty;
  IndUpdateRecord* indirectUpdateChainP;
  IndUpdateRecord* indirectUpdateChainTailP;
  ThMutex chainMutex;                      // "Indirect update chain"
  uint32_t dirtyIndirectUpdates;
  uint32_t indirectUpdateMergeWasInProgress;
  // The larger size of this node's own data that the begin's merge kept
  // (0: none); the begin takes it once the queued addresses up to the
  // record's last block are in, and a resumed begin still has it.
  int64_t mergedLocalSize;
  uint32_t mnodeChangeCount;
  int32_t inodeCopiedSnapId;
  uint32_t inodeCopiedSnapIdValid;
  // The highest block whose data this node wrote to disk since its size
  // last reached the inode on disk (-1: none); compare-and-swap.
  int64_t ownWrittenBlock;

  explicit FileMetadata(OpenFile* owner);
  ~FileMetadata();
  FileMetadata(const FileMetadata&) = delete;
  FileMetadata& operator=(const FileMetadata&) = delete;

#ifdef KARV_KERNEL
  // The kernel's validation of the cached inode from a complete compact
  // header, without the daemon; E_NEEDS_FETCH where only the daemon can.
  Errno kGetInode(GenNum gen, int flags);
  // The file's pseudo-indirect block (level, index 0) in a buffer of the
  // shared pool, locked, its header written; fill nonzero sets every slot
  // empty (ditto in a snapshot file).  12 when no buffer can be had.
  Errno kMakePseudoIndirect(int level, GenNum gen, unsigned int fill);
  // The descriptor of block (level, index), locked in lx; LO_CREAT links a
  // missing one to the file (*createdP set), without it such a one is 2.
  Errno kGetIndirectDescriptor(int level, long long index, int flags, indBlockDesc** ibdPP,
                               unsigned int* createdP);
  // Drops a locked descriptor that has no disk address.
  void kDeleteIndirectBlock(indBlockDesc* ibdP);
  // The address of a data block from the cached level-1 block, else from
  // the daemon; daP null only makes sure the block is cached
  // (kernext/linux/DirectIO.cpp).
  Errno kRetrieveDataBlockDiskAddr(KernelOperation* kop, int64_t blockNum, fsDiskAddr* daP);
#endif

  // Log record formats and the single-inode write buffer; 0 or fatal.
  static Errno classInit();
  // "DiskAddrBuff", the chunks of kept pointer arrays (made by the layer's
  // start-up).
  static StorageSubpool* diskAddrBuffP;

  // A newly cached file; the header survives when the file came back from
  // its compact form (flag cofCompactOnRelease of the file).
  void init();
  void invalidateInodeHeader();
  void invalidateInodeGeneration();
  void invalidateInodePtrs();
  bool isInodeHeaderValid() const { return inode.hdrComplete != 0; }
  int getInodeHdrComplete() const { return inode.hdrComplete; }
  void clearFileAllocators();
  void cleanFileAllocators();
  void setRestrictedAllocationDisk(int disk) { restrictedAllocationDisk = disk; }
  void clean();
  void cleanIndirectUpdates();
  // The cached header into an on-disk image (the caller seals it).
  void copyInodeHeader(Inode* rec, unsigned avpHeld) const;

  bool fileDirty() const;
  // As fileDirty, but logged updates count only while the active log still
  // holds them (FileFlushIndirect.cpp).
  bool fileDirtyMoreExact() const;
  // Adds one to each detail counter whose dirty state the file has.
  void fileDirtyDetails(int32_t counts[N_FILE_DIRTY_DETAILS]) const;

  // Reading and writing the inode.
  Errno getInode(GenNum gen, int flags, Inode* inodeP);
  // The inode prefetch (fs/cache/InodePrefetch.cpp): a lookup's inode
  // fetch in this directory, under its object mutex; the prefetch's end.
  void ipsFetchDone(const LookupDetails* ld);
  void ipsEndPrefetch();
  // Takes in the inode image a file's metanode sent (its header and the
  // start of its pointer area); MetanodeInode.cpp.
  Errno takeInPeerImage(const uint8_t* image, int len);
  Errno mergeInode();
  void saveInodePtrs();
  // With boundedP, the image for the disk: its size bounded to the data
  // (*boundedP: it was).
  Errno marshallInode(void* buf, int bufLen, bool* boundedP = nullptr);
  bool boundSizeToData(InodeHeader* h);
  int64_t highestOwnBlock();
  void noteOwnDataWritten(int64_t block)
  {
    int64_t cur = __atomic_load_n(&ownWrittenBlock, __ATOMIC_ACQUIRE);
    while (block > cur && !__atomic_compare_exchange_n(&ownWrittenBlock, &cur, block, false,
                                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
  }
  // The size on disk now covers what was noted up to `seen`; a block
  // written since stays noted.
  void ownDataSizeOnDisk(int64_t seen)
  {
    __atomic_compare_exchange_n(&ownWrittenBlock, &seen, (int64_t)-1, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
  }
  Errno writeInode(Buffer* bufP, int options);
  static Errno writeInodeForLogWrap(void* arg, Buffer* bufP);
  void setInodeDirtyAndVerify(unsigned verify);
  Errno forceDoneRecords(unsigned skipChecks);
  void updateMaxStolenDoneLsn(int64_t lsn);

  // Access checks and ACLs (FileAcl.cpp): 0 or 13, 214 for a damaged ACL,
  // and the ACL data file's errors.
  Errno iaccess(unsigned want, unsigned flags, const ext_cred_t* cred);
  // On a directory, for a new file in it.
  Errno getAclParms(unsigned* mode, unsigned umask, bool newIsDir, unsigned* defaultAclP,
                    unsigned* accessAclP);
  Errno putObjectRealm(const ext_id_t* realm);
  Errno convertAcl(uint32_t* aclIndexP, const ext_id_t& newRealm, unsigned isDefault);

  // The file's indirect blocks.
  Errno getIndirectDescriptor(int level, uint64_t index, int flags, indBlockDesc** ibdPP,
                              bool* createdP);
  Errno getIndirectBuffer(indBlockDesc* d, int fill, int real);
  Errno makePseudoIndirect(int level, GenNum gen, int fillSlots);
  Errno makeIndBufferValid(indBlockDesc* d);
  void releaseIndirectBlock(indBlockDesc* d);
  void deleteIndirectBlock(indBlockDesc* d);
  Errno invalidateIndirectBlock(uint64_t index);
  // Drops every cached indirect block of the file (the pseudo one too);
  // dittoOnly: only those whose address is ditto.
  void discardIndirects(bool dittoOnly = false);
  // One thread at a time walks or changes the tree while the role of
  // metanode changes hands (the wait's error when it is interrupted; 41
  // to the holder itself, which would wait for ever).
  Errno acquireIndAccessFlag();
  // Reports the blocks the cached tree points at to the online check's
  // map (FileRecordIncore.cpp).
  Errno recordIncoreMetadata();
  void releaseIndAccessFlag();

  // Writes a dirty real indirect block of the file after the log holds its
  // updates; the caller clears its dirty mark (FileFlushIndirect.cpp).
  Errno writeIndirect(indBlockDesc* d, unsigned flags);
  Errno flushIndirects(int flags, int64_t start, int64_t end);
  long long getLastUpdateLsn();
  // Flushes the file's dirty state over a byte range (end -1: to the end):
  // data, indirect blocks, inode (FileFlushFile.cpp).
  Errno flushFile(int flags, int64_t start, int64_t end);
  // Extended attributes of application id appId (the daemon's in
  // fs/names/XAttrFile.cpp): n groups {const char* key, int key length,
  // char* buffer, int* length} to read (length in: the buffer's size; out:
  // the value's, -1 when absent), or {const char* key, int key length, const
  // char* value, int value length} to set (a negative length deletes; bits
  // are setXAttrBits flags); every attribute of appId, packed, with the
  // counts and the bytes all of them need.  The module's builds take its
  // operation first (kernext/linux/XAttrOps.cpp).
  Errno getAttrs(int appId, int n, ...);
  Errno setAttrs(int appId, int bits, int n, ...);
  Errno getAllAttrs(int appId, int* nP, int* copiedP, char* keys, unsigned* keysLengthP,
                    int* keyLengths, char* values, unsigned* valuesLengthP, int* valueLengths);
  Errno getAttrs(KernelOperation* kop, int appId, int n, ...);
  Errno setAttrs(KernelOperation* kop, int appId, int bits, int n, ...);
  // Whether the file's "DIRECTIO" attribute asks for direct I/O: it is
  // there, at least a byte long, with bit 0 of its first byte set; any
  // failure answers no.  The daemon's (fs/names/XAttrFile.cpp) and the
  // module's (kernext/linux/XAttrOps.cpp).
  bool checkDioAttr();
  bool kCheckDioAttr(KernelOperation* kop);
  Errno commitFragmentChange(unsigned holdsFlushFlag);
  // Whether the file's byte-range tokens may be downgraded (nothing dirty
  // or stale) or given up (no buffers, and no indirect blocks unless this
  // node is the metanode without data shipping); FileRevoke.cpp.
  bool okToDowngradeBRT() const;
  bool okToRelinquishBRT() const;
  // Whether the file's blocks are metadata (directories, links, the ACL
  // data file, the quota and attribute files, a restricted disk).
  bool isMetadataFile() const;

  StripeGroup* sgP() const;
  int inodeNum() const;
  int snapId() const;

  // Replication and allocation of the file's blocks (FileBlockAlloc.cpp).
  int strictAlloc() const;
  Errno allocDataBlock(int64_t blockNum, int nSubblocks, fsDiskAddr* daP);
  // The allocation itself, charged by allocDataBlock.
  Errno allocChargedBlock(int64_t blockNum, int nSubblocks, fsDiskAddr* daP);
  void keepDataAllocator(FileAllocator* a);
  Errno changeReplicationFactors(int dataReplicas, int maxDataReplicas, int metadataReplicas,
                                 int maxMetadataReplicas, vrfattrReasonCodeInfo* reasonP);
  Errno allocIndirect(fsDiskAddr* daP);
  Errno deallocDiskAddr(const fsDiskAddr& da, int64_t lsn, int flag);
  Errno ridSurplus(int flags);

  // The data block addresses (FileBlockAddr.cpp).  The level-1 block that
  // holds block n's entry (238 beyond the tree or under a null entry), and
  // the entry as an address.  dittoP (optional): in, 0 asks for a ditto
  // entry unresolved; out, whether the file's own entry was ditto.
  // snapIdP (optional): in, a limit for the resolution of a ditto entry
  // (0 none); out, the snapshot whose entry gave the address.
  BlockTreeShape treeShape() const;
  Errno accessIndirectBlock(int64_t blockNum, int flags, indBlockDesc** ibdPP);
  Errno accessParentIndBlock(int p, int64_t c, int flags, indBlockDesc** ibdPP);
  Errno getDataBlockDiskAddr(indBlockDesc* ibdP, int64_t dataBlockNum, unsigned* dittoP,
                             fsDiskAddr* daP, int* snapIdP);
  Errno retrieveDataBlockDiskAddr(int64_t dataBlockNum, unsigned* dittoP, fsDiskAddr* daP,
                                  int* snapIdP);
  // The walk that resolves a ditto entry in daP (SnapDitto.cpp).  snapIdP
  // in: a limit (0 none): a walk about to reach a snapshot at or above it
  // stops, the address still ditto; out: the version that gave it.
  Errno getSnapDataBlockDiskAddr(indBlockDesc* ibdP, int64_t dataBlockNum, unsigned* dittoP,
                                 fsDiskAddr* daP, int* snapIdP);
  Errno queryDataBlockDiskAddr(int64_t dataBlockNum, int flags, RepDiskAddr* daP, int* levelP,
                               int64_t* childIndexP, int64_t* spanP, int* runLenP);
  Errno intendModifyIndirect(int64_t dataBlockNum, int asMetanode);
  bool isIndBlockCached(int64_t dataBlockNum);
  void setDataBlockDiskAddr(indBlockDesc* ibdP, int64_t dataBlockNum, const fsDiskAddr& newDA,
                            int asMetanode, fsDiskAddr* oldP, bool* changedP);
  bool isActiveMetanode() const;

  // Growing the tree under logged updates (FileBlockTree.cpp).
  Errno createIndirectBlock(int level, int64_t index, fsDiskAddr* newAddrP);
  Errno increaseIndirectionLevel();
  Errno updateChildPointer(int level, int64_t index, const RepDiskAddr& newAddr);
  // The creating step of accessParentIndBlock: entry ptrnum of block b
  // (level l) gets a new block of level l - 1; b stays locked.
  Errno createChildBlock(indBlockDesc* b, int l, int ptrnum, fsDiskAddr* newAddrP);

  // Logged changes of data block addresses (FileBlockAddrUpdate.cpp).
  Errno updateDataBlockDiskAddr(int64_t dataBlockNum, const fsDiskAddr* oldDiskAddrP,
                                const fsDiskAddr& newDA, int options, indBlockDesc* ibdP);
  // Two entries in one compound group: two blocks of one file, or one block
  // of a file and of that file in a snapshot (of2P).  *lsnOut gets the last
  // record's LSN; the old addresses of one file are freed after it.
  static Errno doubleUpdateDiskAddr(OpenFile* of1P, int64_t blockNum1, fsDiskAddr oldDA1,
                                    fsDiskAddr newDA1, OpenFile* of2P, int64_t blockNum2,
                                    fsDiskAddr oldDA2, fsDiskAddr newDA2, long long* lsnOut);

  // Copy-on-write into a snapshot, on the snapshot's file (SnapCopyData.cpp):
  // the blocks of [fromBlock, toBlock] that it inherits from srcOfP, the
  // same inode of the next newer version, copied (move 0) or handed over
  // (move 1); *lsnOut the last hand-over's LSN, 0 when none.
  Errno copyDataOnWrite(OpenFile* srcOfP, int move, int64_t fromBlock, int64_t toBlock,
                        long long* lsnOut);
  Errno copyDataToSnapshot(OpenFile* srcOfP, int64_t blockNum, const RepDiskAddr& srcRepDA);
  // On a snapshot file's metanode: adds the bytes of data blocks and of
  // indirect blocks it owns itself (not through ditto entries), on
  // success only (SnapCount.cpp).
  Errno CountSnapshotFileBytes(long long* dataBytesP, long long* metaBytesP);
  // The snapshot's version of block dataBlockNum written into this active
  // file as an ordinary change; a hole leaves the block alone
  // (SnapRestore.cpp).
  Errno copyDataFromSnapshot(OpenFile* srcOfP, int64_t dataBlockNum);
  // The full attribute record of the cached inode; len at least 104.
  void cachedInode2iattr(void* buffer, int len);
  Errno moveDataToSnapshot(OpenFile* srcOfP, int64_t blockNum, const RepDiskAddr& srcRepDA,
                           long long* lsnOut);

  // Creation (FileCreate.cpp): the inode prepared from a deleted one (12
  // when the pseudo indirect block cannot be made), made live with the next
  // generation or with an attribute record, or taken back to deleted.
  Errno createFilePrepare(int fblockSize, int curMetaReplicas, int maxMetaReplicas,
                          int curDataReplicas, int maxDataReplicas, const HiResTime& time,
                          uint32_t uid, uint32_t gid, int unused, uint32_t mode, void* device,
                          uint32_t aclIndex, uint32_t defaultAclIndex);
  void createFileFinish(int status);
  void createInodeFinish(int status, const struct zelt_iattr* attr);
  void createFileCancel();

  // Destruction of a file's blocks and the inode flags (FileDestroy.cpp).
  Errno destroyFile();
  Errno destroyDataBlocks(indBlockDesc* ibdP);
  void clearInodeFlags();
  int resetInodeFlagsAfterTrunc();
  // Flags in memory order, in memory and on disk at once; 12 without a
  // buffer.  logMissingUpdate panics the file system when that fails.
  Errno forceInodeFlags(uint32_t which, int viaWriteInode, int wholeInodeAllowed);
  Errno refreshInodeFlags(Buffer* buf);
  Errno logMissingUpdate(uint32_t which, int viaWriteInode);
  // The first existing block of the level from index on, moving by step,
  // locked (FileBlockAddr.cpp); none: *ibdPP null.
  Errno accessNextIndBlock(int level, int64_t index, int step, indBlockDesc** ibdPP);
  // On the metanode: frees the indirect blocks beyond the last data
  // block's path and lowers the tree of an empty or one-block file.
  Errno fixIndirects();
  // The size became 0 with blocks still counted: reported and repaired.
  void logAndFixDataBlocks();
  // The allocated size, blocks hyper-allocated for storage-network
  // clients included.
  long long mevRetrieveAllocSize(FSOperation* opP);
  // Replica repair of the file on its active metanode, fsopP holding the
  // inode token in xw (FileRepair.cpp).
  // Moves the file's fragments and indirect blocks on the disks of the
  // defragmentation run's current pass (FileDefrag.cpp).
  Errno defragFile(FSOperation* fsopP, defragData* ddP);
  // The storage-network interface's hyper-allocation mark of the inode.
  bool isHyperAllocated() const
  {
    return (inode.h.bytes32to39[inode_off::summaries - inode_off::dmOpaque] &
            INODE_MEV_HYPER_ALLOCATED) != 0;
  }
  Errno repairFile(int whatToFix, FSOperation* fsopP, unsigned* inodeFlagsOk,
                   BrokenAddrMsg* msgP);

 private:
  // accessIndirectBlock's look-up with the access flag held; *noMnodeP:
  // the metanode this node knew is gone.
  Errno accessLevel1Desc(int64_t b, int flags, indBlockDesc** ibdPP, bool* noMnodeP);
  Errno dropBlocksOfLevel(int level, int64_t from, bool freeData);
  Errno writeInodeFlags(uint32_t which, int viaWriteInode, int wholeInodeAllowed);
  Errno lowerEmptyTree();
  Errno collapseToBlock0();
  Errno destroyUpperBlocks(long long destroyLsn);
  void keepListedLogBlocks();
  void finishDestroy(long long lsn);
  static Errno beginDoubleUpdates(FileDoubleSide* s1, FileDoubleSide* s2);
  Errno doubleUpdateHeld(indBlockDesc* d1, int64_t b1, const fsDiskAddr& newDA1, FileMetadata* m2,
                         indBlockDesc* d2, int64_t b2, const fsDiskAddr& newDA2,
                         bool differentIndirects, FileLogReservation* res, long long* lsnOut);
  void pseudoGoesWithInode(indBlockDesc* d);
  Errno writeDirtyIndirects(int flags, long long* forceLsnP);
  bool flushFlagsSayDone(int* flagsP, int64_t end, Errno* errP);
  Errno flushFileHeld(int flags, int64_t start, int64_t end);
  Errno beginAddrUpdates(FileUpdate* blockU, FileUpdate* inodeU, indBlockDesc* d);
  Errno changeAddrLogged(indBlockDesc* d, int64_t b, const fsDiskAddr* oldDiskAddrP,
                         const fsDiskAddr& newDA, int options, bool logging,
                         FileLogReservation* res, bool fetched);
  Errno appendPointerRecord(indBlockDesc* d, int64_t b, const fsDiskAddr& newDA,
                            CompoundLogRecordKind kind, FileLogReservation* res, long long* lsnP);
  // The size logged with block's change (its new address committed, or
  // the block freed), bounded to the data.
  Errno appendSizeRecord(bool lastBlockFreed, FileLogReservation* res, long long* lsnP,
                         int64_t block = -1, bool committed = false);
  void raiseInto(indBlockDesc* old, indBlockDesc* top, Buffer* nb, const fsDiskAddr& newDA, int n,
                 int fanL, int nMeta, FileLogReservation* res);
  Errno storeReplicationFactors(int d, int md, int m, int mm, bool fewer);
  void returnChunks();
  void resetDerived();
  Errno readRecordInto(Inode* recP, Buffer** bufPP);
  Errno readInodeHere(Inode* inodeP, Buffer** bufPP);
  Errno takeInRecord(const Inode& rec, bool haveRecord, bool keptPtrs);
  Errno validateAndDerive(const Inode& rec, bool keptPtrs);
  void applyGeometry(const InodeGeometry& geo);
  Errno deriveFileKind();
  // Frees a directory layout of the file's own (the file system's shared
  // one is kept) and forgets it.
  void dropDirLayout();
  Errno fillPseudoFromRecord(const Inode* rec, bool keptPtrs);
  Errno checkValidHeader(GenNum gen, int flags);
  void completeRead();
  void deletePseudo();
  RepDiskAddr keptRecordAddr() const;
  uint8_t* keptOwnSlot(int i, int R);
  const uint8_t* keptOwnSlot(int i, int R) const
  {
    return const_cast<FileMetadata*>(this)->keptOwnSlot(i, R);
  }
  void copyKeptSlots(uint8_t* slots, int n) const;
  bool fillChunks(int nChunks, int R, const DiskAddrContainer& array, int nDAs);
  static void setIndBlockSlotsRaw(uint8_t* p, int n);
  void noteWritten(const Inode& img, uint32_t seen, int options);
  Errno beginInodeWrite(LLOpenFile* f, int options, bool* begunP);
  bool sameGeometry(const InodeGeometry& geo) const;
  Errno mergeRecord(const Inode& rec, const InodeGeometry& geo);
  Errno refreshInodeFlags(LLOpenFile* f);
  void setCreatedGeometry(int fblockSize, int maxDataReplicas, int maxMetaReplicas);
  Errno setCreatedDirLayout();
  void finishCreation();
};

// The inode file that holds a cached file's record: the snapshot's for a
// snapshot file, else the file system's (InodeToOpenFile).  A table entry,
// as the metadata files' disk I/O is, so that tests can give their own.
extern LLOpenFile* (*fileInodeFileOf)(StripeGroup* sg, int snapId);

// A buffer for one inode record read or written and then let go; never
// none unless the page pool has none either.
Buffer* newInodeRecordBuffer(const StripeGroup* sg);

// Registers the block-tree and file-size log records (30-36, 39-41, 43)
// with their redo routines (FileMetadataRedo.cpp).
void registerFileLogRecords();

// The block cache's calls on a file's block addresses (FileBlockCalls.cpp,
// alone so that a test program can put its own in place): they forward to
// the members of the same names.
Errno allocDataBlock(FileMetadata* mdP, int64_t blockNum, int nSubblocks, fsDiskAddr* daP);
Errno updateDataBlockDiskAddr(FileMetadata* mdP, int64_t blockNum, const fsDiskAddr* oldP,
                              const fsDiskAddr& newDA, int options);
// Its option for an address the metanode has entered already (the two of a
// directory's split): the local copy takes it without queueing it for the
// metanode again, where it would later overwrite a newer change.
constexpr int UDA_METANODE_HAS_IT = 0x40;
// Raises the file's last allocation LSN to lsn: the log is forced past it
// before an inode or indirect block points at the new block.
void raiseLastAllocLsn(OpenFile* of, long long lsn);
// Frees an address once the log has passed lsn (-1: the deferred queue).
Errno deallocDiskAddr(FileMetadata* mdP, const fsDiskAddr& da, int64_t lsn, int flags);
// Makes the level-1 block of the data block exist, the tree grown.
Errno intendModifyIndirect(FileMetadata* mdP, int64_t blockNum);
// The block access's calls on the block map (FileBlockLookup.cpp, alone for
// the same reason): a data block's address (NULL for a hole), and a
// directory's split committed as one change of two of its blocks.
Errno retrieveDataBlockDiskAddr(FileMetadata* mdP, int64_t blockNum, unsigned* dittoP,
                                fsDiskAddr* daP);
Errno doubleUpdateDiskAddr(OpenFile* ofP, int64_t block1, const fsDiskAddr& old1,
                           const fsDiskAddr& new1, int64_t block2, const fsDiskAddr& old2,
                           const fsDiskAddr& new2, int64_t* lsnP);
// changeReplicationFactors with the request's four values in its order
// (FileBlockAlloc.cpp).
Errno fileChangeReplicationFactors(FileMetadata* mdP, int a, int b, int c, int d,
                                   vrfattrReasonCodeInfo* reasonsP);

// An online check of the allocation maps learns of the blocks in use that
// the maps cannot show yet: one address's replicas (always 0), and every
// block a cached file holds in memory only, its inode lock held
// (FileRecordIncore.cpp).
Errno updateOnlineFsckMap(StripeGroup* sgP, const fsDiskAddr* addr);
Errno openFileRecordIncoreAllocations(OpenFile* ofP);

// The single-inode write buffer and its mutex ("Inode I/O buffer").
extern Buffer* InodeIOBufP;
extern StaticThMutex InodeIOBufMutex;
