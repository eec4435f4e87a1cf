// The quota entry of one user or group id and the table that holds a type's
// entries.  The quota manager and the quota clients share the class; the
// fields mean different things on the two sides (see each field).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/quota/QuotaRecord.h"
#include "tasking/ThMutex.h"

struct QuotaShare;
class QuotaMgr;

constexpr uint32_t ROOT_ID = 0;
constexpr int64_t ROOT_POS = 0;
constexpr int QUOTA_HASH_BUCKETS = 32;
constexpr int32_t DEFAULT_GRACE_PERIOD = 604800;   // seven days
constexpr int32_t SYNCD_COUNTER_START = 20;

// Kinds of entry.
enum QuotaEntryType : uint32_t {
  qetInitial = 0,
  qetRootDefaultOn = 1,
  qetRootDefaultOff = 2,
  qetDefault = 4,
  qetExplicit = 8,
  qetNotApplicable = 16,
};
// The dump text and the trace label of an entry type.
const char* quotaEntryTypeDump(uint32_t t);
const char* quotaEntryTypeLabel(uint32_t t);

class QuotaEntry {
 public:
  uint32_t quotaId = 0;
  int64_t positionInFile = -1;   // manager: record number, -1 none
  int64_t blockHardLimit = 0;    // manager: hard limit; client: share held
  int64_t blockSoftLimit = 0;
  int64_t blockUsage = 0;
  int64_t blockNA = 0;           // client: part of the share charged
  int64_t blockInDoubt = 0;      // manager: granted and not yet reported
  int32_t inodeHardLimit = 0;
  int32_t inodeSoftLimit = 0;
  int32_t inodeUsage = 0;
  int32_t inodeNA = 0;
  int32_t inodeInDoubt = 0;
  int32_t blockGraceTime = 0;    // root entry: the grace period
  int32_t inodeGraceTime = 0;
  int64_t blockLastUsage = 0;    // client: usage at the last report
  int32_t inodeLastUsage = 0;
  uint16_t flags = 0;
  uint32_t entryType = qetInitial;
  int32_t needsSend = 0;
  int32_t syncdCounter = 0;
  QuotaEntry* next = nullptr;
  ThMutex mutex;
  ThCond shareCond;
  int32_t getShareIsActive = 0;

  explicit QuotaEntry(uint32_t id);
  QuotaEntry(uint32_t id, int position, int64_t bHard, int64_t bSoft, int64_t bUsage,
             int64_t bInDoubt, int32_t iHard, int32_t iSoft, int32_t iUsage, int32_t iInDoubt,
             int32_t bGrace, int32_t iGrace, uint32_t type);
  // From a record already in host order; the record's flags are not taken.
  QuotaEntry(const DiskQuotaInfo& rec, unsigned recNo);
  // Copies the values but not the id, the entry type or the send state.
  QuotaEntry& operator=(const QuotaEntry& o);
  QuotaEntry(const QuotaEntry&) = delete;

  void acquireMutex() { mutex.acquire(); }
  void releaseMutex() { mutex.release(); }
  void waitOnShareCond();
  void bcastShareCond() { shareCond.broadcast(0); }

  // The 128-byte record in its disk form, checksummed by the rule of the
  // file system's format version.
  Errno writeToBuf(DiskQuotaInfo* dest, int formatVersion) const;
  // Manager, entry mutex held: the share granted for a client's request.
  Errno ComputeShare(QuotaShare* request, QuotaShare* reply, unsigned* granted, QuotaMgr* mgr,
                     int singleRound);
  // Manager: soft-limit grace timers started or cleared.
  void CheckGraceTime(long blockGracePeriod, long inodeGracePeriod);
  // Manager, mutex held: a client's usage deltas move from in doubt to usage.
  void Update(const QuotaShare* in);
  // Usage added under the entry's mutex: a shadow entry of an online check
  // is reached at once by the scan and by the reports of several nodes.
  void addUsage(int64_t blocks, int32_t inodes);
  // Client: the usage deltas since the last report, and with returnShare the
  // uncharged share, into out; the report is then counted as made.
  void FetchUpdate(QuotaShare* out, int type, unsigned returnShare);
  // Client, mutex held: the usage deltas since the last report into out,
  // counted as reported.
  void takeUnreportedUsage(QuotaShare* out);
  int NeedsToBeSent(QuotaEntry* shadow, unsigned haveMutex, int shareDue);
  int decrSyncdCounter(unsigned haveMutex);
  void updateSyncdCounter(unsigned haveMutex);

  void dump_mgr() const;
  void dump_client() const;
};

// A chained table of entries by id; it owns its entries.
class QuotaHashTab {
 public:
  explicit QuotaHashTab(int nBuckets);
  ~QuotaHashTab();
  QuotaHashTab(const QuotaHashTab&) = delete;
  QuotaHashTab& operator=(const QuotaHashTab&) = delete;

  Errno insert(QuotaEntry* e, unsigned haveMutex, unsigned replace);
  Errno remove(uint32_t id);
  QuotaEntry* find(uint32_t id, unsigned haveMutex);
  QuotaEntry* findInsertAndHold(int id, Errno* err, unsigned* created);
  QuotaEntry* findPos(int position);
  QuotaEntry* get_first_entry();
  QuotaEntry* get_next_entry(uint32_t id);
  void DeleteAllEntries();
  void dump(unsigned managerEntries, unsigned cede);
  void acquireMutex() { mutex.acquire(); }
  void releaseMutex() { mutex.release(); }

 private:
  int bucketOf(uint32_t id) const { return (int)((id % (uint32_t)nBuckets) & 0xFFFF); }
  QuotaEntry* firstFrom(int bucket) const;

  ThMutex mutex;
  int nBuckets;
  QuotaEntry** buckets;
};

// The text of a grace time or period, and a period read from its text.
const char* timeprt(long value, unsigned relative, char* buf);
int timeread(long n, const char* unit, long* seconds);
