// Replay of a failed node's log (LogRecovery.h): opening, the two passes,
// and the block cache of the redo routines with its clock replacement and
// write-back through the flush callbacks.
#include "log/LogRecovery.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "bufmgr/Buffer.h"
#include "log/LogConfig.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogSegment.h"
#include "tasking/CurrentThreadName.h"

namespace {
constexpr int CHECK_COMMAND_THREAD_NAME = 75;   // "vrfsck command"

int sectorsPerFullBlock(StripeGroup* sgP, int* sectorSizeP)
{
  int blockSize, inodeSize, direct;
  sgLogGeometry(sgP, sectorSizeP, &blockSize, &inodeSize, &direct);
  return blockSize / *sectorSizeP;
}

}  // namespace

// Log objects lie in the shared segment: the kernel side sleeps on their
// mutex and conditions.
LogFile* newLogFile()
{
  // The object is built in raw shared memory by placement new, so it must end through
  // deleteLogFile, which runs the destructor and frees the memory separately; a plain delete would
  // hand it to the wrong heap.
  void* p = shAlloc((int)sizeof(LogFile), 3, muGeneral, nullptr, "LogFile");
  return p == nullptr ? nullptr : new (p) LogFile();
}

void deleteLogFile(LogFile* logP)
{
  if (logP == nullptr)
    return;
  logP->~LogFile();
  shFree(logP, muGeneral);
}

namespace {

// A record whose header disagrees with its registered type cannot be
// redone: the log is damaged and its recovery ends.
Errno damagedRecord(const char* what, LogRecordType type, long long lsn)
{
  doSyslog(LOG_ERR, "Recovery log damaged: %s, record type %d at LSN 0x%llX", what, (int)type,
           lsn);
  return E_VALIDATE;
}
}  // namespace

LogRecovery::LogRecovery(StripeGroup* sg, void* irl) : sgP(sg), inodeRecoveryList(irl) {}

// Descriptors are freed through the hash chains, since each is in exactly one chain while the
// buffer slots merely point at them. Dirty blocks are dropped here; only getFreeBuffer and
// flushAllBufs write them back.
LogRecovery::~LogRecovery()
{
  deleteLogFile(logP);
  for (RecoveryBufferDesc*& head : hash)
    while (head != nullptr) {
      RecoveryBufferDesc* next = head->hashNextP;
      delete head;
      head = next;
    }
  for (int i = 0; memP != nullptr && i < nBuffers; i++)
    delete memP[i].bufP;
  delete[] memP;
}

// Each opening gets a new LogFile. recover opens again after pass 1 has consumed the first reader,
// so a pointer taken from getLogFile before recover dangles afterwards.
Errno LogRecovery::openLog(LogFile::RecoveryNeed* needP)
{
  deleteLogFile(logP);
  logP = newLogFile();
  if (logP == nullptr)
    return E_NOMEM;
  return logP->openForRecovery(sgP, logGroup, *logAddrP, needP);
}

Errno LogRecovery::open(int group, const RepDiskAddr& logAddr, unsigned int* needRecoveryP)
{
  *needRecoveryP = 1;
  logGroup = group;
  // Only the pointer is kept: the caller's address must outlive recover, which opens the log
  // through it a second time.
  logAddrP = &logAddr;
  LogFile::RecoveryNeed need;
  Errno rc = openLog(&need);
  if (rc != E_OK || need == LogFile::logDirty)
    return rc;
  *needRecoveryP = 0;
  return need == LogFile::needMarkAvailable ? logP->markAvailable(LogFile::lfRecovering) : E_OK;
}

// --- The two passes ---

Errno LogRecovery::pass1(long long* lastGoodLsnP)
{
  *lastGoodLsnP = 0;
  for (;;) {
    CompoundLogRecordKind kind;
    LogRecordType type;
    long long lsn;
    unsigned int eof = 0;
    Errno rc = logP->getNextRecordKindAndType(&kind, &type, &lsn, &eof);
    if (rc != E_OK || eof)
      return rc;
    // The range test comes first because the type read from disk indexes typeDesc.
    if (type < 1 || type > MAX_LOG_RECORD_TYPE || LogConfig::typeDesc[type].recoverFn == nullptr)
      return damagedRecord("unknown type", type, lsn);
    rc = LogConfig::typeDesc[type].recoverFn(sgP, this, logP, type, lsn, 1, &eof);
    // The log ended inside this record, so it is incomplete and lastGoodLsnP keeps the record
    // before it.
    if (rc != E_OK || eof)
      return rc;
    bool compound = kind != SingleLogRec;
    if (compound != (LogConfig::typeDesc[type].isCompound != 0))
      return damagedRecord("compound kind disagrees with its type", type, lsn);
    // Begin and continue records do not move the mark. With begin, continue, end, single, begin,
    // continue in the log, pass 1 reads six records and stops the mark at the single one, so pass
    // 2 redoes four.
    if (kind == SingleLogRec || kind == EndCompoundRec)
      *lastGoodLsnP = lsn;
  }
}

Errno LogRecovery::pass2(long long lastGoodLsn)
{
  for (;;) {
    CompoundLogRecordKind kind;
    LogRecordType type;
    long long lsn;
    unsigned int eof = 0;
    Errno rc = logP->getNextRecordKindAndType(&kind, &type, &lsn, &eof);
    // The LSN is tested before eof because the reader sets it even when no header follows: after
    // the last good record it is the position behind that record, already greater than
    // lastGoodLsn. With lastGoodLsn 0 the pass ends before redoing anything.
    if (rc != E_OK || lsn > lastGoodLsn)
      return rc;
    // Pass 1 read up to here, so the log cannot end before.
    ASSERT_TEXT(eof == false, "eof == false");
    ASSERT_TEXT(type >= 1 && LogConfig::typeDesc[type].recoverFn != nullptr,
                "recoverRtnP != NULL");
    rc = LogConfig::typeDesc[type].recoverFn(sgP, this, logP, type, lsn, 2, &eof);
    if (rc != E_OK)
      return rc;
    ASSERT_TEXT(eof == false, "eof == false");
  }
}

// Runs once per object, as initBuffers asserts. Descriptors outlive the reopening, which is how
// the done LSNs gathered in pass 1 reach pass 2. The log is not marked available here; that is
// left to the caller.
Errno LogRecovery::recover(int n)
{
  Errno rc = initBuffers(n);
  long long lastGood = 0;
  if (rc == E_OK)
    rc = pass1(&lastGood);
  if (rc != E_OK)
    return rc;
  LogFile::RecoveryNeed need;
  rc = openLog(&need);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(need == LogFile::logDirty, "whatRecovery == LogFile::logDirty");
  rc = pass2(lastGood);
  // The flush must precede the check, because writeBuf is what sets or clears the incomplete flag.
  if (rc == E_OK)
    rc = flushAllBufs();
  if (rc == E_OK)
    rc = verifyAllComplete();
  return rc;
}

// --- Block descriptors ---

LogRecovery::RecoveryBufferDesc* LogRecovery::findDesc(const RepDiskAddr& addr)
{
  RecoveryBufferDesc* p = hash[(unsigned)addr.sum() % HASH_SIZE];
  while (p != nullptr && !p->addr.compAddr(addr))
    p = p->hashNextP;
  return p;
}

// An existing descriptor keeps its nSectors. Descriptors are deleted only with the LogRecovery, so
// a handle stays valid after its block has lost its buffer.
LogRecovery::RecoveryBufferDesc* LogRecovery::findOrAddDesc(const RepDiskAddr& addr,
                                                            int nSectors)
{
  RecoveryBufferDesc* p = findDesc(addr);
  if (p != nullptr)
    return p;
  p = new (std::nothrow) RecoveryBufferDesc();
  if (p == nullptr)
    return nullptr;
  p->addr = addr;
  p->nSectors = nSectors;
  RecoveryBufferDesc*& head = hash[(unsigned)addr.sum() % HASH_SIZE];
  p->hashNextP = head;
  head = p;
  return p;
}

// The descriptor gets no buffer, and 0 sectors stands for a size not yet known, which getData
// fills in. A later call overwrites the LSN, so in log order the last one wins.
Errno LogRecovery::setDoneLsn(const RepDiskAddr& addr, long long lsn)
{
  RecoveryBufferDesc* p = findOrAddDesc(addr, 0);
  if (p == nullptr)
    return E_NOMEM;
  p->doneLsn = lsn;
  return E_OK;
}

long long LogRecovery::getDoneLsn(const RepDiskAddr& addr)
{
  RecoveryBufferDesc* p = findDesc(addr);
  return p == nullptr ? 0 : p->doneLsn;
}

// --- The block cache ---

Errno LogRecovery::initBuffers(int n)
{
  ASSERT_TEXT(memP == nullptr, "memP == NULL");
  // The trailing parentheses zero the slots; getFreeBuffer relies on null descP to find unused
  // ones. n must be at least 1, as slot indexes are taken modulo it.
  memP = new (std::nothrow) RecoveryMemDesc[n]();
  if (memP == nullptr)
    return E_NOMEM;
  nBuffers = n;
  int sectorSize;
  int spb = sectorsPerFullBlock(sgP, &sectorSize);
  for (int i = 0; i < n; i++)
    memP[i].bufP = newBuffer(spb * sectorSize, btLogRecovBuf, 0, nullptr, 0);
  return E_OK;
}

// Prefers an empty slot, then the first one not referenced, clearing the bits it passes. With 4
// slots all referenced and nextBuffer 2, it clears 2, 3, 0, 1, takes 2 and leaves nextBuffer at 3.
// Nothing is pinned, so a Buffer pointer from getData holds only until the next getData.
Errno LogRecovery::getFreeBuffer(int* memIndexP)
{
  int taken = -1;
  for (int k = 0; k < nBuffers && taken < 0; k++) {
    int i = (nextBuffer + k) % nBuffers;
    if (memP[i].descP == nullptr)
      taken = i;
  }
  for (int k = 0; k < nBuffers && taken < 0; k++) {
    int i = (nextBuffer + k) % nBuffers;
    if (!memP[i].referenced)
      taken = i;
    memP[i].referenced = false;
  }
  if (taken < 0)
    taken = nextBuffer;
  RecoveryBufferDesc* old = memP[taken].descP;
  if (old != nullptr) {
    ASSERT_TEXT(old->memIndex == taken, "rbdP->memIndex == memIndex");
    if (old->dirty) {
      // On failure the block keeps its slot and stays dirty, so its changes are not lost.
      Errno rc = writeBuf(old);
      if (rc != E_OK)
        return rc;
      old->dirty = false;
    }
    // Both links are cut together, as validateHandle checks them against each other; the done LSN
    // and the other state remain in the descriptor.
    old->memIndex = -1;
    memP[taken].descP = nullptr;
  }
  nextBuffer = (taken + 1) % nBuffers;
  *memIndexP = taken;
  return E_OK;
}

Errno LogRecovery::getData(const RepDiskAddr& addr, int nSectors, Buffer** bufPP, Handle* hP,
                           BlockValidator validateFn, void* validateArgP, FlushCB flushCB,
                           void* flushArgP, int auxNum, const RepDiskAddr& auxAddr)
{
  *bufPP = nullptr;
  RecoveryBufferDesc* p = findOrAddDesc(addr, nSectors);
  if (p == nullptr)
    return E_NOMEM;
  // The callback and auxiliary data of the latest call replace earlier ones, even for a cached
  // block, and apply when the block is written.
  p->flushCB = flushCB;
  p->flushArgP = flushArgP;
  p->auxNum = auxNum;
  p->auxAddr = auxAddr;
  ASSERT_TEXT(p->nSectors == nSectors || p->nSectors == 0,
              "rbdP->nSectors == nSectors || rbdP->nSectors == 0");
  int sectorSize;
  ASSERT_TEXT(nSectors <= sectorsPerFullBlock(sgP, &sectorSize),
              "nSectors <= sgP->getSectorsPerFullBlock()");
  *hP = p;
  // A block already in a buffer is neither read nor validated again, so changes not yet written
  // are kept.
  if (p->memIndex < 0) {
    int i;
    Errno rc = getFreeBuffer(&i);
    if (rc != E_OK)
      return rc;
    memP[i].descP = p;
    p->memIndex = i;
    p->nSectors = nSectors;
    rc = sgReadRepDA(sgP, addr, nSectors, *memP[i].bufP, validateFn, validateArgP);
    if (rc != E_OK) {
      // The buffer holds nothing usable.
      memP[i].descP = nullptr;
      p->memIndex = -1;
      return rc;
    }
    p->dirty = false;
  }
  memP[p->memIndex].referenced = true;
  *bufPP = memP[p->memIndex].bufP;
  return E_OK;
}

void LogRecovery::validateHandle(Handle h)
{
  ASSERT_TEXT(h != nullptr, "rbdP != NULL");
  ASSERT(h->memIndex >= -1 && h->memIndex < nBuffers);
  ASSERT(h->memIndex < 0 || memP[h->memIndex].descP == h);
}

// The block must still be in its buffer, so call this before another getData can evict it.
void LogRecovery::makeBufDirty(Handle h)
{
  validateHandle(h);
  ASSERT_TEXT(h->memIndex >= 0, "rbdP->memIndex >= 0");
  h->dirty = true;
}

// Never reads the disk. E_OK with a null buffer means the block is known but not in memory:
// evicted, or named only through setDoneLsn.
Errno LogRecovery::lookupData(const RepDiskAddr& addr, Buffer** bufPP, Handle* hP)
{
  *bufPP = nullptr;
  *hP = findDesc(addr);
  if (*hP == nullptr)
    return E_NOENT;
  if ((*hP)->memIndex >= 0) {
    memP[(*hP)->memIndex].referenced = true;
    *bufPP = memP[(*hP)->memIndex].bufP;
  }
  return E_OK;
}

// Stays true once set, even if the block is changed again after that write.
bool LogRecovery::wasWritten(Handle h)
{
  validateHandle(h);
  return h->wasWritten;
}

RepDiskAddr LogRecovery::getBufRepDA(Handle h)
{
  validateHandle(h);
  return h->addr;
}

int LogRecovery::getBufNSectors(Handle h)
{
  validateHandle(h);
  return h->nSectors;
}

void LogRecovery::getBufAuxData(Handle h, int* auxNumP, RepDiskAddr* auxAddrP)
{
  validateHandle(h);
  *auxNumP = h->auxNum;
  *auxAddrP = h->auxAddr;
}

Errno LogRecovery::DefaultFlushCB(StripeGroup*, LogRecovery*, FlushCBReason reason, Buffer*,
                                  Handle, Errno ioResult, void*)
{
  if (reason == beforeWrite)
    return E_OK;
  // An unavailable disk does not stop the replay: writeBuf then counts the block as written.
  return ioResult == E_DISK_UNAVAIL ? E_OK : ioResult;
}

// --- Write-back ---

Errno LogRecovery::writeBuf(RecoveryBufferDesc* p)
{
  Buffer* bufP = memP[p->memIndex].bufP;
  FlushCB cb = p->flushCB != nullptr ? p->flushCB : DefaultFlushCB;
  Errno rc = cb(sgP, this, beforeWrite, bufP, p, E_OK, p->flushArgP);
  // An incomplete block is written all the same. It may have been evicted midway through the
  // replay, and a later write whose callback returns E_OK clears the flag.
  if (rc == E_VALIDATE_INCOMPLETE)
    p->incomplete = true;
  else if (rc != E_OK)
    return rc;
  else
    p->incomplete = false;
  Errno io = sgWriteRepDA(sgP, p->addr, p->nSectors, *bufP, 0);
  // The callback, not the I/O result, decides whether the write succeeded. Clearing dirty is left
  // to the callers.
  rc = cb(sgP, this, afterWrite, bufP, p, io, p->flushArgP);
  if (rc == E_OK)
    p->wasWritten = true;
  return rc;
}

// Looking at the slots is enough, since an evicted dirty block was written when it lost its
// buffer.
Errno LogRecovery::flushAllBufs()
{
  for (int i = 0; i < nBuffers; i++) {
    RecoveryBufferDesc* p = memP[i].descP;
    if (p == nullptr || !p->dirty)
      continue;
    Errno rc = writeBuf(p);
    if (rc != E_OK)
      return rc;
    p->dirty = false;
  }
  return E_OK;
}

// Walks the hash chains rather than the slots, because a block evicted while incomplete has no
// slot any more.
Errno LogRecovery::verifyAllComplete()
{
  for (RecoveryBufferDesc* head : hash)
    for (RecoveryBufferDesc* p = head; p != nullptr; p = p->hashNextP) {
      if (!p->incomplete)
        continue;
      if (AssertOnStructureError && currentThreadName() != CHECK_COMMAND_THREAD_NAME) {
        char text[160];
        DiskAddr48 da = p->addr.extract(0);
        snprintf(text, sizeof text,
                 "LogRecovery::verifyAllComplete handle %d repDA (%d) %d:%ld auxInodeNum %d",
                 p->memIndex, (int)p->addr.nValidDiskAddrs, (int)da.getDiskNum(),
                 (long)da.getSector(), p->auxNum);
        ASSERT_FAIL(text);
      }
      return E_VALIDATE_INCOMPLETE;
    }
  return E_OK;
}
