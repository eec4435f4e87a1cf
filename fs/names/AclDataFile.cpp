// The ACL data file: its record format, the hash of an ACL and its byte
// order, the index by content and the per-block free table, retrieving and
// storing ACLs, and what the file layer asks of it (FileAcl.cpp reads and
// stores through aclDataFileRead and aclDataFileStore).
#include "fs/names/AclDataFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/MutexNames.h"
#include "fs/names/AclAccess.h"
#include "fs/names/Direct.h"
#include "fs/cache/FileSystem.h"
#include "fs/ll/LLOpenFile.h"
#include "lockmgr/LkObj.h"
#include "logger/Assert.h"
#include "bufmgr/Buffer.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int64_t ACL_FILE_LIMIT_SHIFT = 36;   // indices are 32 bits of 16-byte units
constexpr int ACL_FREE_TABLE_SLACK = 100;
// A power of two, and the table only ever doubles from it, so hash & (nHash - 1) picks a bucket.
constexpr uint32_t MIN_HASH_BUCKETS = 4096;


// The free header at every 16-byte step of a run, each with the bytes left.
void writeFreeRun(uint8_t* data, int start, int end)
{
  // A free run of 48 bytes at offset 64 gets headers 48, 32 and 16 at offsets 64, 80 and 96. A
  // record cut from the front of the run therefore leaves a correct free header right behind it,
  // which putRecord relies on.
  for (int off = start; off < end; off += ACLDATA_ALIGN) {
    AclRecord{AR_IS_FREE, 0, (uint32_t)(end - off)}.put(data + off);
    std::memset(data + off + ACL_RECORD_HEADER, 0, ACLDATA_ALIGN - ACL_RECORD_HEADER);
  }
}

}  // namespace

// Record headers are big-endian on disk whatever the host's order: flags, data length, then a word
// that is the hash of a used record or the byte length of a free run.
AclRecord AclRecord::at(const uint8_t* p) { return {getBE16(p), getBE16(p + 2), getBE32(p + 4)}; }

void AclRecord::put(uint8_t* p) const
{
  putBE16(p, flags);
  putBE16(p + 2, dataLen);
  putBE32(p + 4, word);
}

// Length in bytes including the header, the step to the next record. A used record of 20 data
// bytes takes 20 + 8 rounded up to 32. A damaged free header can give zero or a negative number,
// so block walks stop at len <= 0.
int aclRecordLength(const AclRecord& r)
{
  return r.isFree() ? (int)r.word : (r.dataLen + ACL_RECORD_HEADER + ACLDATA_ALIGNMASK) & ~ACLDATA_ALIGNMASK;
}

// The caller's buffer must hold 37 bytes: 36 characters and the terminating null. The first three
// groups are read as numbers in host order, the rest byte by byte.
char* ext_id_as_string(const ext_id_t* realmP, char* buf)
{
  const uint8_t* b = realmP->b;
  std::snprintf(buf, 37, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", getHost32(b), getHost16(b + 4),
                getHost16(b + 6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

// ---- the object and its index

AclDataFile::AclDataFile(StripeGroup* sg)
    : initMutex(mtxACLInitMutex), sgP(sg), infoMutex(mtxACLInfoMutex)
{
}

AclDataFile::~AclDataFile() { discardAclInfo(); }

// True when bit 0 of the format flags is clear. storeAcl then swaps an ACL before hashing it, and
// retrieveAcl sets needsSwap for its reader.
bool AclDataFile::bigEndianFS() const { return (sgP->sgDesc.origFmtSysFlags & 1) == 0; }

// Checks block 0 and fixes the block geometry once. After a failure fileOpen stays false, so a
// later call tries again.
Errno AclDataFile::initAclFile()
{
  initMutex.acquire();
  Errno rc = E_OK;
  if (!fileOpen) {
    int64_t last = 0;
    int32_t d = -1;
    rc = aclLockFile(this, LkObj::rf, &last, &d);
    AclBlockRef ref;
    if (rc == E_OK && (rc = aclAccessBlock(this, 0, LkObj::ro, &ref)) == E_OK) {
      if (getBE32(ref.dataP) != ACLDATA_MAGIC)
        rc = E_VALIDATE;
      else if (getBE32(ref.dataP + 4) != ACLDATA_VERSION)
        rc = E_FORMAT;
      else
        unitsAtLastGC = (int32_t)getBE32(ref.dataP + 8);
      aclReleaseBlock(this, &ref);
    }
    if (rc == E_OK) {
      ASSERT(d != -1);
      D = d;
      // The usable part of a block, cut to whole 16-byte units: 500 data bytes would give 496. D
      // still serves to turn an index into a block number.
      U = d & ~ACLDATA_ALIGNMASK;
      // Needs the file lock still held, as aclKeepFileOpen asserts the thread's operation.
      aclKeepFileOpen(this);
      fileOpen = true;
    }
    // Also reached when the lock failed; the thread then has no operation and the call does
    // nothing.
    aclUnlockFile(this);
  }
  initMutex.release();
  return rc;
}

// Builds block 0 of a new file: magic, version, then one free run up to the last whole unit. The
// clearing also leaves the count at byte 8, later read as unitsAtLastGC, at zero.
Errno AclDataFile::initFile(StripeGroup*, LLOpenFile& file, Buffer* bufP)
{
  int d = file.dataBytesPerFileBlock;
  ASSERT(bufP->getDataLen() >= d);
  auto* p = reinterpret_cast<uint8_t*>(bufP->getDataAddr());
  std::memset(p, 0, (size_t)d);
  putBE32(p, ACLDATA_MAGIC);
  putBE32(p + 4, ACLDATA_VERSION);
  writeFreeRun(p, ACLDATA_HEADER, d & ~ACLDATA_ALIGNMASK);
  RepDiskAddr da;
  return file.append(bufP, &da);
}

// Builds the free table and the hash index from a scan of the whole file, and returns at once if
// either table exists. storeAcl calls it with the file already locked, so the lock here nests and
// keeps the outer mode.
Errno AclDataFile::initAclInfo()
{
  initMutex.acquire();
  Errno rc = E_OK;
  if (freeTable == nullptr && buckets == nullptr) {
    int64_t last = 0;
    int32_t d = D;
    rc = aclLockFile(this, LkObj::rf, &last, &d);
    if (rc == E_OK) {
      int64_t n = last + ACL_FREE_TABLE_SLACK;
      nFreeTable = (int32_t)(n < ACL_MAX_FREE_TABLE ? n : ACL_MAX_FREE_TABLE);
      freeTable = static_cast<int32_t*>(std::calloc((size_t)nFreeTable, sizeof(int32_t)));
      if (freeTable == nullptr)
        nFreeTable = 0;
      // About one bucket for every 32 usable bytes. With 100 blocks of 16384 bytes, want is 51200
      // and the size doubles from 4096 to 65536.
      uint64_t want = (uint64_t)(last + 1) * (uint64_t)(U / 32);
      uint32_t n2 = MIN_HASH_BUCKETS;
      while (n2 <= want && n2 < (1u << 30))
        n2 <<= 1;
      buckets = static_cast<Entry**>(std::calloc(n2, sizeof(Entry*)));
      // Without buckets nHash stays 0, inserts and deletes do nothing and findAcl finds no
      // candidate; storing still works through searchSpace.
      nHash = buckets != nullptr ? n2 : 0;
      int32_t used = 0;
      for (int64_t b = 0; b <= last && rc == E_OK; b++) {
        AclBlockRef ref;
        if ((rc = aclAccessBlock(this, b, LkObj::xw, &ref)) != E_OK)
          break;
        if (b == 0 && getBE32(ref.dataP) == ACLDATA_MAGIC)
          unitsAtLastGC = (int32_t)getBE32(ref.dataP + 8);
        for (int off = recordStart(b); off + ACL_RECORD_HEADER <= U;) {
          AclRecord r = AclRecord::at(ref.dataP + off);
          int len = aclRecordLength(r);
          if (len <= 0 || off + len > U)
            break;   // a damaged block: the index is only a hint
          // The info mutex is taken inside the block lock. Code holding the mutex must therefore
          // not wait for a block, or the two could deadlock.
          infoMutex.acquire();
          if (r.isFree() && b < nFreeTable && len > freeTable[b])
            freeTable[b] = len;
          if (!r.isFree()) {
            // An index is the record's byte position in 16-byte units: block 3, offset 64, with D
            // of 512 is byte 1600, index 100.
            hashInsert(r.word, (uint32_t)((b * D + off) / ACLDATA_ALIGN));
            used += len / ACLDATA_ALIGN;
          }
          infoMutex.release();
          off += len;
        }
        aclReleaseBlock(this, &ref);
      }
      infoMutex.acquire();
      unitsUsed = used;
      infoMutex.release();
      aclUnlockFile(this);
    }
  }
  initMutex.release();
  return rc;
}

// The entries live in the chunks, so freeing those frees every chain without walking it. Both
// tables end up null, which makes the next initAclInfo build them again.
void AclDataFile::discardAclInfo()
{
  infoMutex.acquire();
  std::free(freeTable);
  freeTable = nullptr;
  nFreeTable = 0;
  std::free(buckets);
  buckets = nullptr;
  nHash = 0;
  for (int i = 0; i < nChunks; i++)
    std::free(chunks[i]);
  std::free(chunks);
  chunks = nullptr;
  nChunks = 0;
  freeEntriesP = nullptr;
  insertCount = 0;
  infoMutex.release();
}

// The callers here hold infoMutex. When memory or chunks run out the entry is silently dropped:
// the record stays valid on disk and readable by index, but a lookup by content may miss it.
void AclDataFile::hashInsert(uint32_t hash, uint32_t index)
{
  if (buckets == nullptr)
    return;
  if (freeEntriesP == nullptr) {
    if (nChunks >= ACL_MAX_CHUNKS)
      return;
    auto** grown = static_cast<Entry**>(std::realloc(chunks, sizeof(Entry*) * (size_t)(nChunks + 1)));
    auto* chunk = static_cast<Entry*>(std::malloc(sizeof(Entry) * ACL_ENTRIES_PER_CHUNK));
    // A successful realloc may have moved the array, so the new pointer is kept even if the chunk
    // itself could not be allocated.
    if (grown != nullptr)
      chunks = grown;
    if (grown == nullptr || chunk == nullptr) {
      std::free(chunk);
      return;
    }
    chunks[nChunks++] = chunk;
    for (int i = 0; i < ACL_ENTRIES_PER_CHUNK; i++)
      chunk[i] = {i + 1 < ACL_ENTRIES_PER_CHUNK ? &chunk[i + 1] : nullptr, 0};
    freeEntriesP = chunk;
  }
  Entry* e = freeEntriesP;
  freeEntriesP = e->nextP;
  Entry*& head = buckets[hash & (nHash - 1)];
  *e = {head, index};
  head = e;
  // Counts insertions only and is not lowered by hashDelete, so storeAcl can tell from a changed
  // value that a record was indexed between its two locks.
  insertCount++;
}

// Called with infoMutex held. Walking the links rather than the entries lets the head of the chain
// be removed like any other; the entry goes back to the free list, and its chunk is kept until
// discardAclInfo.
void AclDataFile::hashDelete(uint32_t hash, uint32_t index)
{
  if (buckets == nullptr)
    return;
  for (Entry** pp = &buckets[hash & (nHash - 1)]; *pp != nullptr; pp = &(*pp)->nextP)
    if ((*pp)->index == index) {
      Entry* e = *pp;
      *pp = e->nextP;
      e->nextP = freeEntriesP;
      freeEntriesP = e;
      return;
    }
}

uint32_t AclDataFile::findAcl(uint32_t hash, int length, const uint8_t* bytes, bool* unrefP)
{
  // The bucket's indices are taken under the info mutex and the records
  // read after it is released: readers of blocks wait for that mutex while
  // they hold block locks.
  std::vector<uint32_t> candidates;
  infoMutex.acquire();
  if (buckets != nullptr)
    for (Entry* e = buckets[hash & (nHash - 1)]; e != nullptr; e = e->nextP)
      candidates.push_back(e->index);
  infoMutex.release();
  for (uint32_t index : candidates) {
    AclAccess a;
    // An entry whose record can't be retrieved, whether stale or unreadable, is dropped from the
    // index and the search goes on.
    if (retrieveAcl(index, &a) != E_OK) {
      infoMutex.acquire();
      hashDelete(hash, index);
      infoMutex.release();
      continue;
    }
    bool same = a.length == length && std::memcmp(a.aclP, bytes, (size_t)length) == 0;
    // Copied out first, because releaseAcl clears the whole access.
    bool unref = a.unref;
    releaseAcl(&a);
    if (same) {
      if (unrefP != nullptr)
        *unrefP = unref;
      return index;
    }
  }
  // Zero can mean "not found" because index 0 is the file header and is refused by retrieveAcl.
  return 0;
}

// ---- reading

bool AclDataFile::validRecord(const uint8_t* p, int offset, AclRecord* rP) const
{
  // The order of the checks matters: the header must lie within the block before it is read, and
  // the record's length must fit before the hash runs over its bytes.
  if (offset + ACL_RECORD_HEADER > U)
    return false;
  AclRecord r = AclRecord::at(p + offset);
  *rP = r;
  return !r.isFree() && r.dataLen <= MAX_STORED_ACL && offset + aclRecordLength(r) <= U &&
         r.word == hashAcl(r.dataLen, p + offset + ACL_RECORD_HEADER);
}

// On success aclP points into the cached block, whose ro buffer lock stays held until releaseAcl;
// the bytes must not be used after that. On failure no lock is left and the access is empty.
Errno AclDataFile::retrieveAcl(uint32_t index, AclAccess* accessP)
{
  *accessP = AclAccess{};
  // Comes before the division below, as D is set only once the file has been opened.
  if (!fileOpen)
    return E_NOSYS;
  int64_t byte = (int64_t)index * ACLDATA_ALIGN;
  // The reverse of the index calculation: with D of 512, index 100 is byte 1600, which is block 3,
  // offset 64.
  int64_t block = byte / D;
  int offset = (int)(byte % D);
  AclBlockRef ref;
  Errno rc = aclAccessBlock(this, block, LkObj::ro, &ref);
  if (rc != E_OK)
    return rc;
  AclRecord r;
  if (index == 0 || !validRecord(ref.dataP, offset, &r)) {
    aclReleaseBlock(this, &ref);
    return E_VALIDATE;
  }
  accessP->length = r.dataLen;
  accessP->aclP = ref.dataP + offset + ACL_RECORD_HEADER;
  accessP->needsSwap = bigEndianFS();
  accessP->block = ref;
  accessP->unref = (r.flags & AR_FLAG_UNREF) != 0;
  return E_OK;
}

// Harmless on an access that is empty or already released.
void AclDataFile::releaseAcl(AclAccess* accessP)
{
  if (accessP->block.dataP != nullptr)
    aclReleaseBlock(this, &accessP->block);
  *accessP = AclAccess{};
}

// ---- free space

int AclDataFile::longestFree(int64_t block, const uint8_t* data) const
{
  int longest = 0;
  // A free run counts once, by its first header, since the step of its full length passes over the
  // smaller headers inside it.
  for (int off = recordStart(block); off + ACL_RECORD_HEADER <= U;) {
    AclRecord r = AclRecord::at(data + off);
    int len = aclRecordLength(r);
    if (len <= 0)
      break;
    if (r.isFree() && len > longest)
      longest = len;
    off += len;
  }
  return longest;
}

// Lays out a new block as one free run, or merges neighbouring runs of an existing one: 32 free
// bytes at 64 and 48 at 96 become a run of 80. It changes only the buffer and the free table;
// writing the block is the caller's task. E_VALIDATE can come after earlier runs were already
// rewritten, so the buffer must then be discarded, as putRecord does.
Errno AclDataFile::initFreeSpace(int64_t block, uint8_t* data, bool isNew)
{
  int start = recordStart(block);
  int longest = 0;
  if (isNew) {
    writeFreeRun(data, start, U);
    longest = U - start;
  } else {
    for (int off = start; off < U;) {
      AclRecord r = AclRecord::at(data + off);
      int len = aclRecordLength(r);
      if (len <= 0 || off + len > U)
        return E_VALIDATE;
      if (!r.isFree()) {
        off += len;
        continue;
      }
      int end = off;
      while (end < U) {
        AclRecord f = AclRecord::at(data + end);
        int flen = aclRecordLength(f);
        if (!f.isFree())
          break;
        if (flen <= 0 || end + flen > U)
          return E_VALIDATE;
        end += flen;
      }
      writeFreeRun(data, off, end);
      longest = end - off > longest ? end - off : longest;
      off = end;
    }
  }
  infoMutex.acquire();
  if (block < nFreeTable)
    freeTable[block] = longest;
  infoMutex.release();
  return E_OK;
}

// Run under infoMutex by putRecord. New entries are zero, meaning no known free space. If the
// allocation fails the old table stays and the block is just not tracked.
void AclDataFile::growFreeTable(int64_t block)
{
  if (block < nFreeTable || nFreeTable >= ACL_MAX_FREE_TABLE)
    return;
  int64_t n = block + ACL_FREE_TABLE_SLACK;
  int32_t want = (int32_t)(n < ACL_MAX_FREE_TABLE ? n : ACL_MAX_FREE_TABLE);
  auto* t = static_cast<int32_t*>(std::calloc((size_t)want, sizeof(int32_t)));
  if (t == nullptr)
    return;
  if (freeTable != nullptr)
    std::memcpy(t, freeTable, sizeof(int32_t) * (size_t)nFreeTable);
  std::free(freeTable);
  freeTable = t;
  nFreeTable = want;
}

void AclDataFile::updateFreeStats(int64_t block, const uint8_t* data, int takenLength,
                                  int newLargest)
{
  // Taking space from a run shorter than the recorded longest leaves that figure true: with 256
  // recorded, a record cut from a run of 64 changes nothing, while one cut from the 256 run forces
  // a new count.
  growFreeTable(block);
  if (block >= nFreeTable || takenLength < freeTable[block])
    return;
  if (newLargest >= 0)
    freeTable[block] = newLargest;
  else if (data != nullptr)
    freeTable[block] = longestFree(block, data);
}

// ---- storing

Errno AclDataFile::putRecord(int64_t block, AclBlockRef& ref, int freeOff, int recLen,
                             uint32_t hash, int length, const uint8_t* bytes, uint32_t* indexP)
{
  // Takes over the caller's block lock: every path out of here releases or discards ref, so the
  // caller must not touch it again.
  uint8_t* p = ref.dataP;
  int L = aclRecordLength(AclRecord::at(p + freeOff));
  int rebuilt = 0;
  if (L > recLen) {
    // For a 32-byte record cut from a run of 96, the header 32 bytes further on must be free and
    // say 64.
    AclRecord rest = AclRecord::at(p + freeOff + recLen);
    if (!rest.isFree() || (int)rest.word != L - recLen) {
      // The space after the record must already say what is left of the
      // run before the record that uses it is written.
      Errno rc = initFreeSpace(block, p, false);
      if (rc == E_OK)
        rc = aclWriteBlock(this, &ref);
      if (rc != E_OK) {
        aclDiscardBlock(this, &ref);
        return rc;
      }
      rebuilt = 1;
    }
  }
  // This overwrites the run's first header, and the zeros after the data fill the record up to its
  // 16-byte boundary. For 20 data bytes in a 32-byte record that is 4 bytes.
  AclRecord{0, (uint16_t)length, hash}.put(p + freeOff);
  std::memcpy(p + freeOff + ACL_RECORD_HEADER, bytes, (size_t)length);
  std::memset(p + freeOff + ACL_RECORD_HEADER + length, 0,
              (size_t)(recLen - ACL_RECORD_HEADER - length));
  Errno rc = aclWriteBlock(this, &ref);
  if (rc != E_OK) {
    aclDiscardBlock(this, &ref);
    return rc;
  }
  // Reached only after the write succeeded, so no index is handed out or hashed for a record that
  // failed to reach the disk.
  int64_t byte = block * D + freeOff;
  ASSERT((byte & ACLDATA_ALIGNMASK) == 0);
  *indexP = (uint32_t)(byte / ACLDATA_ALIGN);
  infoMutex.acquire();
  unitsUsed += recLen / ACLDATA_ALIGN;
  updateFreeStats(block, p, L, -1);
  int32_t largest = block < nFreeTable ? freeTable[block] : -1;
  hashInsert(hash, *indexP);
  infoMutex.release();
  // The block lock is given up before the store is announced; the message uses the caller's bytes,
  // not the block's.
  aclReleaseBlock(this, &ref);
  return aclSendStore(this, AclStoreInfo{*indexP, L, largest, rebuilt}, bytes, length);
}

Errno AclDataFile::searchSpace(int recLen, uint32_t hash, int length, const uint8_t* bytes,
                               int64_t lastBlock, uint32_t* indexP, bool* newRecordP)
{
  // Tries the first earlier block whose table entry promises enough room, then the last block,
  // then appended blocks. The caller holds the file in wa mode, so lastBlock is advanced here by
  // hand.
  bool atEnd = false;
  for (;;) {
    int64_t block;
    if (atEnd) {
      block = lastBlock + 1;
      // Keeps every index within 32 bits: 2^36 bytes divided by 16 is 2^32 units.
      if ((block + 1) * D >= (int64_t)1 << ACL_FILE_LIMIT_SHIFT)
        return E_FBIG;
    } else {
      infoMutex.acquire();
      block = lastBlock;
      for (int64_t b = 0; b < nFreeTable && b < lastBlock; b++)
        if (freeTable[b] >= recLen) {
          block = b;
          break;
        }
      infoMutex.release();
      atEnd = block == lastBlock;
    }
    AclBlockRef ref;
    Errno rc;
    if (block <= lastBlock) {
      rc = aclAccessBlock(this, block, LkObj::xw, &ref);
    } else {
      ASSERT(block != 0);
      rc = aclAppendBlock(this, block, &ref);
      if (rc == E_OK && (rc = initFreeSpace(block, ref.dataP, true)) != E_OK)
        aclReleaseBlock(this, &ref);
      lastBlock = block;
    }
    if (rc != E_OK)
      return rc;
    int best = -1, bestLen = 0, longest = 0;
    for (int off = recordStart(block); off + ACL_RECORD_HEADER <= U;) {
      AclRecord r = AclRecord::at(ref.dataP + off);
      int len = aclRecordLength(r);
      if (len <= 0 || off + len > U)
        break;
      if (r.isFree()) {
        longest = len > longest ? len : longest;
        // Best fit, the earliest on a tie: for 48 bytes among runs of 96, 48 and 64, the run of 48
        // is taken, which saves the longer ones for larger ACLs.
        if (len >= recLen && (best < 0 || len < bestLen)) {
          best = off;
          bestLen = len;
        }
      } else if (r.dataLen == length && r.word == hash &&
                 std::memcmp(ref.dataP + off + ACL_RECORD_HEADER, bytes, (size_t)length) == 0) {
        // An identical copy, left by a store this node did not index.
        *indexP = (uint32_t)((block * D + off) / ACLDATA_ALIGN);
        *newRecordP = false;
        bool unref = (r.flags & AR_FLAG_UNREF) != 0;
        infoMutex.acquire();
        hashInsert(hash, *indexP);
        infoMutex.release();
        aclReleaseBlock(this, &ref);
        return unref ? markAclsReferenced(this, *indexP) : E_OK;
      }
      off += len;
    }
    // Corrects the table with what the block really holds. Without this, an entry promising too
    // much would make the loop choose the same block for ever.
    infoMutex.acquire();
    if (block < nFreeTable)
      freeTable[block] = longest;
    infoMutex.release();
    if (best >= 0) {
      *newRecordP = true;
      return putRecord(block, ref, best, recLen, hash, length, bytes, indexP);
    }
    aclReleaseBlock(this, &ref);
    // Stops the appending when even an empty next block could not hold the record.
    if (U - recordStart(block + 1) < recLen && atEnd)
      return E_FBIG;   // blocks too small for this record
  }
}

void AclDataFile::maybeAskForCollection()
{
  infoMutex.acquire();
  // U / 8 units of 16 bytes are two blocks' worth, which keeps a small file with a count of zero
  // from asking at once. Beyond that, usage must have more than doubled: with 1000 units at the
  // last collection, 2001 will do.
  bool ask = unitsUsed > 2 * unitsAtLastGC && unitsUsed >= U / 8;
  infoMutex.release();
  if (!ask)
    return;
  AclBlockRef ref;
  if (aclAccessBlock(this, 0, LkObj::ro, &ref) != E_OK)
    return;
  // The count is read again from block 0, as the cached one may be out of date, and the test is
  // repeated before asking. The mutex is not held during the read.
  int32_t atGC = (int32_t)getBE32(ref.dataP + 8);
  aclReleaseBlock(this, &ref);
  infoMutex.acquire();
  unitsAtLastGC = atGC;
  ask = unitsUsed > 2 * unitsAtLastGC;
  infoMutex.release();
  if (ask)
    aclAskGarbageCollect(sgP);
}

// Looks the ACL up under a shared rf lock first, and takes the wa lock only when a record must be
// written or marked referenced.
Errno AclDataFile::storeAcl(int length, const uint8_t* acl, uint32_t* indexP)
{
  if (length > MAX_STORED_ACL || length < 0)
    return E_INVAL;
  int recLen = (length + ACL_RECORD_HEADER + ACLDATA_ALIGNMASK) & ~ACLDATA_ALIGNMASK;
  std::vector<uint8_t> converted;
  // Hash and comparison work on the bytes as stored, so the conversion has to come before both.
  if (bigEndianFS()) {
    converted.resize((size_t)length);
    Errno rc = byteSwapAcl(acl, converted.data(), length);
    if (rc != E_OK)
      return rc;
    acl = converted.data();
  }
  uint32_t h = hashAcl(length, acl);
  int64_t last = 0;
  int32_t d = D;
  Errno rc = aclLockFile(this, LkObj::rf, &last, &d);
  if (rc == E_OK)
    rc = initAclInfo();
  // Noted before the search, so that an insertion during it also shows up as a change.
  uint32_t seen = insertCount;
  bool unref = false;
  uint32_t found = rc == E_OK ? findAcl(h, length, acl, &unref) : 0;
  // The rf lock must go before wa is asked for, since a nested lock would keep the first one's
  // mode.
  aclUnlockFile(this);
  if (rc != E_OK)
    return rc;
  if (found != 0 && !unref) {
    *indexP = found;
    return E_OK;
  }
  if ((rc = aclLockFile(this, LkObj::wa, &last, &d)) == E_OK && (rc = initAclInfo()) == E_OK) {
    // The file was unlocked for a moment, so an earlier find must be confirmed; after a miss, a
    // second search is needed only if something was indexed since.
    if (found != 0 || insertCount != seen)
      found = findAcl(h, length, acl, &unref);
    bool isNew = false;
    if (found != 0) {
      *indexP = found;
      rc = unref ? markAclsReferenced(this, found) : E_OK;
    } else {
      rc = searchSpace(recLen, h, length, acl, last, indexP, &isNew);
    }
    // Unlocked first, so that the collection check reads block 0 under a short lock of its own.
    aclUnlockFile(this);
    if (rc == E_OK && isNew)
      maybeAskForCollection();
    return rc;
  }
  aclUnlockFile(this);
  return rc;
}

// ---- what the file layer asks

namespace {
AclDataFile* aclFileOf(StripeGroup* sg)
{
  FileSystem* fs = sg != nullptr ? sg->getFsP() : nullptr;
  return fs != nullptr ? fs->aclDataFileP : nullptr;
}
}  // namespace

// Copies the ACL out, so no buffer lock outlives the call. An ACL longer than bufLen gives
// E_VALIDATE and leaves buf, *lenP and *swapP as they were.
Errno aclDataFileRead(StripeGroup* sg, uint32_t aclIndex, uint8_t* buf, int bufLen, int* lenP,
                      bool* swapP)
{
  AclDataFile* a = aclFileOf(sg);
  if (a == nullptr)
    return E_NOSYS;
  AclAccess access;
  Errno rc = a->retrieveAcl(aclIndex, &access);
  if (rc != E_OK)
    return rc;
  if (access.length > bufLen) {
    rc = E_VALIDATE;
  } else {
    std::memcpy(buf, access.aclP, (size_t)access.length);
    *lenP = access.length;
    *swapP = access.needsSwap;
  }
  a->releaseAcl(&access);
  return rc;
}

Errno aclDataFileStore(StripeGroup* sg, const uint8_t* image, int len, uint32_t* indexP)
{
  AclDataFile* a = aclFileOf(sg);
  return a != nullptr ? a->storeAcl(len, image, indexP) : E_NOSYS;
}

// Only builds the object; until aclDataFileInit succeeds, retrieveAcl answers E_NOSYS.
Errno aclDataFileCreate(StripeGroup* sg, AclDataFile** aclPP)
{
  *aclPP = new AclDataFile(sg);
  return *aclPP != nullptr ? E_OK : E_NOMEM;
}

// The block size is handed back only on success; on an error the caller's value is unchanged.
Errno aclDataFileInit(AclDataFile* aclP, int32_t* dataBytesPerBlockP)
{
  Errno rc = aclP->initAclFile();
  if (rc == E_OK)
    *dataBytesPerBlockP = aclP->D;
  return rc;
}

void aclDataFileDelete(AclDataFile* aclP) { delete aclP; }
