// The quota entry's record, grace timers and report bookkeeping, its table,
// and the text forms of grace times.  The manager's share computation is
// with the manager (cfgmgr/QuotaShares.cpp).
#include "fs/quota/QuotaEntry.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "fs/quota/QuotaMsgFormat.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

// The whole value is compared, so two kinds combined, such as 4 | 8, give "?".
const char* quotaEntryTypeDump(uint32_t t)
{
  switch (t) {
    case qetInitial: return "i";
    case qetRootDefaultOn: return "default on";
    case qetRootDefaultOff: return "default off";
    case qetDefault: return "d";
    case qetExplicit: return "e";
    case qetNotApplicable: return "N/A";
    default: return "?";
  }
}

const char* quotaEntryTypeLabel(uint32_t t)
{
  switch (t) {
    case qetInitial: return "Initial";
    case qetRootDefaultOn: return "Root: default On";
    case qetRootDefaultOff: return "Root: default off";
    case qetDefault: return "Default";
    case qetExplicit: return "Explicit";
    default: return "Unknown";
  }
}

// The mutex is declared before shareCond in the class, so it is already built when the condition
// variable is bound to it. The other fields take their in-class defaults.
QuotaEntry::QuotaEntry(uint32_t id)
    : quotaId(id), mutex(mtxQuotaEntry), shareCond(&mutex, cvQuotaEntryGetShare)
{
}

QuotaEntry::QuotaEntry(uint32_t id, int position, int64_t bHard, int64_t bSoft, int64_t bUsage,
                       int64_t bInDoubt, int32_t iHard, int32_t iSoft, int32_t iUsage,
                       int32_t iInDoubt, int32_t bGrace, int32_t iGrace, uint32_t type)
    : QuotaEntry(id)
{
  positionInFile = position;
  blockHardLimit = bHard, blockSoftLimit = bSoft, blockUsage = bUsage, blockInDoubt = bInDoubt;
  inodeHardLimit = iHard, inodeSoftLimit = iSoft, inodeUsage = iUsage, inodeInDoubt = iInDoubt;
  blockGraceTime = bGrace, inodeGraceTime = iGrace;
  // The root entry keeps qetInitial whatever type is passed; a caller that wants a root type sets
  // entryType afterwards.
  if (id != ROOT_ID)
    entryType = type;
}

// Unlike the constructor above, this one takes the entry type for the root too. The inode values
// are stored in 64 bits and narrowed here, so a limit of -1 comes back as -1.
QuotaEntry::QuotaEntry(const DiskQuotaInfo& r, unsigned recNo) : QuotaEntry(r.quotaId)
{
  positionInFile = recNo;
  blockHardLimit = r.blockHardLimit, blockSoftLimit = r.blockSoftLimit;
  blockUsage = r.blockUsage, blockInDoubt = r.blockInDoubt;
  inodeHardLimit = (int32_t)r.inodeHardLimit, inodeSoftLimit = (int32_t)r.inodeSoftLimit;
  inodeUsage = (int32_t)r.inodeUsage, inodeInDoubt = (int32_t)r.inodeInDoubt;
  blockGraceTime = r.blockGraceTime, inodeGraceTime = r.inodeGraceTime;
  entryType = r.entryType;
}

// The insert with replace relies on what is left out: next and the mutex stay, so the target keeps
// its place in its chain and its lock. No mutex is taken here.
QuotaEntry& QuotaEntry::operator=(const QuotaEntry& o)
{
  positionInFile = o.positionInFile;
  blockHardLimit = o.blockHardLimit, blockSoftLimit = o.blockSoftLimit;
  blockUsage = o.blockUsage, blockNA = o.blockNA, blockInDoubt = o.blockInDoubt;
  inodeHardLimit = o.inodeHardLimit, inodeSoftLimit = o.inodeSoftLimit;
  inodeUsage = o.inodeUsage, inodeNA = o.inodeNA, inodeInDoubt = o.inodeInDoubt;
  blockGraceTime = o.blockGraceTime, inodeGraceTime = o.inodeGraceTime;
  blockLastUsage = o.blockLastUsage, inodeLastUsage = o.inodeLastUsage;
  flags = o.flags;
  getShareIsActive = o.getShareIsActive;
  return *this;
}

// The flag is not tested here, so the caller, holding the entry's mutex, has to check
// getShareIsActive itself before and after the wait.
void QuotaEntry::waitOnShareCond()
{
  shareCond.wait(wrWaitForGetShareIsActiveFalse, "wait for getShareIsActive = false");
}

Errno QuotaEntry::writeToBuf(DiskQuotaInfo* dest, int formatVersion) const
{
  ASSERT(dest != nullptr);
  auto* p = reinterpret_cast<unsigned char*>(dest);
  // Clearing first gives the bytes that no field covers a fixed value, so equal entries yield
  // equal records and checksums.
  std::memset(p, 0, QUOTA_RECORD_SIZE);
  putBE32(p, quotaId);
  // These eight fill bytes 8 to 71 in this order. The inode values are widened with their sign:
  // inodeHardLimit is at 8 + 8 * 4 = 40, and -1 there becomes eight 0xFF bytes.
  const int64_t wide[] = {blockHardLimit, blockSoftLimit, blockUsage, blockInDoubt,
                          inodeHardLimit, inodeSoftLimit, inodeUsage, inodeInDoubt};
  for (int i = 0; i < 8; i++)
    putBE64(p + 8 + 8 * i, (uint64_t)wide[i]);
  putBE32(p + 72, (uint32_t)blockGraceTime);
  putBE32(p + 76, (uint32_t)inodeGraceTime);
  putBE32(p + 80, flags);
  putBE32(p + 84, entryType);
  // Format 700 on sums the words as stored; older formats sum them with
  // their bytes reversed, as their little-endian writers did.
  uint32_t sum = formatVersion >= 700 ? CalcChecksum(p, QUOTA_RECORD_SIZE, QUOTA_CHECKSUM_OFFSET)
                                      : CalcChecksumNf(p, QUOTA_RECORD_SIZE, QUOTA_CHECKSUM_OFFSET);
  // The checksum goes in last, as it covers the fields stored above; a field written after it
  // would make the record fail validation.
  putBE32(p + QUOTA_CHECKSUM_OFFSET, sum);
  return E_OK;
}

// A grace word is 0 when no timer runs, otherwise the time at which it ends. The root entry is
// skipped because its grace words hold the periods themselves.
void QuotaEntry::CheckGraceTime(long blockGracePeriod, long inodeGracePeriod)
{
  if (quotaId == ROOT_ID)
    return;
  int32_t now = (int32_t)time(nullptr);
  // A timer starts only from 0, so later calls do not push the end back. With limit 100, usage 101
  // and a period of 60, it is set to now + 60.
  if (blockSoftLimit > 0 && blockGraceTime == 0 && blockUsage > blockSoftLimit)
    blockGraceTime = (int32_t)(now + blockGracePeriod);
  if (inodeSoftLimit > 0 && inodeGraceTime == 0 && inodeUsage > inodeSoftLimit)
    inodeGraceTime = (int32_t)(now + inodeGracePeriod);
  // Usage equal to the limit counts as within it, so 100 of 100 clears the timer. A soft limit of
  // 0 means there is none.
  if (blockUsage <= blockSoftLimit || blockSoftLimit == 0)
    blockGraceTime = 0;
  if (inodeUsage <= inodeSoftLimit || inodeSoftLimit == 0)
    inodeGraceTime = 0;
}

void QuotaEntry::addUsage(int64_t blocks, int32_t inodes)
{
  // The last-usage fields are left alone, so what is added here counts as unreported in
  // NeedsToBeSent until it is taken.
  acquireMutex();
  blockUsage += blocks;
  inodeUsage += inodes;
  releaseMutex();
}

void QuotaEntry::Update(const QuotaShare* in)
{
  // An empty report returns before QuotaModified is set, so it does not mark the entry as changed.
  if (in->blockUsage == 0 && in->inodeUsage == 0)
    return;
  // Usage a node reports comes off what it was given in doubt, and never
  // takes that below 0: a node may report usage of a share it already
  // gave back.
  blockUsage += in->blockUsage;
  // With 640 in doubt, a report of 200 leaves 440. A negative delta, from freed blocks, raises the
  // amount in doubt again by what it takes off the usage.
  blockInDoubt -= in->blockUsage;
  if (in->blockUsage > 0 && blockInDoubt < 0)
    blockInDoubt = 0;
  inodeUsage += in->inodeUsage;
  inodeInDoubt -= in->inodeUsage;
  if (in->inodeUsage > 0 && inodeInDoubt < 0)
    inodeInDoubt = 0;
  flags |= QuotaModified;
  // This only prints a message; the large value is kept as it is.
  if (blockInDoubt > 2147483647)
    consprintf(stderr,
               "Got inDoubt: id %d, type %d, share(bU %lld iU %d), now bI %lld bU %lld, iI %d, "
               "iU %d\n",
               (int)quotaId, in->type, (long long)in->blockUsage, in->inodeUsage,
               (long long)blockInDoubt, (long long)blockUsage, inodeInDoubt, inodeUsage);
}

// With usage 300 and 100 at the last report, out gets 200 and a second call gets 0. The delta is
// not produced again, so the caller has to see that out is delivered.
void QuotaEntry::takeUnreportedUsage(QuotaShare* out)
{
  out->blockUsage = blockUsage - blockLastUsage;
  out->inodeUsage = inodeUsage - inodeLastUsage;
  blockLastUsage = blockUsage;
  inodeLastUsage = inodeUsage;
}

void QuotaEntry::FetchUpdate(QuotaShare* out, int type, unsigned returnShare)
{
  acquireMutex();
  out->quoId = quotaId;
  out->type = type;
  takeUnreportedUsage(out);
  // On a client blockHardLimit is the share held and blockNA the part charged: 640 held with 40
  // charged returns 600 and keeps 40. The mutex covers both steps, so no charge made under it can
  // fall between them. Without returnShare the share fields of out are not written.
  if (returnShare) {
    out->blockShare = blockHardLimit - blockNA;
    out->inodeShare = inodeHardLimit - inodeNA;
    blockHardLimit = blockNA;
    inodeHardLimit = inodeNA;
  }
  releaseMutex();
}

// haveMutex speaks for this entry's mutex only. The shadow's mutex is taken while this one is
// held, so code that needs both has to lock in that order.
int QuotaEntry::NeedsToBeSent(QuotaEntry* shadow, unsigned haveMutex, int shareDue)
{
  if (!haveMutex)
    acquireMutex();
  needsSend = 0;
  if (shareDue != 0) {
    needsSend = 1;
  } else {
    needsSend = blockUsage != blockLastUsage || inodeUsage != inodeLastUsage;
    if (!needsSend && shadow != nullptr) {
      shadow->acquireMutex();
      needsSend = shadow->blockUsage != shadow->blockLastUsage ||
                  shadow->inodeUsage != shadow->inodeLastUsage;
      shadow->releaseMutex();
    }
  }
  // Copied while the mutex is still held, since another caller may overwrite needsSend once it is
  // released.
  int r = needsSend;
  if (!haveMutex)
    releaseMutex();
  return r;
}

int QuotaEntry::decrSyncdCounter(unsigned haveMutex)
{
  if (!haveMutex)
    acquireMutex();
  int due = 0;
  if (syncdCounter > 0) {
    // Tested before the decrement, so only the step from 1 to 0 reports a share as due, and only
    // if one is held. From 20, nineteen calls give 0, the twentieth gives 1, and later ones give 0
    // until updateSyncdCounter restarts the count.
    due = syncdCounter == 1 && (blockHardLimit > 0 || inodeHardLimit > 0);
    syncdCounter--;
  }
  if (!haveMutex)
    releaseMutex();
  return due;
}

void QuotaEntry::updateSyncdCounter(unsigned haveMutex)
{
  if (!haveMutex)
    acquireMutex();
  syncdCounter = SYNCD_COUNTER_START;
  if (!haveMutex)
    releaseMutex();
}

void QuotaEntry::dump_mgr() const
{
  dprintf("    quota entry id %u:   filePos %lld,    flags 0x%x, entryType %s\n", quotaId,
          (long long)positionInFile, flags, quotaEntryTypeDump(entryType));
  dprintf("       blocks   HL %lld; SL %lld; U %lld; NA %lld; D %lld; G %d\n",
          (long long)blockHardLimit, (long long)blockSoftLimit, (long long)blockUsage,
          (long long)blockNA, (long long)blockInDoubt, blockGraceTime);
  dprintf("       inodes   HL %d; SL %d; U %d; NA %d; D %d; G %d\n", inodeHardLimit,
          inodeSoftLimit, inodeUsage, inodeNA, inodeInDoubt, inodeGraceTime);
}

// Prints blockHardLimit as S, the share, where dump_mgr prints the same field as HL, the limit.
// Neither takes the mutex, so the values of one dump may stem from different moments.
void QuotaEntry::dump_client() const
{
  dprintf("    quota entry id %u:   getShareIsActive %d, syncdCounter %d\n", quotaId,
          getShareIsActive, syncdCounter);
  dprintf("       blocks   S %lld; U %lld; NA %lld; LU %lld\n", (long long)blockHardLimit,
          (long long)blockUsage, (long long)blockNA, (long long)blockLastUsage);
  dprintf("       inodes   S %d; U %d; NA %d; LU %d\n", inodeHardLimit, inodeUsage, inodeNA,
          inodeLastUsage);
}

// --- the table

QuotaHashTab::QuotaHashTab(int n) : mutex(mtxQuotaHashTableMutex), nBuckets(n)
{
  // The empty parentheses set each bucket to null, which find needs as the end of a chain.
  buckets = new (std::nothrow) QuotaEntry*[n]();
  ASSERT(buckets != nullptr);
}

QuotaHashTab::~QuotaHashTab()
{
  DeleteAllEntries();
  delete[] buckets;
}

Errno QuotaHashTab::insert(QuotaEntry* e, unsigned haveMutex, unsigned replace)
{
  if (e == nullptr)
    return E_INVAL;
  if (!haveMutex)
    acquireMutex();
  Errno rc = E_OK;
  QuotaEntry* old = find(e->quotaId, 1);
  if (old != nullptr) {
    // With replace the values are copied into the entry already there, so pointers to it stay
    // valid and e remains the caller's. The table takes e over only when its id is new.
    if (replace)
      *old = *e;
    else
      rc = E_EXIST;
  } else {
    int b = bucketOf(e->quotaId);
    e->next = buckets[b];
    buckets[b] = e;
  }
  if (!haveMutex)
    releaseMutex();
  return rc;
}

// The entry is unlinked but not deleted; it passes to the caller, who needs a pointer to it from
// before the call. Walking by link instead of by entry lets the first of a chain be removed like
// the others.
Errno QuotaHashTab::remove(uint32_t id)
{
  acquireMutex();
  Errno rc = E_NOENT;
  for (QuotaEntry** pp = &buckets[bucketOf(id)]; *pp != nullptr; pp = &(*pp)->next) {
    if ((*pp)->quotaId == id) {
      *pp = (*pp)->next;
      rc = E_OK;
      break;
    }
  }
  releaseMutex();
  return rc;
}

QuotaEntry* QuotaHashTab::find(uint32_t id, unsigned haveMutex)
{
  if (!haveMutex)
    acquireMutex();
  QuotaEntry* e = buckets[bucketOf(id)];
  while (e != nullptr && e->quotaId != id)
    e = e->next;
  if (!haveMutex)
    releaseMutex();
  return e;
}

QuotaEntry* QuotaHashTab::findInsertAndHold(int id, Errno* err, unsigned* created)
{
  // One hold covers the search and the insert, so two callers cannot both create the same id. On
  // return this mutex is released and the entry's own has not been taken. *err is written only
  // when memory runs out.
  acquireMutex();
  QuotaEntry* e = find((uint32_t)id, 1);
  if (created != nullptr)
    *created = 0;
  if (e == nullptr) {
    e = new (std::nothrow) QuotaEntry((uint32_t)id);
    if (e == nullptr) {
      *err = E_NOMEM;
    } else {
      insert(e, 1, 0);
      if (created != nullptr)
        *created = 1;
    }
  }
  releaseMutex();
  return e;
}

// Scans the whole table. As -1 marks an entry without a record, searching for -1 finds the first
// such entry.
QuotaEntry* QuotaHashTab::findPos(int position)
{
  acquireMutex();
  QuotaEntry* found = nullptr;
  for (int b = 0; b < nBuckets && found == nullptr; b++)
    for (QuotaEntry* e = buckets[b]; e != nullptr && found == nullptr; e = e->next)
      if (e->positionInFile == position)
        found = e;
  releaseMutex();
  return found;
}

QuotaEntry* QuotaHashTab::firstFrom(int bucket) const
{
  for (int b = bucket; b < nBuckets; b++)
    if (buckets[b] != nullptr)
      return buckets[b];
  return nullptr;
}

QuotaEntry* QuotaHashTab::get_first_entry()
{
  acquireMutex();
  QuotaEntry* e = firstFrom(0);
  releaseMutex();
  return e;
}

QuotaEntry* QuotaHashTab::get_next_entry(uint32_t id)
{
  acquireMutex();
  QuotaEntry* cur = find(id, 1);
  // Goes on from the id, not from a pointer. If the id has left the table, the rest of its bucket
  // is skipped, so a walk that removes entries has to fetch the successor first.
  QuotaEntry* e = cur != nullptr && cur->next != nullptr ? cur->next : firstFrom(bucketOf(id) + 1);
  releaseMutex();
  return e;
}

// Takes no mutex, so nobody else may be using the table or its entries.
void QuotaHashTab::DeleteAllEntries()
{
  for (int b = 0; b < nBuckets; b++) {
    while (buckets[b] != nullptr) {
      QuotaEntry* e = buckets[b];
      buckets[b] = e->next;
      delete e;
    }
  }
}

void QuotaHashTab::dump(unsigned managerEntries, unsigned cede)
{
  for (int b = 0; b < nBuckets; b++) {
    if (buckets[b] == nullptr)
      continue;
    dprintf("  hash bucket %d:\n", b);
    for (QuotaEntry* e = buckets[b]; e != nullptr; e = e->next)
      managerEntries ? e->dump_mgr() : e->dump_client();
    dprintf("\n");
    // The thread yields only between buckets, when just the index b is carried over, so no entry
    // pointer is held across it.
    if (cede)
      Thread::cede(wrCedeDuringDumpQuotaCommand, "cede during dump quota command");
  }
}

// --- grace times as text

const char* timeprt(long value, unsigned relative, char* buf)
{
  // This text and "expired" do not go through buf, so callers have to use the returned pointer.
  // Other results need 64 bytes in buf.
  if (value == 0)
    return CatGets(1, 130, "none");
  long d = value;
  if (relative == 1) {
    unsigned long now = (unsigned long)time(nullptr);
    if (now > (unsigned long)value)
      return CatGets(1, 131, "expired");
    d = value - (long)now;
  }
  // Rounds to the nearest minute, then hour: 90 seconds become 2 minutes. More than 35 hours turns
  // into days, so 36 hours give (36 + 12) / 24 = 2 days while 35 still print as hours.
  long m = (d + 30) / 60;
  long h = (m + 30) / 60;
  if (h > 35)
    std::snprintf(buf, 64, "%d%s", (int)((h + 12) / 24), CatGets(1, 138, "days"));
  else if (m < 60)
    std::snprintf(buf, 64, "%2d%s", (int)m,
                  m < 2 ? CatGets(1, 133, "minute") : CatGets(1, 134, "minutes"));
  else
    std::snprintf(buf, 64, "%2d%s", (int)(m / 60),
                  m < 120 ? CatGets(1, 135, "hour") : CatGets(1, 136, "hours"));
  return buf;
}

int timeread(long n, const char* unit, long* seconds)
{
  static const struct { int num; const char* word; size_t len; long mult; } kUnits[] = {
      {132, "second", 6, 1}, {133, "minute", 6, 60}, {135, "hour", 4, 3600}, {137, "day", 3, 86400}};
  for (const auto& u : kUnits) {
    // Only the first len characters count, so "hour" and "hours" both match and 3 of them give
    // 10800. With no match *seconds is left untouched.
    if (std::strncmp(unit, CatGets(1, u.num, u.word), u.len) == 0) {
      *seconds = n * u.mult;
      return 1;
    }
  }
  return 0;
}
