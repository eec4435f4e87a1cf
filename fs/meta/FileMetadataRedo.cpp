// Redo of a file's block-tree and file-size log records after a node
// failure.  Pass 1 only reads and checks each record; pass 2 applies it to
// the block in the recovery's cache unless the block on disk already holds
// it (its done LSN).  Indirect blocks rely on the done LSN alone; the
// inode's object version makes the inode records idempotent.
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/ll/BlockValidate.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/Inode.h"
#include "log/InodeRecoveryList.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// Stands in for a sector size of zero or less, so that the division in inodeRecordSectors always
// has a positive divisor.
constexpr int UNKNOWN_SECTOR_SIZE_FALLBACK = 512;
constexpr int MAX_TREE_LEVEL = INDIRECTION_INDIRECT_MAX;
constexpr int MAX_SUBBLOCKS_PER_BLOCK = 128;
constexpr int MAX_ENTRY_REPLICAS = 2;

uint8_t* u8(Buffer* b) { return reinterpret_cast<uint8_t*>(b->getDataAddr()); }

// Turns sector counts into bytes and back. With 512-byte sectors, a count of 32 stands for 16384
// bytes.
int sectorSizeOf(StripeGroup* sgP)
{
  int s = sgP->sgDesc.sectorSize;
  return s <= 0 ? UNKNOWN_SECTOR_SIZE_FALLBACK : s;
}

// Checked before a replica count from a log record is used as a multiplier in a bounds check or as
// a slot index, so that zero or a negative count cannot slip through either.
bool replicasOK(int16_t n) { return n >= 1 && n <= MAX_ENTRY_REPLICAS; }

// The offset is in bytes from p, not in slots; callers pass the end of a block's header or the
// inode's address field.
DiskAddr48* slotsAt(uint8_t* p, int off) { return reinterpret_cast<DiskAddr48*>(p + off); }

// An indirect block's record of the file named by the inode's record address.
void listInode(LogRecovery* recP, int32_t inodeNum, int32_t snapId, const RepDiskAddr& block,
               const RepDiskAddr& inodeAddr)
{
  // Only a file with at least two valid addresses for both the changed block and its inode is
  // listed; with fewer in either one, the call does nothing.
  if (block.nValidDiskAddrs < 2 || inodeAddr.nValidDiskAddrs < 2)
    return;
  // The recovery may have no list; the redo then goes on without noting the file.
  auto* listP = static_cast<InodeRecoveryList*>(recP->getInodeRecoveryList());
  if (listP != nullptr)
    listP->addInode(inodeNum, snapId, inodeAddr, InodeRecoveryList::noFlags);
}

// Records written while the node's cached address of a snapshot's inode
// lacked its length carry no count: an inode's.
int16_t inodeRecordSectors(StripeGroup* sgP, int16_t nSectors)
{
  // For example, a count of 0 with 4096-byte inodes and 512-byte sectors gives 8; any other count
  // is used as it was logged.
  return nSectors != 0 ? nSectors : int16_t(sgP->sgDesc.inodeSize / sectorSizeOf(sgP));
}

// The inode's block for an inode record in pass 2, or none when the block
// already holds it; *recPP the inode's bytes within it.
Errno inodeToRedo(StripeGroup* sgP, LogRecovery* recP, const RepDiskAddr& addr, int16_t nSectors,
                  long long lsn, uint8_t** recPP, LogRecovery::Handle* hP)
{
  *recPP = nullptr;
  // A record at or below the done LSN is already in the block. With a done LSN of 500, record 500
  // is skipped and 501 is fetched. The skip returns E_OK with *recPP null, which is how redoInode
  // tells it from a block to change.
  if (lsn <= recP->getDoneLsn(addr))
    return E_OK;
  Buffer* b = nullptr;
  // The fetch names validateInode as its check. Unlike the indirect-block fetches, it passes no
  // owning inode: -1 and the null address stand in those places.
  Errno e = recP->getData(addr, inodeRecordSectors(sgP, nSectors), &b, hP, validateInode,
                          inodeSizeArg(sgP->sgDesc.inodeSize), LogRecovery::DefaultFlushCB,
                          nullptr, -1, *RepDiskAddr::nullRepDA);
  if (e == E_OK)
    *recPP = u8(b);
  return e;
}

// Pass 2 of an inode record: applies the change when the inode is older
// than the record; the buffer is dirtied whenever the record was newer than
// the block.
template <class Change>
Errno redoInode(StripeGroup* sgP, LogRecovery* recP, const RepDiskAddr& addr, int16_t nSectors,
                long long lsn, int64_t version, Change change)
{
  // The two guards work in turn: inodeToRedo drops records that the done LSN covers, then the
  // object version decides whether the inode itself still needs the change. The caller's change
  // only edits fields; the version, the checksum and the dirtying are handled here.
  uint8_t* rec = nullptr;
  LogRecovery::Handle h = nullptr;
  Errno e = inodeToRedo(sgP, recP, addr, nSectors, lsn, &rec, &h);
  // A null rec with E_OK means there is nothing to redo, so h was never filled in and must not be
  // used.
  if (e != E_OK || rec == nullptr)
    return e;
  int64_t have = (int64_t)getBE64(rec + inode_off::objectVersion);
  // If the inode is at version 7 and the record carries 8, the change is made and the inode
  // becomes 8. At 8 or 9 its fields stay as they are, so an older record cannot overwrite newer
  // values.
  if (have < version) {
    change(rec);
    putBE64(rec + inode_off::objectVersion, (uint64_t)version);
    int size = sgP->sgDesc.inodeSize;
    // The checksum comes last because it has to cover both the change and the new version; any
    // store into the record after this would leave it stale.
    putBE32(rec + inode_off::checksum, CalcChecksum(rec, size, inode_off::checksum));
  }
  // An inode already at the record's version is dirtied too, though nothing in it changed. One at
  // a higher version is left undirtied.
  if (have <= version)
    recP->makeBufDirty(h);
  return E_OK;
}

bool indirectChecksOK(StripeGroup* sgP, const RepDiskAddr& block, int16_t level, int64_t index)
{
  (void)sgP;
  // Level 0 is refused because these records describe indirect blocks, which start at level 1.
  // Both passes run this check before anything else, so a bad record already fails in pass 1.
  return block.isALLOC() && level >= 1 && level <= MAX_TREE_LEVEL && index >= 0;
}

}  // namespace

// Rebuilds the whole block from the record alone: zeroed, given a header, and filled with empty
// slots. Pointer changes logged later for the same block then find a valid header to check
// against.
Errno doRecoverIndirectCreate(StripeGroup* sgP, LogRecovery* recP, LogRecordType type,
                              long long lsn, int pass, const RepDiskAddr& block, int16_t nSectors,
                              int32_t inodeNum, int32_t snapId, const RepDiskAddr& inodeAddr,
                              GenNum gen, int16_t level, int64_t index)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  // The logged length must be exactly one indirect block, since the memset below clears that many
  // bytes of the fetched buffer.
  if (!indirectChecksOK(sgP, block, level, index) ||
      nSectors * sectorSizeOf(sgP) != d.indirectBlockSize)
    return E_VALIDATE;
  // The pass is tested first, so pass 1 ends here without asking for the done LSN.
  if (pass != 2 || lsn <= recP->getDoneLsn(block))
    return E_OK;
  Buffer* b = nullptr;
  LogRecovery::Handle h = nullptr;
  // No validator is given, because what the disk holds here need not be an indirect block yet; all
  // of it is overwritten below.
  Errno e = recP->getData(block, nSectors, &b, &h, nullptr, nullptr,
                          UpdateLogger::RepBlockFlushCallback, nullptr, inodeNum, inodeAddr);
  if (e != E_OK)
    return e;
  char* p = b->getDataAddr();
  std::memset(p, 0, (size_t)d.indirectBlockSize);
  buildIndBlockHeader(p, gen, (uint64_t)index, (uint32_t)inodeNum, level);
  // Slots start as ditto addresses only for the snapshot record type with a nonzero snapshot id. A
  // plain record arrives with snapId 0, and its slots start invalid.
  bool ditto = type == lrtSnapIndirectCreate && snapId != 0;
  setIndBlockSlots(p, 0, d.diskAddrsPerIndBlock,
                   ditto ? *DiskAddr48::dittoDiskAddrP : *DiskAddr48::invalidDiskAddrP);
  recP->makeBufDirty(h);
  listInode(recP, inodeNum, snapId, block, inodeAddr);
  return E_OK;
}

Errno doRecoverIndirectPtrChange(StripeGroup* sgP, LogRecovery* recP, long long lsn, int pass,
                                 const RepDiskAddr& block, int16_t nSectors, int32_t inodeNum,
                                 int32_t snapId, const RepDiskAddr& inodeAddr, int16_t level,
                                 int64_t index, int32_t ptrnum, int16_t replicas,
                                 const RepDiskAddr& newAddr)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  // Entry ptrnum takes up replicas slots in a row, so the bound is on slots, not entries. Entry 4
  // with 2 replicas needs slots 8 and 9, and so at least 10 slots in the block.
  if (!indirectChecksOK(sgP, block, level, index) || !replicasOK(replicas) || ptrnum < 0 ||
      (int64_t)(ptrnum + 1) * replicas > d.diskAddrsPerIndBlock)
    return E_VALIDATE;
  if (pass != 2 || lsn <= recP->getDoneLsn(block))
    return E_OK;
  // Unlike a create, a pointer change edits existing contents, so the block must prove to be the
  // one meant: same inode number, level and index. A mismatch comes back as the fetch's error and
  // nothing is written.
  IndBlockExpected want{(uint32_t)inodeNum, level, (uint64_t)index};
  Buffer* b = nullptr;
  LogRecovery::Handle h = nullptr;
  Errno e = recP->getData(block, nSectors, &b, &h, ValidateIndBlock, &want,
                          UpdateLogger::RepBlockFlushCallback, nullptr, inodeNum, inodeAddr);
  if (e != E_OK)
    return e;
  // The slots begin after the block's header. The entry is stored as an absolute value, so redoing
  // it gives the same result.
  newAddr.putIntoArray(slotsAt(u8(b), INDBLOCK_HEADER_SIZE), ptrnum, replicas, d.diskAddrSize);
  recP->makeBufDirty(h);
  listInode(recP, inodeNum, snapId, block, inodeAddr);
  return E_OK;
}

Errno RecoverIndirectCreate(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                            LogRecordType type, long long lsn, int pass, unsigned int* eofP)
{
  RepDiskAddr block, inodeAddr;
  int16_t nSectors = 0, level = 0;
  int32_t inodeNum = 0, snapId = 0;
  GenNum gen;
  int64_t index = 0;
  const char* fmt = LogConfig::specifiedFormat(type);
  // The arguments must follow the field order of the type's format. The snapshot form has the
  // snapshot id between the inode number and the inode address; the plain form leaves snapId at 0.
  Errno e = type == lrtSnapIndirectCreate
                ? logP->getNextRecord(type, eofP, fmt, &block, &nSectors, &inodeNum, &snapId,
                                      &inodeAddr, &gen, &level, &index)
                : logP->getNextRecord(type, eofP, fmt, &block, &nSectors, &inodeNum, &inodeAddr,
                                      &gen, &level, &index);
  // At the end of the log the fields were not filled in, so they must not be checked or applied.
  if (e != E_OK || *eofP)
    return e;
  return doRecoverIndirectCreate(sgP, recP, type, lsn, pass, block, nSectors, inodeNum, snapId,
                                 inodeAddr, gen, level, index);
}

Errno RecoverIndirectPtrChange(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                               LogRecordType type, long long lsn, int pass, unsigned int* eofP)
{
  RepDiskAddr block, inodeAddr, newAddr;
  int16_t nSectors = 0, level = 0, replicas = 0;
  int32_t inodeNum = 0, snapId = 0, ptrnum = 0;
  int64_t index = 0;
  const char* fmt = LogConfig::specifiedFormat(type);
  // Only the snapshot id separates the two layouts. The 1 and 2 variants are read alike, with the
  // replica count taken from the record rather than from its type.
  bool snap = type == lrtSnapIndirectPtrChange1 || type == lrtSnapIndirectPtrChange2;
  Errno e = snap ? logP->getNextRecord(type, eofP, fmt, &block, &nSectors, &inodeNum, &snapId,
                                       &inodeAddr, &level, &index, &ptrnum, &replicas, &newAddr)
                 : logP->getNextRecord(type, eofP, fmt, &block, &nSectors, &inodeNum, &inodeAddr,
                                       &level, &index, &ptrnum, &replicas, &newAddr);
  if (e != E_OK || *eofP)
    return e;
  return doRecoverIndirectPtrChange(sgP, recP, lsn, pass, block, nSectors, inodeNum, snapId,
                                    inodeAddr, level, index, ptrnum, replicas, newAddr);
}

Errno RecoverFilePtrChange(StripeGroup* sgP, LogRecovery* recP, LogFile* logP, LogRecordType type,
                           long long lsn, int pass, unsigned int* eofP)
{
  RepDiskAddr inodeAddr, newAddr;
  int16_t nSectors = 0, replicas = 0;
  int64_t version = 0;
  int32_t ptrnum = 0;
  Errno e = logP->getNextRecord(type, eofP, LogConfig::specifiedFormat(type), &inodeAddr,
                                &nSectors, &version, &ptrnum, &replicas, &newAddr);
  if (e != E_OK || *eofP)
    return e;
  // The same slot arithmetic as for indirect blocks, but bounded by the addresses that fit in the
  // inode.
  if (!inodeAddr.isALLOC() || !replicasOK(replicas) || ptrnum < 0 ||
      (int64_t)(ptrnum + 1) * replicas > sgP->sgDesc.diskAddrsPerInode)
    return E_VALIDATE;
  if (pass != 2)
    return E_OK;
  const int daSize = sgP->sgDesc.diskAddrSize;
  // The lambda runs inside redoInode, before it returns, so capturing the locals by reference is
  // sound.
  return redoInode(sgP, recP, inodeAddr, nSectors, lsn, version, [&](uint8_t* r) {
    newAddr.putIntoArray(slotsAt(r, inode_off::diskAddrs), ptrnum, replicas, daSize);
  });
}

Errno RecoverFileSizeChange(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                            LogRecordType type, long long lsn, int pass, unsigned int* eofP)
{
  // One routine serves both types and branches on the type twice, so a third type registered here
  // would be read with the plain layout.
  ASSERT_TEXT(type == lrtFileSizeChange || type == lrtSnapFileSizeChange,
              "unexpected recType in RecoverFileSizeChange");
  RepDiskAddr inodeAddr;
  int16_t nSectors = 0;
  int64_t version = 0, fileSize = 0, nFullBlocks = 0;
  int32_t lastSubblocks = 0, modSnapId = 0;
  const char* fmt = LogConfig::specifiedFormat(type);
  Errno e = type == lrtSnapFileSizeChange
                ? logP->getNextRecord(type, eofP, fmt, &inodeAddr, &nSectors, &version, &fileSize,
                                      &nFullBlocks, &lastSubblocks, &modSnapId)
                : logP->getNextRecord(type, eofP, fmt, &inodeAddr, &nSectors, &version, &fileSize,
                                      &nFullBlocks, &lastSubblocks);
  if (e != E_OK || *eofP)
    return e;
  // The limit of 128 also ensures that the subblock count fits the single byte it is stored in.
  if (!inodeAddr.isALLOC() || fileSize < 0 || nFullBlocks < 0 || lastSubblocks < 0 ||
      lastSubblocks > MAX_SUBBLOCKS_PER_BLOCK)
    return E_VALIDATE;
  if (pass != 2)
    return E_OK;
  return redoInode(sgP, recP, inodeAddr, nSectors, lsn, version, [&](uint8_t* r) {
    putBE64(r + inode_off::fileSize, (uint64_t)fileSize);
    putBE64(r + inode_off::nFullBlocks, (uint64_t)nFullBlocks);
    r[inode_off::lastBlockSubblocks] = (uint8_t)lastSubblocks;
    // A plain record carries no snapshot id, so the inode's field keeps its value instead of being
    // overwritten with the local 0.
    if (type == lrtSnapFileSizeChange)
      putBE32(r + inode_off::fileModifiedSnapId, (uint32_t)modSnapId);
  });
}

Errno RecoverFileIndLevelChange(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                                LogRecordType type, long long lsn, int pass, unsigned int* eofP)
{
  RepDiskAddr inodeAddr, newAddr;
  int16_t nSectors = 0, level = 0, replicas = 0;
  int64_t version = 0;
  Errno e = logP->getNextRecord(type, eofP, LogConfig::specifiedFormat(type), &inodeAddr,
                                &nSectors, &version, &level, &replicas, &newAddr);
  if (e != E_OK || *eofP)
    return e;
  // Level 0 is accepted here, unlike in the indirect-block records, since this is the level of the
  // inode's own tree.
  if (!inodeAddr.isALLOC() || level < 0 || level > MAX_TREE_LEVEL || !replicasOK(replicas))
    return E_VALIDATE;
  if (pass != 2)
    return E_OK;
  const StripeGroupDesc& d = sgP->sgDesc;
  return redoInode(sgP, recP, inodeAddr, nSectors, lsn, version, [&](uint8_t* r) {
    DiskAddr48* slots = slotsAt(r, inode_off::diskAddrs);
    newAddr.putIntoArray(slots, 0, replicas, d.diskAddrSize);
    // The new address becomes entry 0 and the inode's only one. With 2 replicas it fills slots 0
    // and 1, and every slot from 2 on is made invalid, so no pointer of the former level remains.
    for (int i = replicas; i < d.diskAddrsPerInode; i++)
      slots[i] = *DiskAddr48::invalidDiskAddrP;
    uint8_t& sl = r[inode_off::statusLevel];
    // The level shares its byte with the low three bits, which are kept. A byte of 9 (level 1, low
    // bits 1) changed to level 2 becomes 1 | 16 = 17.
    sl = (uint8_t)((sl & 7) | (level << 3));
  });
}

// The snapshot forms share the routines of the plain ones.
Errno RecoverSnapIndirectCreate(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                                LogRecordType type, long long lsn, int pass, unsigned int* eofP)
{
  return RecoverIndirectCreate(sgP, recP, logP, type, lsn, pass, eofP);
}

Errno RecoverSnapIndirectPtrChange(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                                   LogRecordType type, long long lsn, int pass,
                                   unsigned int* eofP)
{
  return RecoverIndirectPtrChange(sgP, recP, logP, type, lsn, pass, eofP);
}

void registerFileLogRecords()
{
  struct Entry {
    LogRecordType type;
    LogRecoverFn fn;
  };
  // A log record type is redone by the routine paired with it here, so a new type needs its own
  // row. Both file-size types share one routine directly.
  static const Entry table[] = {
      {lrtIndirectCreate, RecoverIndirectCreate},
      {lrtIndirectPtrChange1, RecoverIndirectPtrChange},
      {lrtFilePtrChange1, RecoverFilePtrChange},
      {lrtIndirectPtrChange2, RecoverIndirectPtrChange},
      {lrtFilePtrChange2, RecoverFilePtrChange},
      {lrtFileSizeChange, RecoverFileSizeChange},
      {lrtFileIndLevelChange, RecoverFileIndLevelChange},
      {lrtSnapIndirectCreate, RecoverSnapIndirectCreate},
      {lrtSnapIndirectPtrChange1, RecoverSnapIndirectPtrChange},
      {lrtSnapIndirectPtrChange2, RecoverSnapIndirectPtrChange},
      {lrtSnapFileSizeChange, RecoverFileSizeChange},
  };
  for (const Entry& t : table) {
    Errno e = LogConfig::registerLogRecordFormat(t.type, LogConfig::specifiedFormat(t.type), t.fn,
                                                 LogConfig::specifiedFlags(t.type));
    ASSERT_TEXT(e == E_OK, "FileMetadata::classInit");
  }
}
