// The records and the ring of a log as the log tests read them back from
// disk: the expected bytes of a record, a ring sector's newest copy, the
// record stream, the writers that append and force at random, and the
// check of a whole ring (LogFileTestSupport.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <new>
#include <random>

#include "log/LogConfig.h"
#include "log/LogFields.h"
#include "log/LogFileTestSupport.h"
#include "log/LogWrapHelper.h"
#include "tasking/TestThreads.h"
#include "tasking/Thread.h"

namespace logtest {
namespace {
// Reads log records back from the disks and compares them with bytes encoded independently by
// expected, for which this function is the sink that collects the fields. findSector locates the
// newest copy of one sector, readStream joins sectors into a record's bytes, and onDisk asks for
// them on each replica. writerBody appends and forces at random and notes what it wrote in a list
// per thread; checkRing takes the collected records and checks their contents, their order and the
// sector headers.
void putBytes(void* sink, const void* data, int n)
{
  auto* b = static_cast<Sector*>(sink);
  b->insert(b->end(), (const unsigned char*)data, (const unsigned char*)data + n);
}
}  // namespace

void registerTestRecordFormats()
{
  LogConfig::classInit();
  // The formats are registered with a null redo routine, as these tests compare bytes and do not
  // replay through this registration.
  for (LogRecordType t : {lrtTest, lrtTestVar, lrtAlloc, lrtTestCompoundBegin,
                          lrtTestCompoundContinue, lrtTestCompoundEnd})
    LogConfig::registerLogRecordFormat(t, LogConfig::specifiedFormat(t), nullptr,
                                       LogConfig::specifiedFlags(t));
}

// Returns the fullest valid copy of the sector that starts at lsn, from its home place or one of
// the two partial-sector buffers. The LSN must be that of the sector's start, as it is compared
// with the one in the header; found stays false if no copy matches.
FoundSector findSector(LogFile* lf, int replica, int64_t lsn)
{
  FoundSector best;
  lf->acquire();
  // The descriptor is copied under the log's mutex so that the tail offset, the tail LSN and the
  // ring size belong together.
  LogFileDescriptor d = lf->desc;
  lf->release();
  int ring = logRingIndex(lsn, d.tailSectorOffset, d.tailLsn, S, d.nLogDataSectorsInUse);
  int e = 0;
  // Turns the ring index into an extent and an offset in it: index 10 with extents of 6 and 8
  // sectors becomes sector 4 of the second. The index must lie inside the ring, or the walk would
  // run past the last extent.
  while (ring >= lf->extents[e].nSectors) {
    ring -= lf->extents[e].nSectors;
    e++;
  }
  DiskAddr48 home = lf->extents[e].addr.extract(replica);
  home.setSector(home.getSector() + ring);
  DiskAddr48 places[] = {home, lf->partialAddr[0].extract(replica),
                         lf->partialAddr[1].extract(replica)};
  // All three at one moment: the log may move a sector home and reuse its
  // partial-sector buffer meanwhile.
  Sector read[3];
  readSectorsAtOnce(places, 3, read);
  for (int i = 0; i < 3; i++) {
    const Sector& s = read[i];
    LogSectorHeader h;
    h.decode(s.data());
    // A place may hold a different sector or nothing yet, and such a copy does not count.
    if ((int64_t)h.sectorLsn != lsn || h.validLen == 0)
      continue;
    // More valid bytes means a later write of the same sector. On a tie the home copy stays, since
    // it is looked at first.
    if (!best.found || h.validLen > best.hdr.validLen) {
      best.found = true;
      best.fromPartial = i > 0;
      best.hdr = h;
      best.bytes = s;
    }
  }
  return best;
}



Sector expected(LogRecordType type, CompoundLogRecordKind kind, const char* fmt, ...)
{
  Sector out(LOG_RECORD_HEADER_SIZE);
  // The fixed-size header is encoded in place first, and the fields are then appended behind it by
  // putBytes.
  encodeLogRecordHeader(out.data(), kind, type);
  va_list ap;
  va_start(ap, fmt);
  putLogFields(&out, putBytes, fmt, ap);
  va_end(ap);
  return out;
}

bool readStream(LogFile* lf, int r, int64_t lsn, int n, Sector* out)
{
  out->clear();
  // Splits the LSN into sector and offset: if S were 512, LSN 1060 would be offset 36 of the
  // sector at 1024.
  int64_t sector = lsn / S * S;
  int off = (int)(lsn % S);
  while ((int)out->size() < n) {
    FoundSector f = findSector(lf, r, sector);
    if (!f.found)
      return false;
    int end = LOG_SECTOR_HEADER_SIZE + f.hdr.validLen;
    int take = std::min(end - off, n - (int)out->size());
    // The sector's valid bytes end before the record does, so the rest is not on disk.
    if (take <= 0)
      return false;
    out->insert(out->end(), f.bytes.begin() + off, f.bytes.begin() + off + take);
    sector += S;
    // Later sectors continue right behind their header, whose bytes are not part of the record.
    off = LOG_SECTOR_HEADER_SIZE;
  }
  return true;
}

bool onDisk(LogFile* lf, const Rec& rec)
{
  for (int r = 0; r < lf->nReplicas; r++) {
    Sector got;
    if (!readStream(lf, r, rec.lsn, (int)rec.bytes.size(), &got) || got != rec.bytes)
      return false;
  }
  return true;
}

void checkPartialSectors(LogFile* lf, int replicas, const Rec& a, const Rec& b)
{
  int64_t sector = a.lsn / S * S;
  // Both records must begin in one sector, with a forced out before b was appended; the checks
  // below depend on it.
  ASSERT_EQ(b.lsn / S * S, sector);
  for (int r = 0; r < replicas; r++) {
    DiskAddr48 places[2] = {lf->partialAddr[0].extract(r), lf->partialAddr[1].extract(r)};
    Sector raw[2];
    readSectorsAtOnce(places, 2, raw);
    LogSectorHeader p[2];
    for (int i = 0; i < 2; i++)
      p[i].decode(raw[i].data());
    FoundSector f = findSector(lf, r, sector);
    ASSERT_TRUE(f.found);
    // With one replica the first partial buffer still holds a alone, so the newest copy, with both
    // records, comes from the second. Otherwise the sector is written at home and both partial
    // buffers stay empty.
    EXPECT_EQ(f.fromPartial, replicas == 1);
    EXPECT_EQ(f.hdr.validLen, a.bytes.size() + b.bytes.size());
    EXPECT_EQ(f.hdr.firstRecOffset, LOG_SECTOR_HEADER_SIZE);
    if (replicas == 1) {
      EXPECT_EQ(p[0].sectorLsn, (uint64_t)sector);
      EXPECT_EQ(p[0].validLen, a.bytes.size());
      EXPECT_EQ(p[1].sectorLsn, (uint64_t)sector);
    } else {
      EXPECT_EQ(p[0].validLen, 0);
      EXPECT_EQ(p[1].validLen, 0);
    }
  }
  EXPECT_TRUE(onDisk(lf, a) && onDisk(lf, b));
}

Errno force(LogFile* lf, int64_t lsn)
{
  lf->acquire();
  Errno rc = lf->forceHaveLock(lsn);
  lf->release();
  return rc;
}

Rec appendSmall(LogFile* lf, int tag)
{
  static const DiskAddr48 da(1, 5);
  Rec rec{0, {}, SingleLogRec};
  // The fields given to append and to expected must stay the same, or later comparisons fail
  // though the log is right.
  EXPECT_EQ(lf->append(lrtTest, SingleLogRec, 0, 0, &rec.lsn, "248dr", tag, 2, (long long)tag, &da,
                       RepDiskAddr::nullRepDA),
            E_OK);
  rec.bytes =
      expected(lrtTest, SingleLogRec, "248dr", tag, 2, (long long)tag, &da, RepDiskAddr::nullRepDA);
  return rec;
}


void writerBody(int t, void* arg)
{
  Writers* w = (Writers*)arg;
  LogFile* lf = w->lf;
  // Seeded by thread number, so each thread makes the same choices in every run; only the
  // interleaving differs.
  std::mt19937 rnd(t + 1);
  // Each thread adds only to its own list, so the lists need no lock.
  std::vector<Rec>& out = w->recs[t];
  static const unsigned char data[700] = {7, 7, 7};
  DiskAddr48 da(3, 1000 + t);
  RepDiskAddr rep;
  rep.append(DiskAddr48(1, 77));
  for (int i = 0; i < 150; i++) {
    Rec rec{0, {}, SingleLogRec};
    switch (rnd() % 4) {
      case 0:
        ASSERT_EQ(lf->append(lrtTest, SingleLogRec, 0, 0, &rec.lsn, "248dr", t, i,
                             (long long)i << 32, &da, &rep),
                  E_OK);
        rec.bytes = expected(lrtTest, SingleLogRec, "248dr", t, i, (long long)i << 32, &da,
                             &rep);
        out.push_back(rec);
        break;
      case 1: {
        int len = (int)(rnd() % 700);
        // Rounds an odd length up for the reservation, 699 to 700, while the record keeps the true
        // len.
        int even = (len + 1) & ~1;
        ASSERT_EQ(lf->reserve(lrtTestVar, even, 1), E_OK);
        ASSERT_EQ(lf->append(lrtTestVar, SingleLogRec, 0, even, &rec.lsn, "24v", t, i, len,
                             data),
                  E_OK);
        rec.bytes = expected(lrtTestVar, SingleLogRec, "24v", t, i, len, data);
        out.push_back(rec);
        break;
      }
      case 2:
        ASSERT_EQ(lf->append(lrtAlloc, SingleLogRec, 0, 0, &rec.lsn, "r28242", &rep, t,
                             (long long)i, 1, 2, 3),
                  E_OK);
        rec.bytes = expected(lrtAlloc, SingleLogRec, "r28242", &rep, t, (long long)i, 1, 2, 3);
        out.push_back(rec);
        break;
      default: {
        const LogRecordType types[] = {lrtTestCompoundBegin, lrtTestCompoundContinue,
                                       lrtTestCompoundEnd};
        const CompoundLogRecordKind kinds[] = {BeginCompoundRec, ContCompoundRec,
                                               EndCompoundRec};
        // All three parts are reserved before the first is appended, so the open record needs no
        // further reservation.
        for (LogRecordType ty : types)
          ASSERT_EQ(lf->reserve(ty, -1, 1), E_OK);
        for (int k = 0; k < 3; k++) {
          Rec part{0, {}, kinds[k]};
          ASSERT_EQ(lf->append(types[k], kinds[k], 0, 0, &part.lsn, "24", t, i), E_OK);
          part.bytes = expected(types[k], kinds[k], "24", t, i);
          out.push_back(part);
        }
      }
    }
    if (rnd() % 8 == 0) {
      // The list cannot be empty, as each case above adds a record. After a compound record this
      // is its end part.
      const Rec& last = out.back();
      // Once force has returned, the record must be readable from each replica; that costlier
      // check runs only if checkForces is set.
      if (force(lf, last.lsn) != E_OK || (w->checkForces && !onDisk(lf, last)))
        w->forceFailures++;
    }
  }
}

void checkRing(LogFile* lf, std::vector<Rec> all, bool fromTail)
{
  std::sort(all.begin(), all.end(), [](const Rec& a, const Rec& b) { return a.lsn < b.lsn; });
  auto streamPos = [](int64_t lsn) {
    // Maps an LSN to a position that leaves out the sector headers. The last byte of one sector
    // and the first byte behind the next header thus get neighbouring positions, and a record that
    // crosses sectors needs no special case.
    return lsn / S * (S - LOG_SECTOR_HEADER_SIZE) + lsn % S - LOG_SECTOR_HEADER_SIZE;
  };
  for (size_t i = 0; i < all.size(); i++) {
    ASSERT_TRUE(onDisk(lf, all[i])) << "record " << i << " at " << all[i].lsn;
    if (i + 1 < all.size()) {
      // Records must follow one another without gap or overlap: 20 bytes at position 100 put the
      // next record at 120. A record absent from the list shows up as a gap.
      ASSERT_EQ(streamPos(all[i].lsn) + (int64_t)all[i].bytes.size(), streamPos(all[i + 1].lsn))
          << "record " << i;
    }
    // A compound record's parts are never split by another thread's record.
    if (all[i].kind == BeginCompoundRec) {
      // The list must hold each compound record whole, since the two entries after a begin part
      // are read here.
      ASSERT_TRUE(all[i + 1].kind == ContCompoundRec && all[i + 2].kind == EndCompoundRec);
    }
  }
  // Each sector's first-record offset names the first record that begins
  // in it.
  for (size_t i = 0; i < all.size(); i++) {
    int64_t sector = all[i].lsn / S * S;
    // Only the first record of a sector is compared. With fromTail the very first one is skipped
    // as well, because a record before the list may begin in its sector.
    if ((i > 0 && all[i - 1].lsn / S * S == sector) || (i == 0 && fromTail))
      continue;
    for (int r = 0; r < lf->nReplicas; r++)
      EXPECT_EQ(findSector(lf, r, sector).hdr.firstRecOffset, all[i].lsn % S);
  }
}

LogFile* newLog()
{
  // Built by placement new in the test's segment area, so it must not be released with a plain
  // delete.
  return new (testSegmentArea(sizeof(LogFile))) LogFile();
}

void waitForIdleWrapHelpers()
{
  // In the daemon the helpers' use of the file system keeps the log from
  // going away under them.
  for (auto& h : LWH.helpers)
    while (h.hMutexP != nullptr && (h.lfP != nullptr || !h.waiting))
      Thread::cede(0, "test waits for the wrap helpers");
}

}  // namespace logtest
