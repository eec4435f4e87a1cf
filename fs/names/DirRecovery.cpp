// The directory and new-inode log records: their registration, their redo
// routines for the replay of a failed node's log (the redo forms write the
// recorded bytes only; the hash table and free list of every replayed
// directory block are rebuilt just before the block is written), and the
// root directory's first block written when a file system is formatted.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/Checksum.h"
#include "fs/names/Direct.h"
#include "fs/ll/LLOpenFile.h"
#include "log/InodeRecoveryList.h"
#include "log/LogConfig.h"
#include "log/LogFields.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"
#include "logger/Assert.h"
#include "logger/ErrorLogSegment.h"
#include "stripe/StripeGroupDesc.h"
#include "classes/basic/ThreadNames.h"
#include "tasking/CurrentThreadName.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr Errno E_STALE_INODE = 225;            // an inode too far from its record
// A mknod record's variable part must have exactly this length. applyInodeRec copies it to the
// start of the inode's disk address area.
constexpr int DEVICE_DATA_LEN = 4;
// The largest variable part of a record, as the log's reader bounds it.
constexpr int MAX_VAR_LEN = 18432;
constexpr uint32_t HOOK_DIR_REDO = 0x0D140010;
constexpr uint32_t HOOK_DIR_FLUSH_CB = 0x0D140011;
constexpr uint32_t HOOK_INODE_REDO = 0x0D140012;

// Returns the sector size and hands out the inode size and the number of direct address slots.
// Both pointers must be given; the directory routines pass two locals and ignore what comes back
// in them.
int sectorSizeOf(StripeGroup* sgP, int* inodeSizeP, int* directP)
{
  int sector, block;
  sgLogGeometry(sgP, &sector, &block, inodeSizeP, directP);
  return sector;
}

}  // namespace

// Points fired by the namespace operations.
TriggerPoint tpLinkForceAndKill("KVLLinkFileForceAndKill",
                                "KVLLinkFile: Force log and kill daemon after spooling all log records");
TriggerPoint tpSymlinkForceAndKill("KVLSymlinkForceAndKill",
                                   "KVLSymlink: Force log and kill daemon after spooling all log records");
TriggerPoint tpMkdirForceAndKill("KVLMkdirForceAndKill",
                                 "KVLMkdir: Force log and kill daemon after spooling all log records");
TriggerPoint tpRmdirForceAndKill("KVLRmdirForceAndKill",
                                 "KVLRmdir: Force log and kill daemon after spooling all log records");
TriggerPoint tpRemoveForceAndKill("KVLRemoveForceAndKill",
                                  "KVLRemove: Force log and kill daemon after spooling all log records");
TriggerPoint tpRemoveForceFlushAndKill("KVLRemoveForceFlushAndKill",
                                       "KVLRemove: Force log, flush dir block, and kill daemon");
TriggerPoint tpRenameForceAndKill("KVLRenameForceAndKill",
                                  "KVLRename: Force log and kill daemon after spooling all log records");
TriggerPoint tpSymlinkFail("KVLSymlinkFail", "KVLSymlink: fail symlink after flushing data block");
TriggerPoint tpUseSpare("UseSpare", "KVLRename: force use of spare buffer");
TriggerPoint tpTestCompoundLogRecords("TestCompoundLogRecords",
                                      "KVLRename: Force log and kill daemon after spooling some log records");

// ---------------------------------------------------------------- redo forms

Errno Direct::dinsert(unsigned short start, short restLen, short level, const char* name,
                      FileUID fid, unsigned mode)
{
  int n = (int)strlen(name);
  if (n > DIR_MAX_NAME)
    return E_INVAL;
  // A block of a format before DIR_FILE_TYPE_VERSION may not be given a mode, so a record replayed
  // into one has to decode to mode 0.
  ASSERT(formatVersion() >= DIR_FILE_TYPE_VERSION || mode == 0);
  // start is a reference, not a byte offset, and has to go through refToOffset before any
  // arithmetic. The entry must then lie wholly between the header and the hash table.
  int off = refToOffset(start);
  int len = DEGeneric::entryLength(n, alignment());
  ASSERT(off >= hdrSize() && off + len <= hashTabOffset());
  DEGeneric::init(this, off, name, fid, mode, level);
  setEntryLenByte(off, len);
  // restLen is what was left of the free area once the entry was cut from its front. Zero means
  // that the entry took the whole area and there is no piece to write.
  if (restLen <= 0)
    return E_OK;
  // A remainder must be large enough to be a free piece of its own, and entry and remainder
  // together may not exceed one sector. The values come from the log, so a bad one is returned as
  // an error.
  if (restLen < dirfree::minLen || len + restLen > layoutP->sectorSize)
    return E_INVAL;
  ASSERT(off + len + restLen <= hashTabOffset());
  writeFreePiece(off + len, restLen);
  // The links are only cleared, and no neighbouring piece is touched. The list does not hold
  // together between redo and write, so nothing may allocate from the block until drebuild has
  // run.
  setFreePrev(off + len, 0);
  setFreeNext(off + len, 0);
  return E_OK;
}

// Turns the recorded bytes into one free piece. Neither the name nor its hash is needed, because
// the record gives the place and length; what lies there now is not compared with anything.
Errno Direct::ddelete(unsigned short start, short len)
{
  int off = refToOffset(start);
  ASSERT(off >= hdrSize() && off + len <= hashTabOffset());
  writeFreePiece(off, len);
  setFreePrev(off, 0);
  setFreeNext(off, 0);
  return E_OK;
}

// ---------------------------------------------------------------- registration

void InitDir()
{
  // Format and flags are those LogConfig already specifies for each type; what is added here is
  // the redo routine. This has to run before a log is replayed.
  static const LogRecordType dirTypes[] = {lrtDirEntryInsert, lrtDirEntryDelete};
  // A type added to this list also needs a case in readInodeRec, whose default branch fails an
  // assertion, and the right branch in applyInodeRec, whose default treats the record as a create.
  static const LogRecordType inodeTypes[] = {lrtFileCreate,    lrtFileNlinkChange,
                                             lrtDirCreate,     lrtSymlinkCreate,
                                             lrtMknodCreate,   lrtSnapFileNlinkChange,
                                             lrtFileDestroy};
  for (LogRecordType t : dirTypes)
    LogConfig::registerLogRecordFormat(t, LogConfig::specifiedFormat(t), RecoverDirEntry,
                                       LogConfig::specifiedFlags(t));
  for (LogRecordType t : inodeTypes)
    LogConfig::registerLogRecordFormat(t, LogConfig::specifiedFormat(t), RecoverFileInode,
                                       LogConfig::specifiedFlags(t));
}

// ---------------------------------------------------------------- directory records

Errno RecoverDirEntry(StripeGroup* sgP, LogRecovery* recP, LogFile* logP, LogRecordType type,
                      long long lsn, int pass, unsigned int* eofP)
{
  ASSERT(type == lrtDirEntryInsert || type == lrtDirEntryDelete);
  RepDiskAddr block, inodeDA;
  int16_t nSectors, start, lenOrRest, level = 0;
  int32_t dirInode;
  unsigned char word[4], gen[4];
  int nameLen = 0;
  // Too large for a comfortable stack frame, hence static, and one per thread so that replaying
  // threads do not share it. The extra byte is for the terminator added below, since the log
  // stores the name without one.
  static thread_local char name[MAX_VAR_LEN + 1];
  // The format letters match the arguments in order: r an address, 2 and 4 integers of that many
  // bytes, g four raw bytes, v a length with its bytes. They must agree with what the writer
  // appended. The second short after the inode address differs by type: the free rest behind an
  // inserted entry, or the length freed by a deletion.
  Errno rc = type == lrtDirEntryInsert
                 ? logP->getNextRecord(type, eofP, "r24r222ggv", &block, &nSectors, &dirInode,
                                       &inodeDA, &start, &lenOrRest, &level, word, gen, &nameLen,
                                       name)
                 : logP->getNextRecord(type, eofP, "r24r22", &block, &nSectors, &dirInode,
                                       &inodeDA, &start, &lenOrRest);
  // At the end of the log the code can be E_OK with *eofP set; the fields are then not filled and
  // must not be used.
  if (rc != E_OK || *eofP)
    return rc;
  ASSERT(nameLen <= DIR_MAX_NAME);
  name[nameLen] = 0;
  if (!block.isOK()) {
    TRACE_X(TRACE_LOG, 1, HOOK_DIR_REDO, "RecoverDirEntry: lsn 0x%llX block address unusable\n",
            lsn);
    return E_VALIDATE;
  }
  // The first pass reads the record and changes nothing. Later, a record up to and including the
  // block's done LSN is skipped: with a done LSN of 120, record 120 is passed over and 121
  // applied. Applying an older one could undo a later change already on disk.
  if (pass == 1 || lsn <= recP->getDoneLsn(block))
    return E_OK;
  Buffer* bufP;
  LogRecovery::Handle h;
  // The flush callback given here is what makes the block whole again before it is written;
  // without it the cleared links and the stale hash table would reach the disk.
  rc = recP->getData(block, nSectors, &bufP, &h, nullptr, nullptr, DirBlockFlushCallback, nullptr,
                     dirInode, inodeDA);
  if (rc != E_OK)
    return rc;
  int inodeSize, direct;
  Direct dir;
  // The record holds neither the directory's generation nor the block's number within it, so -1
  // stands in for both. The final 1 goes with bytes read from disk; KVLInitRootDir passes 0 for a
  // buffer it has just zeroed.
  rc = dir.dinitContig(sgDirLayout(sgP), sgP, FileUID{-1, GenNum(), 0}, -1, bufP->getDataAddr(),
                       nSectors * sectorSizeOf(sgP, &inodeSize, &direct), 1);
  if (rc != E_OK)
    return rc;
  if (type == lrtDirEntryInsert) {
    // The word is big-endian, with the inode number in the low bits and the file type above
    // typeShift. 309 | 1 << typeShift gives inode 309 and type 1, a regular file. The generation
    // is taken as raw bytes, without conversion.
    uint32_t w = getBE32(word);
    FileUID fid{(int)(w & dirent::inodeMask), GenNum(*reinterpret_cast<uint32_t*>(gen)), 0};
    rc = dir.dinsert((unsigned short)start, lenOrRest, level, name, fid,
                     dirModeOfType(w >> dirent::typeShift));
  } else {
    rc = dir.ddelete((unsigned short)start, lenOrRest);
  }
  if (rc != E_OK)
    return rc;
  // Reached only when the redo succeeded; on an error above, the buffer is not marked for writing.
  recP->makeBufDirty(h);
  auto* listP = static_cast<InodeRecoveryList*>(recP->getInodeRecoveryList());
  // The directory's inode is listed only if both the block and that inode have at least two
  // copies. The list is optional, and a caller may replay without one.
  if (listP != nullptr && block.nValidDiskAddrs >= 2 && inodeDA.nValidDiskAddrs >= 2)
    return listP->addInode(dirInode, 0, inodeDA, InodeRecoveryList::noFlags);
  return E_OK;
}

Errno DirBlockFlushCallback(StripeGroup* sgP, LogRecovery* recP, LogRecovery::FlushCBReason reason,
                            Buffer* bufP, LogRecovery::Handle h, Errno err, void* argP)
{
  // Only the call before the write is handled here; the other reasons go to the common callback
  // for replicated blocks.
  if (reason != LogRecovery::beforeWrite)
    return UpdateLogger::RepBlockFlushCallback(sgP, recP, reason, bufP, h, err, argP);
  int inodeSize, direct;
  Direct dir;
  // The Direct used by the redo was local to RecoverDirEntry, so a new one is laid over the
  // buffer, its length taken from the handle.
  Errno rc = dir.dinitContig(sgDirLayout(sgP), sgP, FileUID{-1, GenNum(), 0}, -1,
                             bufP->getDataAddr(), recP->getBufNSectors(h) * sectorSizeOf(sgP, &inodeSize, &direct), 1);
  if (rc == E_OK) {
    // The rebuild has to precede the check, which would otherwise judge a hash table that does not
    // yet know the replayed entries.
    rc = dir.drebuild();
    if (rc == E_OK) {
      Errno checkRc = dir.check();
      ASSERT_TEXT(checkRc == 0, "checkRc == 0");
    } else if (rc == E_DIR_REBUILD) {
      // A failed rebuild is reported as a validation error; other codes pass through unchanged.
      rc = E_VALIDATE_INCOMPLETE;
    }
  }
  TRACE_X(TRACE_LOG, 3, HOOK_DIR_FLUSH_CB, "DirBlockFlushCallback: rebuild rc %d\n", rc);
  return rc;
}

// ---------------------------------------------------------------- inode records

namespace {

// Holds the fields of all the inode record types together. readInodeRec fills those its type
// carries and the rest stay zero.
struct InodeRec {
  RepDiskAddr addr;
  int16_t nSectors = 0;
  int64_t objectVersion = 0;
  unsigned char header[LOG_INODE_FIELD_SIZE];
  int varLen = 0;
  char var[MAX_VAR_LEN];
  int16_t nlink = 0;
  // Seconds and nanoseconds of mtime, then of ctime, as logged; the nanoseconds may exceed a full
  // second.
  int32_t times[4] = {};
  int32_t snapId = 0;
  unsigned char gen[4] = {};
};

Errno readInodeRec(LogFile* logP, LogRecordType type, unsigned* eofP, InodeRec* r)
{
  switch (type) {
    case lrtFileCreate:
    case lrtDirCreate:
    case lrtSymlinkCreate:
    case lrtMknodCreate: {
      Errno rc = logP->getNextRecord(type, eofP, "r2iv", &r->addr, &r->nSectors, r->header,
                                     &r->varLen, r->var);
      // Create records have no version field of their own, so it is taken from the inode header
      // they carry. RecoverFileInode can then compare versions alike for all types.
      r->objectVersion = (int64_t)getBE64(r->header + inode_off::objectVersion);
      return rc;
    }
    case lrtFileNlinkChange:
      return logP->getNextRecord(type, eofP, "r282", &r->addr, &r->nSectors, &r->objectVersion,
                                 &r->nlink);
    case lrtSnapFileNlinkChange:
      return logP->getNextRecord(type, eofP, "r28244444", &r->addr, &r->nSectors,
                                 &r->objectVersion, &r->nlink, &r->times[0], &r->times[1],
                                 &r->times[2], &r->times[3], &r->snapId);
    case lrtFileDestroy:
      return logP->getNextRecord(type, eofP, "r28g", &r->addr, &r->nSectors, &r->objectVersion,
                                 r->gen);
    default:
      ASSERT_FAIL("bad recType in RecoverFileInode");
      return E_INVAL;
  }
}

// Carries surplus nanoseconds into the seconds: 100 s and 1500000000 ns become 101 s and 500000000
// ns. The sum is formed in 64 bits because it would overflow 32.
InodeTime normalised(int32_t sec, int32_t nsec)
{
  constexpr int64_t NS = 1000000000;
  int64_t t = (int64_t)sec * NS + nsec;
  return InodeTime{(uint32_t)(t / NS), (uint32_t)(t % NS)};
}

void invalidateAddrs(Inode& ino, int nSlots, int diskAddrSize)
{
  // All bits set reads back as an unset disk address; zeroed slots would not, so this must follow
  // the clearing of the inode.
  memset(ino.diskAddrs(), 0xFF, (size_t)nSlots * diskAddrSize);
}

// Link count records change single fields in place, while create and destroy records rewrite the
// whole inode. The caller has already settled that the version fits, and must seal the inode
// afterwards.
Errno applyInodeRec(StripeGroup* sgP, LogFile* logP, LogRecordType type, const InodeRec& r,
                    Inode& ino, int inodeSize, int nSlots)
{
  int das = sgDirDiskAddrSize(sgP);
  switch (type) {
    case lrtFileNlinkChange:
      ino.setNlink(r.nlink);
      break;
    case lrtSnapFileNlinkChange:
      ino.setNlink(r.nlink);
      ino.setTime(inode_off::mtime, normalised(r.times[0], r.times[1]));
      ino.setTime(inode_off::ctime, normalised(r.times[2], r.times[3]));
      ino.setFileModifiedSnapId((uint32_t)r.snapId);
      break;
    case lrtFileDestroy:
      memset(ino.bytes(), 0, inodeSize);
      ino.setGeneration(GenNum(*reinterpret_cast<const uint32_t*>(r.gen)));
      ino.setStatus(INODE_DELETED);
      invalidateAddrs(ino, nSlots, das);
      break;
    default: {
      // Tested before the inode is cleared, so a refused record leaves the buffer as it was.
      if (type == lrtMknodCreate && r.varLen != DEVICE_DATA_LEN)
        return E_INVAL;
      memset(ino.bytes(), 0, inodeSize);
      memcpy(ino.bytes(), r.header, LOG_INODE_FIELD_SIZE);
      // With INDIRECTION_INODE the area holds data in place of addresses, such as a device number,
      // and stays zero until that is copied in.
      if (ino.indirectionLevel() != INDIRECTION_INODE)
        invalidateAddrs(ino, nSlots, das);
      if (type == lrtDirCreate || (type == lrtSymlinkCreate && r.varLen > 0)) {
        RepDiskAddr first;
        Errno rc = first.importDA(r.var, r.varLen, das, logP->desc.fieldsNeedSwap());
        if (rc != E_OK)
          return rc;
        DiskAddrContainer c;
        c.init(ino.bytes() + inode_off::diskAddrs, das, nSlots);
        // With two data replicas the address fills slots 0 and 1, and slot 2 stays invalid. The
        // lower bound of 1 stores at least one copy even if the inode gives no replica count.
        first.putIntoArray(&c, 0, std::max(1, ino.maxDataReplicas()));
      } else if (type == lrtMknodCreate) {
        memcpy(ino.diskAddrs(), r.var, DEVICE_DATA_LEN);
      }
    }
  }
  // Needed for every type: a destroy has just zeroed the version, and a link count change must
  // advance it. Going from 10 to 11 here is what lets the next record, 12, pass the version test.
  putBE64(ino.bytes() + inode_off::objectVersion, (uint64_t)r.objectVersion);
  return E_OK;
}

// A create record whose inode has been written since: the inode is live,
// of the created generation and still at the record's version.  Owner,
// mode and time changes are not logged and leave the version alone, so
// applying the record again would take back such a change that was written
// (and synced) after the create.
bool createAlreadyWritten(LogRecordType type, const InodeRec& r, const Inode& ino)
{
  if (type != lrtFileCreate && type != lrtDirCreate && type != lrtSymlinkCreate &&
      type != lrtMknodCreate)
    return false;
  // The cast is for reading only. The image holds just the logged header, so nothing beyond
  // LOG_INODE_FIELD_SIZE may be read through it.
  Inode created(const_cast<unsigned char*>(r.header));
  return ino.objectVersion() == r.objectVersion && ino.status() != INODE_DELETED &&
         ino.generation().raw == created.generation().raw;
}

}  // namespace

Errno RecoverFileInode(StripeGroup* sgP, LogRecovery* recP, LogFile* logP, LogRecordType type,
                       long long lsn, int pass, unsigned int* eofP)
{
  static thread_local InodeRec r;
  // The record outlives the call, so it is reset; otherwise fields of the previous record would
  // show in types that do not carry them.
  r = InodeRec();
  Errno rc = readInodeRec(logP, type, eofP, &r);
  if (rc != E_OK || *eofP)
    return rc;
  if (!r.addr.isOK()) {
    TRACE_X(TRACE_LOG, 1, HOOK_INODE_REDO, "RecoverFileInode: lsn 0x%llX inode address unusable\n",
            lsn);
    return E_VALIDATE;
  }
  int inodeSize, nSlots;
  int sectorSize = sectorSizeOf(sgP, &inodeSize, &nSlots);
  // The record's address is the inode's own and its second field the
  // inode's length in sectors: the inode lies at the start of what is read.
  if (r.nSectors * sectorSize != inodeSize)
    return logRecordDamaged("an inode sector count other than the file system's", type, lsn);
  // This comes after the address and length tests, so a damaged record is already reported on the
  // first pass.
  if (pass == 1 || lsn <= recP->getDoneLsn(r.addr))
    return E_OK;
  Buffer* bufP;
  LogRecovery::Handle h;
  // Unlike a directory block, the inode is validated as it is read, and the default callback is
  // enough because the inode is sealed here rather than at the write.
  rc = recP->getData(r.addr, r.nSectors, &bufP, &h, validateInode, inodeSizeArg(inodeSize),
                     LogRecovery::DefaultFlushCB, nullptr, -1, *RepDiskAddr::nullRepDA);
  if (rc != E_OK)
    return rc;
  Inode ino(bufP->getDataAddr());
  int64_t have = ino.objectVersion();
  if (have > r.objectVersion || createAlreadyWritten(type, r, ino))
    return E_OK;
  // A newer inode has already returned, so this catches a gap: with 10 on disk, records 10 and 11
  // go on and 13 is refused, since the changes between are not there.
  if (r.objectVersion != have && r.objectVersion != have + 1) {
    if (AssertOnStructureError && currentThreadName() != thnVrfsckCommand) {
      char text[128];
      snprintf(text, sizeof text, "RecoverFileInode inodeP->objectVersion %d logInode.objectVersion %d",
               (int)have, (int)r.objectVersion);
      ASSERT_FAIL(text);
    }
    TRACE_X(TRACE_LOG, 1, HOOK_INODE_REDO,
            "RecoverFileInode: type %d objectVersion %lld against the inode's %lld\n", (int)type,
            (long long)r.objectVersion, (long long)have);
    return E_STALE_INODE;
  }
  rc = applyInodeRec(sgP, logP, type, r, ino, inodeSize, nSlots);
  if (rc != E_OK)
    return rc;
  // Sealing comes last so that it covers all the fields just changed and validateInode accepts the
  // inode when it is next read.
  ino.seal(inodeSize);
  recP->makeBufDirty(h);
  return E_OK;
}

// ---------------------------------------------------------------- root directory

Errno KVLInitRootDir(StripeGroup* sgP, LLOpenFile& rootDir, Buffer* bufP)
{
  // The buffer must hold a full file block, since that many bytes are cleared next.
  ASSERT_TEXT(bufP->getDataLen() >= rootDir.dataBytesPerFileBlock,
              "bufP->getDataLen() >= f.getDataBytesPerFileBlock()");
  memset(bufP->getDataAddr(), 0, rootDir.dataBytesPerFileBlock);
  // Direct works through a pointer to its layout, so this local has to outlive dir.
  DirLayout layout;
  layout.init(rootDir.sgDescP, rootDir.sgDescP->subblocksPerDirBlock);
  FileUID root{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), 0};
  Direct dir;
  dir.dinitContig(&layout, sgP, root, 0, bufP->getDataAddr(), bufP->getDataLen(), 0);
  // The second argument becomes the target of "..": the root directory is its own parent.
  dir.dmkdir(layout.dirBlockSize, root);
  RepDiskAddr da;
  return rootDir.append(bufP, &da);
}
