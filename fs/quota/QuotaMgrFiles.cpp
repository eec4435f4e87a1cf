// The quota manager's files: its start with the file system's manager, the
// quota files created or opened and loaded, entries written at dense record
// positions (a blank record always after the last), positions given back,
// syncs, the end, and quota files of types no longer enabled set aside.
#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/ParseStr.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/names/Create.h"
#include "fs/names/Direct.h"
#include "fs/names/DirOps.h"
#include "fs/names/FSOperation.h"
#include "fs/quota/QuotaMgr.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

namespace {

constexpr int SET_REPL_FACTORS_CMD = 21;
const FileUID kRootDir{ROOT_DIR_INODE, GenNum(GenNum::any), 0};

// Returns the place of the number, not the number, so callers read it and set it through the same
// call. A change lives in memory until sgWriteSGDescAndBcast writes the descriptor.
int32_t* descInodeOf(StripeGroup* sg, int type)
{
  return type == 0 ? &sg->sgDesc.userQFInode : &sg->sgDesc.groupQFInode;
}

bool hasQuotaFile(StripeGroup* sg, int type)
{
  // Both -1 and 0 mean that the type has no file; -1 is what this code stores when it takes a file
  // away.
  int32_t ino = *descInodeOf(sg, type);
  return ino != -1 && ino != 0;
}

// The text goes out through "%s", so a percent sign in a message is never taken as a format.
void printError(int number, const char* text) { consprintf(stderr, "%s", CatGets(8, number, text)); }

}  // namespace

// Without options, or without "quota=" among them, both flags are 0 and the result is still E_OK;
// only a "quota=" value that names neither type is an error.
Errno quotaTypesEnabled(const char* options, uint32_t enabled[QUOTA_TYPES])
{
  enabled[0] = enabled[1] = 0;
  // Room for both names with one separator: 9 + 1 + 10 = 20 characters. The names are searched as
  // substrings, so their order does not matter.
  char value[32];
  if (options == nullptr || parseOptions(options, "quota=", value, 31) == nullptr)
    return E_OK;
  enabled[0] = std::strstr(value, "userquota") != nullptr;
  enabled[1] = std::strstr(value, "groupquota") != nullptr;
  return enabled[0] || enabled[1] ? E_OK : E_INVAL;
}

QuotaMgr::QuotaMgr(StripeGroup* sg, Errno* err)
    : posMutex(mtxQuotaFilePos),
      sgP(sg),
      computeShareMutex(mtxComputeShare),
      computeShareCond(&computeShareMutex, cvWaitForComputeShare),
      onlineQuotacheckMgrMutex(mtxOnlineManagerQuotacheck)
{
  *err = E_OK;
  // A constructor cannot return an error, so a table that cannot be had is reported through *err.
  // The caller must look at it before it starts the manager.
  for (int t = 0; t < QUOTA_TYPES; t++) {
    entryTable[t] = new (std::nothrow) QuotaHashTab(QUOTA_HASH_BUCKETS);
    if (entryTable[t] == nullptr)
      *err = E_NOMEM;
  }
}

QuotaMgr::~QuotaMgr()
{
  // The destructor writes nothing and closes no quota file. SyncQuotaMgr and DeleteOpenInstances
  // must have run before it.
  ASSERT_TEXT(clean || sgP->isPanicked(), "clean == true || sgP->isPanicked()");
  for (int t = 0; t < QUOTA_TYPES; t++) {
    delete entryTable[t];
    delete shadowTable[t];
  }
  delete[] checkBitmapP;
  while (retiredP != nullptr) {
    QuotaEntry* e = retiredP;
    // The link is read before the entry that holds it is deleted.
    retiredP = e->next;
    delete e;
  }
}

Errno QuotaMgr::startQuotaServer(const uint32_t enabled[QUOTA_TYPES])
{
  for (int t = 0; t < QUOTA_TYPES; t++) {
    if (!enabled[t])
      continue;
    // Set before the start, because WriteEntry asserts isQuotaFile, which is false for a type that
    // is not installed, and the start itself may write the root entry.
    quotaInstalled[t] = 1;
    // A type that cannot start leaves the file system without a quota
    // manager (ProcessQuotas); the file system itself is panicked only by
    // a failed write.
    Errno e = startQuotas(t);
    if (e != E_OK)
      return e;
  }
  return E_OK;
}

// A new quota file in the root directory, of no permission bits and the
// file system's metadata replicas; *existedP when one of that name was found.
static Errno createQuotaFile(StripeGroup* sg, int type, OpenInstance** oiPP, bool* existedP)
{
  ext_cred_t root{};
  FileUID fid{};
  unsigned existed = 0;
  // The name may exist already. Then existed is set and the file found is opened and left as it
  // is; loadRecords decides later whether it can serve as a quota file.
  Errno e = KVLCreate(sg, kRootDir, QUOTA_FILE_NAMES[type], KO_READ | KO_WRITE, &root,
                      CREATE_USERFILE, 0100000, 0, 0, &fid, nullptr, oiPP, 0, QUOTA_REC_SIZE,
                      &existed);
  *existedP = existed != 0;
  if (e != E_OK || existed)
    return e;
  const StripeGroupDesc& d = sg->sgDesc;
  // Defaults of zero are replaced: 0 metadata replicas become 1, and a maximum of 0 becomes the
  // count itself, so 2 and 0 give 2 and 2. The same pair is then set for metadata and data.
  int rep = d.defaultMetadataReplicas > 0 ? d.defaultMetadataReplicas : 1;
  int maxRep = d.defaultMaxMetadataReplicas > 0 ? d.defaultMaxMetadataReplicas : rep;
  // A new file has the data replicas already: nothing to change when the
  // metadata's are the same.
  if (rep == d.defaultDataReplicas && maxRep == d.defaultMaxDataReplicas)
    return E_OK;
  return KVLSetVRfattr(*oiPP, SET_REPL_FACTORS_CMD, rep, maxRep, rep, maxRep, &root, nullptr);
}

Errno QuotaMgr::startQuotas(int type)
{
  // These flags steer the end of the start and its undoing: created is a file made here, named a
  // descriptor number set here, rewrite a table that no longer matches the record positions,
  // writeEnd a file that still needs its sync and closing blank.
  bool created = false, existed = false, named = false, rewrite = false, writeEnd = false;
  Errno e = E_OK;
  // A type whose descriptor names a file opens that file. Otherwise one is made in the root
  // directory, or one found there under the same name is taken over.
  if (!hasQuotaFile(sgP, type)) {
    OpenInstance* oi = nullptr;
    e = createQuotaFile(sgP, type, &oi, &existed);
    if (e == E_OK) {
      // The instance must be in place before any record is read or written, since the record
      // methods all go through oiQFP.
      oiQFP[type] = oi;
      created = !existed;
      writeEnd = created;
      *descInodeOf(sgP, type) = oi->ofP->metadata.inodeNum();
      named = true;
    } else if (oi != nullptr) {
      // The file was opened but a later step of its creation failed. It is not in oiQFP yet, so
      // closeQuotaFile below would not close it.
      KVLClose(oi, 0);
    }
  } else {
    e = openQuotaFile(type);
  }
  int64_t nRecords = 0;
  if (e == E_OK) {
    OpenFile* of = oiQFP[type]->ofP;
    nRecords = of->GetNumRecords();
    // A file that ends inside its first sector counts no records: it is
    // given a root only when truly empty, never written over what it holds.
    int64_t size = __atomic_load_n(&of->metadata.inode.h.fileSize, __ATOMIC_ACQUIRE);
    if (nRecords == 0 && size >= QUOTA_REC_SIZE)
      nRecords = 1;
    if (nRecords == 0) {
      QuotaEntry root(ROOT_ID, 0, 0, 0, 0, 0, 0, 0, 0, 0, DEFAULT_GRACE_PERIOD,
                      DEFAULT_GRACE_PERIOD, qetInitial);
      root.acquireMutex();
      e = WriteEntry(type, &root, 1);
      root.releaseMutex();
      blockGracePeriod[type] = inodeGracePeriod[type] = DEFAULT_GRACE_PERIOD;
      // The root record lies within the file's first sector: one record,
      // which GetNumRecords would not count yet.
      nRecords = 1;
      // WriteEntry may have advanced the position while placing the root. loadRecords reads that
      // record back and counts it itself, so it must start from -1 again.
      lastPosition[type] = -1;
    }
  }
  if (e == E_OK)
    e = loadRecords(type, nRecords, existed, &rewrite);
  if (e == E_OK) {
    OpenFile* of = oiQFP[type]->ofP;
    // A quota file is kept as RESERVED, not as an ordinary user file. The inode is only marked
    // dirty here; writeEnd brings on the sync below, which flushes it.
    if (of->metadata.inode.h.status() == USERFILE) {
      of->metadata.inode.h.setStatus(RESERVED);
      of->metadata.setInodeDirtyAndVerify(0);
      writeEnd = true;
    }
    if (rewrite || writeEnd) {
      // The modified entries go to their new positions first, then the blank behind the last. With
      // six records of which one was a duplicate, the entries end at 4 and the blank overwrites
      // the stale record 5, where the next load stops.
      e = SyncQuotaMgr(0);
      QuotaEntry blank(0);
      // A position set by hand keeps WriteEntry from handing out a new one, so lastPosition does
      // not move for the blank.
      blank.positionInFile = lastPosition[type] + 1;
      blank.acquireMutex();
      if (e == E_OK)
        e = WriteEntry(type, &blank, 1);
      blank.releaseMutex();
    }
  }
  if (e == E_OK && created)
    e = sgWriteSGDescAndBcast(sgP, 0);
  // Undoes only what this call did: a file made here is removed, a number set here is taken back
  // to -1. The file is closed before it is removed.
  if (e != E_OK) {
    closeQuotaFile(type);
    if (created) {
      ext_cred_t root{};
      FileUID fid{};
      KVLRemove(sgP, kRootDir, QUOTA_FILE_NAMES[type], 0, &fid, LockModes::nl, 1, &root);
    }
    if (named)
      *descInodeOf(sgP, type) = -1;
    // The manager starts with all enabled types or not at all, so a failure of type 1 closes type
    // 0 too. That is harmless when type 0 was never opened, as closeQuotaFile accepts a null
    // instance.
    if (type == 1)
      closeQuotaFile(0);
  }
  return e;
}

// Steps 4-7 of a type's start: record 0 of a file found by its name must be
// a quota record; then every record up to the first blank after the root.
Errno QuotaMgr::loadRecords(int type, int64_t nRecords, bool existing, bool* rewriteP)
{
  // Builds the table in memory and writes nothing. Changed positions are only flagged, and
  // startQuotas syncs them after the last record is read, so no record is overwritten before it is
  // loaded.
  QuotaHashTab* t = entryTable[type];
  DiskQuotaInfo rec;
  if (existing) {
    // The quiet check keeps the per-record message back; the administrator gets the longer
    // explanation below instead.
    Errno e = readQuotaFile(type, 0, &rec, QUOTA_VALIDATE_QUIET);
    if (e != E_OK) {
      printError(137,
                 "While creating quota files, file user.quota or group.quota,\nwhich does not "
                 "contain quota information, was found in the root directory.\nTo mount the file "
                 "system so that new quota files will be created, mount \nthe filesystem without "
                 "quotas, make sure the root directory does \nnot contain files with the "
                 "mentioned names and remount the file system \nwith quotas. \nTo mount the file "
                 "system with other files used as quota files, use \nthe command qxcheckquota\n");
      return E_INVAL;
    }
    printError(138,
               "While creating quota files, file user.quota or group.quota, \nwhich contains "
               "quota information, was found in the root directory.\nThe found file will be used "
               "as quota file\n");
  }
  for (int64_t p = 0; p < nRecords; p++) {
    Errno e = readQuotaFile(type, p, &rec, 1);
    if (e != E_OK)
      return e;
    // The position is counted from the entries kept, not taken from p, so positions stay dense.
    // For ids 0, 100, 200, 100, 300 the second 100 merges into position 1 and 300 moves from 4 to
    // 3.
    auto* qe = new (std::nothrow) QuotaEntry(rec, (unsigned)(lastPosition[type] + 1));
    if (qe == nullptr)
      return E_NOMEM;
    bool haveRoot = t->find(ROOT_ID, 0) != nullptr;
    // Position 0 belongs to the root. When another id lies there, a root is made for position 0,
    // the record read moves to 1, and every later entry moves one place up.
    if (p == 0 && qe->quotaId != ROOT_ID) {
      printError(135, "The root quota entry is not found in its assigned record\n");
      auto* root = new (std::nothrow) QuotaEntry(ROOT_ID);
      if (root == nullptr) {
        delete qe;
        return E_NOMEM;
      }
      root->positionInFile = 0;
      root->entryType = qetRootDefaultOff;
      root->flags = QuotaModified;
      t->insert(root, 0, 0);
      lastPosition[type]++;
      qe->positionInFile = lastPosition[type] + 1;
      *rewriteP = true;
    } else if (qe->quotaId == ROOT_ID && haveRoot) {
      // Blank records carry the root's id, so that id seen again once the table has a root marks
      // the end. Whatever lies behind it is not read.
      delete qe;   // the blank record after the last entry
      break;
    } else if (qe->quotaId == ROOT_ID) {
      quotaOn[type] = (rec.flags & ::QuotaOn) == 0;
      defaultQuotaOn[type] = (rec.flags & DefaultQuotaOn) != 0;
      qe->flags = (uint16_t)rec.flags;
    }
    // After the first shift each later entry sits at a position other than its record's, so it
    // must be written again. Entries loaded before the shift keep their places and need no write.
    if (*rewriteP)
      qe->flags |= QuotaModified;
    Errno ie = t->insert(qe, 0, 0);
    ASSERT_TEXT(ie != E_INVAL, "err != E_INVAL");
    if (ie == E_EXIST) {
      // A second record of an id: its values, at the first record's place.
      QuotaEntry* first = t->find(qe->quotaId, 0);
      // The assignment copies the duplicate's position as well, so the first record's position is
      // saved and put back.
      int64_t keep = first->positionInFile;
      *first = *qe;
      first->positionInFile = keep;
      first->flags |= QuotaModified;
      // Cancels the increment below: a duplicate takes up no position.
      lastPosition[type]--;
      *rewriteP = true;
      delete qe;
    }
    lastPosition[type]++;
  }
  QuotaEntry* root = t->find(ROOT_ID, 0);
  ASSERT_TEXT(root != nullptr, "rootquotaP != NULL");
  if (RootQuotaEntryP[type] == nullptr)
    RootQuotaEntryP[type] = root;
  // The type's grace periods are kept in the root entry; zero there means that none was set, and
  // the default applies.
  blockGracePeriod[type] = root->blockGraceTime != 0 ? root->blockGraceTime : DEFAULT_GRACE_PERIOD;
  inodeGracePeriod[type] = root->inodeGraceTime != 0 ? root->inodeGraceTime : DEFAULT_GRACE_PERIOD;
  // Runs only after the whole table is loaded, because the periods come from the root entry.
  for (QuotaEntry* e = t->get_first_entry(); e != nullptr; e = t->get_next_entry(e->quotaId)) {
    e->acquireMutex();
    e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
    e->releaseMutex();
  }
  return E_OK;
}

Errno QuotaMgr::openQuotaFile(int type)
{
  int32_t ino = *descInodeOf(sgP, type);
  if (ino == -1)
    return E_NOENT;
  ext_cred_t root{};
  FileUID fid{ino, GenNum(GenNum::any), 0};
  OpenInstance* oi = nullptr;
  Errno e = KVLOpen(sgP, &fid, KO_READ | KO_WRITE, OpenOrdinary, &root, nullptr, &oi, 0,
                    QUOTA_REC_SIZE, QUOTA_RECORD_FLAGS);
  if (e != E_OK)
    return e;
  OpenFile* of = oi->ofP;
  // The file's data was last copied for an older snapshot than the latest, say 3 against 4, so the
  // whole range is copied before the manager changes records. With equal ids nothing is copied.
  if ((int32_t)of->metadata.inode.h.dataCopiedSnapId < sgP->latestSnapId)
    e = KVLCopyDataOnWrite(of, 0, 0, INT64_MAX);
  if (e != E_OK) {
    KVLClose(oi, 0);
    return e;
  }
  // Stored only after every step has succeeded, so a failed open leaves oiQFP null.
  oiQFP[type] = oi;
  return E_OK;
}

void QuotaMgr::closeQuotaFile(int type)
{
  OpenInstance* oi = oiQFP[type];
  // Cleared before the close, so a second call finds nothing to do.
  oiQFP[type] = nullptr;
  if (oi != nullptr)
    KVLClose(oi, 65);
}

Errno QuotaMgr::readQuotaFile(int type, int64_t position, DiskQuotaInfo* out, unsigned validate)
{
  Errno e = oiQFP[type]->readRecord(position, QUOTA_REC_SIZE, reinterpret_cast<char*>(out));
  // A position beyond the end of the file is reported to callers as an invalid argument.
  if (e == E_FBIG)
    return E_INVAL;
  if (e != E_OK)
    return e;
  // The record is validated in its on-disk form, so this must come before swizzleToCPU converts it
  // in place.
  bool valid = validateEntry(reinterpret_cast<const char*>(out)) == E_OK;
  swizzleToCPU(out);
  // With validate 0 an invalid record is still handed out with E_OK. With any other value the
  // result is E_VALIDATE, and only QUOTA_VALIDATE_QUIET suppresses the message.
  if (validate && !valid) {
    if (validate != QUOTA_VALIDATE_QUIET)
      consprintf(stderr, CatGets(8, 145, "The quota record %lld in file %s is not valid.\n"),
                 (long long)position, QUOTA_FILE_NAMES[type]);
    return E_VALIDATE;
  }
  return E_OK;
}

Errno QuotaMgr::FlushQuotaFile(int type)
{
  ASSERT(type == 0 || type == 1);
  OpenFile* of = oiQFP[type]->ofP;
  FSOperation op;
  Errno e = op.getFileLock(of, LkObj::ro, olmNone, 0);
  if (e == E_OK)
    e = of->metadata.flushFile(0, 0, INT64_MAX);
  // Reached on failure too, so no lock outlives the call.
  op.relAllLocks();
  return e;
}

// Writes without flushing and touches neither the flags nor the position of the entry; those are
// the caller's work.
Errno QuotaMgr::writeRecordAt(int type, int64_t position, const QuotaEntry& qe)
{
  DiskQuotaInfo rec;
  qe.writeToBuf(&rec, sgP->sgDesc.curFmtVersion);
  return oiQFP[type]->writeRecord(position, QUOTA_REC_SIZE, reinterpret_cast<const char*>(&rec));
}

// A block of blank records after the file's last block.
Errno QuotaMgr::appendBlankBlock(int type)
{
  OpenFile* of = oiQFP[type]->ofP;
  int B = of->metadata.dataBytesPerFileBlock;
  // The parentheses zero the buffer, so the gaps between records and the tail of the block hold no
  // stale memory.
  char* block = new (std::nothrow) char[B]();
  if (block == nullptr)
    return E_NOMEM;
  QuotaEntry blank(0);
  DiskQuotaInfo rec;
  blank.writeToBuf(&rec, sgP->sgDesc.curFmtVersion);
  // Records lie OnDiskRecSize apart, which need not be QUOTA_REC_SIZE, so the copies step by the
  // former and copy the latter.
  int step = of->OnDiskRecSize();
  for (int i = 0; i < of->recordsPerBlock; i++)
    std::memcpy(block + i * step, &rec, QUOTA_REC_SIZE);
  // WriteEntry has advanced lastPosition already, so lastPosition + 1 is the place of the coming
  // blank record, the one that had no block.
  Errno e = oiQFP[type]->AppendBlockOfRecords(lastPosition[type] + 1, block);
  delete[] block;
  if (e == E_OK)
    e = FlushQuotaFile(type);
  return e;
}

// Gives callers one result for a failed write: the file system is panicked and E_PANIC tells every
// level above to stop.
static Errno panicked(StripeGroup* sg, Errno e)
{
  sg->SGPanic(__FILE__, __LINE__, e, 0, {});
  return E_PANIC;
}

Errno QuotaMgr::WriteEntry(int type, QuotaEntry* qe, unsigned flushNow)
{
  if (sgP->isPanicked())
    return E_PANIC;
  OpenFile* of = oiQFP[type]->ofP;
  Errno e = E_OK;
  // A snapshot may have been taken since the file was opened. Records still in the cache are
  // flushed before the data is copied, and only then is the entry written.
  if ((int32_t)of->metadata.inode.h.dataCopiedSnapId < sgP->latestSnapId) {
    e = FlushQuotaFile(type);
    if (e == E_OK)
      e = KVLCopyDataOnWrite(of, 0, 0, INT64_MAX);
    if (e != E_OK)
      return e;
  }
  if (qe->positionInFile == -1) {
    // Lock order: the entry's mutex is held already and posMutex is taken inside it. posMutex
    // keeps two new entries from getting the same position.
    acquirePosMutex();
    // With the last entry at 6, the new one gets 7 and a fresh blank goes to 8. Only then does the
    // entry overwrite the old blank at 7, so an end mark stands behind the entries throughout.
    qe->positionInFile = ++lastPosition[type];
    if (of->NeedAppendBlockRecords(lastPosition[type] + 1))
      e = appendBlankBlock(type);
    if (e == E_OK)
      e = writeRecordAt(type, lastPosition[type] + 1, QuotaEntry(0));
    releasePosMutex();
    // lastPosition has moved on although the records did not follow, so the count can no longer be
    // relied on and the file system is panicked.
    if (e != E_OK)
      return panicked(sgP, e);
  }
  ASSERT(isQuotaFile(of->metadata.inodeNum(), of->metadata.snapId(), type));
  e = writeRecordAt(type, qe->positionInFile, *qe);
  if (e != E_OK)
    return panicked(sgP, e);
  // The flag is dropped once the record is written. Without flushNow the record stays in the cache
  // until FlushQuotaFile.
  qe->flags &= (uint16_t)~QuotaModified;
  return flushNow ? oiQFP[type]->FlushRecord(qe->positionInFile) : E_OK;
}

Errno QuotaMgr::freeFilePosition(int type, QuotaEntry* qe)
{
  // The caller holds the mutex of qe. Positions stay dense because the last entry fills the hole:
  // with the last at 9 and 4 given back, entry 9 is written at 4, record 9 is blanked and
  // lastPosition becomes 8.
  acquirePosMutex();
  int32_t pos = (int32_t)qe->positionInFile;
  qe->positionInFile = -1;
  Errno e = E_OK;
  if (pos != lastPosition[type]) {
    // Density means that some entry must sit at lastPosition; the assertion checks that. Its
    // position changes under its own mutex, so a WriteEntry of it never uses a stale one.
    QuotaEntry* toMove = entryTable[type]->findPos((int)lastPosition[type]);
    ASSERT_TEXT(toMove != nullptr, "toMove != NULL");
    toMove->acquireMutex();
    toMove->positionInFile = pos;
    e = writeRecordAt(type, pos, *toMove);
    toMove->releaseMutex();
  }
  // Comes after the move, so a failure here leaves the moved id in the file twice, which
  // loadRecords merges, and not lost.
  if (e == E_OK)
    e = writeRecordAt(type, lastPosition[type], QuotaEntry(0));
  if (e == E_OK) {
    entryTable[type]->remove(qe->quotaId);
    // The entry is chained, not deleted: syncType still holds its mutex and releases it after this
    // call. The link is free for this use once the entry has left the table.
    qe->next = retiredP;
    retiredP = qe;
    lastPosition[type]--;
  }
  releasePosMutex();
  return e;
}

// A changed entry with nothing in use, nothing in doubt and no hard limit
// needs no record.  Soft limits count too: an administrator's soft limit on
// an idle id is kept.
static bool needsNoRecord(const QuotaEntry* e)
{
  // The root is exempt because its record must stay at position 0. Usage and doubt at or below
  // zero both count as nothing.
  return e->quotaId != ROOT_ID && e->blockUsage <= 0 && e->blockInDoubt <= 0 &&
         e->inodeUsage <= 0 && e->inodeInDoubt <= 0 && e->blockHardLimit <= 0 &&
         e->inodeHardLimit <= 0 && e->blockSoftLimit <= 0 && e->inodeSoftLimit <= 0;
}

// One pass over a type's table; with final the entries written are taken
// out and deleted.
static Errno syncType(QuotaMgr* m, int type, unsigned final)
{
  QuotaHashTab* t = m->entryTable[type];
  for (QuotaEntry* e = t->get_first_entry(); e != nullptr;) {
    // Fetched before the work, since e may leave the table or be deleted below.
    QuotaEntry* next = t->get_next_entry(e->quotaId);
    e->acquireMutex();
    Errno we = E_OK;
    bool retired = false;
    // A modified entry has three ways to go: it is written, it gives its record back, or, when it
    // never had one, it just loses the flag.
    if (e->flags & QuotaModified) {
      if (!needsNoRecord(e)) {
        we = m->WriteEntry(type, e, 0);
      } else if (e->positionInFile != -1) {
        we = m->freeFilePosition(type, e);
        retired = we == E_OK;
      } else {
        e->flags &= (uint16_t)~QuotaModified;
      }
    }
    // An entry still marked modified was not written, so it stays in the table for a further pass.
    // A retired one is out of the table already and belongs to the manager's chain.
    bool drop = final && !retired && !(e->flags & QuotaModified) && e->quotaId != ROOT_ID;
    e->releaseMutex();
    // Only a panic ends the pass; after another error the remaining entries are still tried.
    if (we == E_PANIC)
      return E_PANIC;
    if (drop) {
      // The mutex is released first, as it is part of the entry that goes away.
      t->remove(e->quotaId);
      delete e;
    }
    e = next;
  }
  return E_OK;
}

Errno QuotaMgr::SyncQuotaMgr(unsigned final)
{
  Errno rc = E_OK;
  bool again = true;
  // An ordinary sync makes one pass. A final one repeats while a table holds more than its root,
  // because entries that could not be dropped need another pass.
  while (again) {
    again = false;
    for (int t = 0; t < QUOTA_TYPES; t++) {
      if (entryTable[t] == nullptr) {
        ASSERT_TEXT(oiQFP[t] == nullptr, "oiQFP[i] == NULL");
        continue;
      }
      if (oiQFP[t] == nullptr)
        continue;
      if (syncType(this, t, final) == E_PANIC)
        return E_PANIC;
      rc = FlushQuotaFile(t);
      // The root stays with the manager until its end.
      QuotaEntry* first = entryTable[t]->get_first_entry();
      if (final && first != nullptr && (first->quotaId != ROOT_ID || entryTable[t]->get_next_entry(ROOT_ID) != nullptr))
        again = rc == E_OK;
    }
  }
  clean = 1;
  return rc;
}

// After a panic nothing may be written, so the end counts as done and the caller can go on to
// DeleteOpenInstances.
Errno QuotaMgr::EndQuotaMgr() { return sgP->isPanicked() ? E_OK : SyncQuotaMgr(1); }

void QuotaMgr::DeleteOpenInstances()
{
  ASSERT_TEXT(clean || sgP->isPanicked(), "clean || sgP->isPanicked()");
  for (int t = 0; t < QUOTA_TYPES; t++) {
    OpenInstance* oi = oiQFP[t];
    oiQFP[t] = nullptr;
    // A failed close could mean records not on disk, so it panics the file system unless that has
    // happened already.
    if (oi != nullptr && KVLClose(oi, 3) != E_OK && !sgP->isPanicked())
      sgP->SGPanic(__FILE__, __LINE__, E_IO, 0, {});
  }
}

bool QuotaMgr::isQuotaFile(int inodeNum, int snapId, int type) const
{
  // Only the live file counts: a snapshot's copy has the same inode number but a snapshot id other
  // than 0.
  return quotaInstalled[type] && snapId == 0 && inodeNum == *descInodeOf(sgP, type);
}

bool QuotaMgr::isQuotaFile(int inodeNum, int snapId) const
{
  return isQuotaFile(inodeNum, snapId, 0) || isQuotaFile(inodeNum, snapId, 1);
}

void QuotaMgr::handleNodeFailurePhase0()
{
  uint32_t old = __atomic_load_n(&nodeFailuresDuringCheck, __ATOMIC_ACQUIRE);
  // A failed exchange loads the current value into old, so the loop retries with old + 1 and no
  // concurrent increment is lost. No mutex is needed.
  while (!__atomic_compare_exchange_n(&nodeFailuresDuringCheck, &old, old + 1, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

void QuotaMgr::dump(unsigned cede)
{
  dprintf("\nDump Quota Manager for SG %s\n", sgP->nameP);
  dprintf("  onlineQuotacheckRunning %d; waitersToCSandCom %d; numInCSandCom %d\n",
          onlineQuotacheckRunning, waitersToCSandCom, numInCSandCom);
  for (int t = 0; t < QUOTA_TYPES; t++) {
    dprintf("  quota type %d: enabled %d; on %d; default quotas %d\n", t, quotaInstalled[t],
            quotaOn[t], defaultQuotaOn[t]);
    if (RootQuotaEntryP[t] != nullptr)
      dprintf("     root quota entry quotaId %d\n", RootQuotaEntryP[t]->quotaId);
    else
      dprintf("     root quota entry is NULL\n");
    if (oiQFP[t] != nullptr)
      dprintf("                 inode quota file %d\n", oiQFP[t]->ofP->metadata.inodeNum());
    else
      dprintf("                 inode quota file not avail.\n");
    if (entryTable[t] != nullptr) {
      dprintf("\n      quota entry table:\n");
      entryTable[t]->dump(1, cede);
    }
    if (shadowTable[t] != nullptr) {
      dprintf("\n      quota shadow entry table:\n");
      shadowTable[t]->dump(1, cede);
    }
  }
}

// --- with the file system's manager

Errno StripeGroupRemoveDeinstalledQuotaFiles(StripeGroup* sg, uint32_t enabled[QUOTA_TYPES])
{
  // Fills enabled for the caller as well, which can pass it on to StripeGroupProcessQuotas.
  Errno e = quotaTypesEnabled(sg->mountOptionsP, enabled);
  if (e != E_OK) {
    sg->SGPanic(__FILE__, __LINE__, e, 0, {});
    return e;
  }
  bool changed = false;
  for (int t = 0; t < QUOTA_TYPES; t++) {
    if (enabled[t] || !hasQuotaFile(sg, t))
      continue;
    // The number is saved before the descriptor forgets it, since the inode still has to be opened
    // by it.
    int32_t ino = *descInodeOf(sg, t);
    *descInodeOf(sg, t) = -1;
    changed = true;
    FSOperation op;
    OpenFile* of = nullptr;
    // A file that cannot be locked is left as it is; the descriptor has dropped it in any case.
    if (op.createLockedFile(sg, FileUID{ino, GenNum(GenNum::any), 0}, olmNone, LkObj::xw, &of,
                            nullptr, 0) != E_OK)
      continue;
    Errno ie = of->metadata.getInode(GenNum(GenNum::any), 0, nullptr);
    if (ie == E_OK && of->metadata.inode.h.status() == RESERVED) {
      // Back to an ordinary user file. If it still lies in the root directory under its name when
      // the type is enabled again, createQuotaFile finds it and its records are used.
      of->metadata.inode.h.setStatus(USERFILE);
      of->metadata.setInodeDirtyAndVerify(0);
      (void)of->metadata.flushFile(0, 0, INT64_MAX);
    }
    op.relAllLocks();
    // An inode that no longer exists is no error, as there is nothing to set back.
    if (ie != E_OK && ie != E_NOENT) {
      sg->SGPanic(__FILE__, __LINE__, ie, 0, {});
      return ie;
    }
  }
  if (!changed)
    return E_OK;
  // Written once, after the inodes of all types have been handled.
  e = sgWriteSGDescAndBcast(sg, 0);
  if (e != E_OK)
    sg->SGPanic(__FILE__, __LINE__, e, 0, {});
  return e;
}

Errno StripeGroupProcessQuotas(StripeGroup* sg, const uint32_t enabled[QUOTA_TYPES])
{
  if (sg->quotaMgrP != nullptr)
    return E_QUOTA_RUNNING;
  Errno e = E_OK;
  auto* m = new (std::nothrow) QuotaMgr(sg, &e);
  if (m == nullptr)
    return E_NOMEM;
  if (e == E_OK)
    e = m->startQuotaServer(enabled);
  if (e == E_OK) {
    // Published only when all enabled types have started, so nobody reaches a half-started manager
    // through the file system.
    sg->quotaMgrP = m;
    return E_OK;
  }
  // No sync may have completed, so clean is set by hand; DeleteOpenInstances and the destructor
  // assert it. The files must be closed before the delete, which does not close them.
  m->clean = 1;
  m->DeleteOpenInstances();
  delete m;
  if (e == E_PANIC)
    return e;
  // The file system goes on without a quota manager: mounts without quotas
  // work, mounts with quotas are refused (237) until the cause is mended.
  LOGSPECIFIC(0, KARV_QUOTA, logGetTag(),
              "Quota server initialization failed.  Error code %d.  Volume %64s.  Sense Data %s",
              (int)e, sg->nameP, CatGets(8, 114, "Quota server initialization failed."));
  return E_OK;
}

// --- quota files replaced by files the administrator supplies

namespace {

// A supplied file: an ordinary name in the root directory whose first
// record is a quota record; it becomes reserved (hidden from users' changes)
// and the descriptor's quota file of the type.
Errno replaceQuotaFile(StripeGroup* sg, int type, const char* name)
{
  FileUID fid{};
  // A name with a slash, "." or ".." is treated as not found without a lookup, which confines the
  // choice to entries of the root directory itself.
  Errno e = std::strchr(name, '/') != nullptr || !std::strcmp(name, ".") || !std::strcmp(name, "..")
                ? E_NOENT
                : lookupFile(kRootDir, name, sg, &fid);
  if (e == E_NOENT)
    printError(141, "File supplied to the command does not exist in the root directory.\n");
  if (e != E_OK)
    return e;
  ext_cred_t root{};
  OpenInstance* oi = nullptr;
  e = KVLOpen(sg, &fid, KO_READ, OpenOrdinary, &root, nullptr, &oi, 0, QUOTA_REC_SIZE,
              QUOTA_RECORD_FLAGS);
  if (e != E_OK)
    return e;
  DiskQuotaInfo rec;
  e = oi->readRecord(0, QUOTA_REC_SIZE, reinterpret_cast<char*>(&rec));
  // E_FBIG here means that the file is too short to hold even record 0, which is treated like an
  // invalid record.
  if (e == E_FBIG || (e == E_OK && validateEntry(reinterpret_cast<const char*>(&rec)) != E_OK)) {
    printError(140, "The supplied file does not contain quota information.\n");
    e = E_INVAL;
  }
  OpenFile* of = oi->ofP;
  if (e == E_OK && (int32_t)of->metadata.inode.h.dataCopiedSnapId < sg->latestSnapId)
    e = KVLCopyDataOnWrite(of, 0, 0, INT64_MAX);
  // Closed on success and failure alike, before the exclusive lock is taken below.
  KVLClose(oi, 0);
  if (e != E_OK)
    return e;
  FSOperation op;
  e = op.createLockedFile(sg, fid, olmNone, LkObj::xw, &of, nullptr, 0);
  if (e == E_OK)
    e = of->metadata.getInode(GenNum(GenNum::any), 0, nullptr);
  // A file that is RESERVED already needs no change and is accepted as it is.
  if (e == E_OK && of->metadata.inode.h.status() == USERFILE) {
    of->metadata.inode.h.setStatus(RESERVED);
    of->metadata.setInodeDirtyAndVerify(0);
    e = of->metadata.flushFile(0, 0, INT64_MAX);
  }
  op.relAllLocks();
  // Set last, after the inode is flushed, and only in memory: the caller writes the descriptor.
  if (e == E_OK)
    *descInodeOf(sg, type) = fid.inodeNum;
  return e;
}

}  // namespace

Errno StripeGroupReplaceQuotaFiles(StripeGroup* sg, const uint32_t enabled[QUOTA_TYPES],
                                   const char* const names[QUOTA_TYPES])
{
  Errno e = E_OK;
  // A named file of a type that is not enabled replaces nothing: the
  // command hears so (237) rather than a success, while the other type
  // still takes its file.
  Errno notEnabled = E_OK;
  bool changed = false;
  for (int t = 0; t < QUOTA_TYPES && e == E_OK; t++) {
    if (names[t] == nullptr)
      continue;
    if (!enabled[t]) {
      printError(139, "the quota command is requested to process quotas for a type \n"
                      "(user or group), which is not enabled\n");
      notEnabled = E_QUOTA_NOT_ENABLED;
      continue;
    }
    e = replaceQuotaFile(sg, t, names[t]);
    changed |= e == E_OK;
  }
  // Runs even when a later type failed, so a type already replaced is still recorded on disk. An
  // earlier error is kept over the result of this write.
  if (changed) {
    Errno w = sgWriteSGDescAndBcast(sg, 0);
    if (e == E_OK)
      e = w;
  }
  // A real error outranks 237. With a good user file and a group file for a type not enabled, the
  // user file is replaced, the descriptor written, and 237 returned.
  return e != E_OK ? e : notEnabled;
}
