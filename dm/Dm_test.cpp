// The pure parts of data management: tick pairs, unique numbers, which
// events wait, the disposition table, the event records of the get-events
// buffer, the wire form, the queue's fetch and the bulk status record.
#include <gtest/gtest.h>

#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "dm/Dm.h"
#include "dm/DmSessionRecords.h"
#include "dm/dmEvent.h"
#include "dm/DmQueryFormat.h"
#include "fs/meta/Inode.h"
#include "stripe/StripeGroup.h"

namespace {

TEST(DmTicks, PairsOfTheTimeouts)
{
  struct Case {
    int kind, t;
    bool on;
    int ticks, period;
  } cases[] = {
      {0, 0, true, 0, -1},        {0, 7, true, 8, 1},        {0, 100000, true, 11, 10000},
      {0, -1, true, -1, -1},      {2, 60, true, 10, 6},      {3, 10, true, 3, 5},
      {4, 86400, true, 25, 3600}, {1, 0, true, 0, -1},       {2, 60, false, -1, 5},
      {3, 10, false, -1, -1},     {2, -1, true, -1, 5},      {1, 3, true, 4, 1},
  };
  for (const Case& c : cases) {
    int32_t n, p;
    dmDeriveTicks(c.kind, c.t, c.on, &n, &p);
    EXPECT_EQ(n, c.ticks) << c.kind << " " << c.t;
    EXPECT_EQ(p, c.period) << c.kind << " " << c.t;
  }
}

TEST(DmSequence, SecondsInTheHighWordAndParity)
{
  uint64_t last = (100ull << 32) + 5;
  EXPECT_EQ(dmSeqNext64(last, 100, 2), last + 1);        // same second: the next value
  EXPECT_EQ(dmSeqNext64(last, 101, 2), 101ull << 32);    // a later second
  EXPECT_EQ(dmSeqNext64(last, 101, 0), (101ull << 32) + 1);
  for (uint64_t v = last; v < last + 6; v++) {
    EXPECT_EQ(dmSeqNext64(v, 100, 0) & 1, 1u);
    EXPECT_EQ(dmSeqNext64(v, 100, 1) & 1, 0u);
    EXPECT_GT(dmSeqNext64(v, 100, 1), v);
  }
  EXPECT_EQ(dmSeqNext32(7, 5, 2), 8u);
  EXPECT_EQ(dmSeqNext32(7, 9, 0), 9u);
  EXPECT_EQ(dmSeqNext32(7, 8, 0), 9u);
}

TEST(DmEvents, WhichEventsWait)
{
  EXPECT_TRUE(isSync(DM_EVENT_CREATE, {2, 10}));
  EXPECT_FALSE(isSync(DM_EVENT_POSTCREATE, {2, 10}));
  EXPECT_FALSE(isSync(DM_EVENT_USER, _dmInvalidToken));
  EXPECT_FALSE(isSync(DM_EVENT_USER, {2, 11}));
  EXPECT_TRUE(isSync(DM_EVENT_USER, {2, 12}));
  EXPECT_EQ(dmKindOf(DM_EVENT_RENAME), ekNamesp);
  EXPECT_EQ(dmKindOf(DM_EVENT_MOUNT), ekMount);
  EXPECT_EQ(dmKindOf(DM_EVENT_WRITE), ekData);
  EXPECT_EQ(dmKindOf(DM_EVENT_INVALID), ekNone);
}

constexpr dmEventList bit(int t) { return 1u << (t - 1); }

TEST(DmDispositions, SetClearMoveAndList)
{
  dmDisp d;
  dmDispUpdate(&d, 5, 1, bit(DM_EVENT_CREATE) | bit(DM_EVENT_REMOVE) | bit(DM_EVENT_MOUNT));
  dmDispUpdate(&d, 6, 2, bit(DM_EVENT_RENAME));
  EXPECT_EQ(d.e[DM_EVENT_MOUNT].sessionId, 5u);
  EXPECT_EQ(dmDispEventsForSid(&d, 5), bit(DM_EVENT_CREATE) | bit(DM_EVENT_REMOVE) | bit(DM_EVENT_MOUNT));
  // An empty set removes the session from every entry, and only it.
  dmDispUpdate(&d, 5, 1, 0);
  EXPECT_EQ(dmDispEventsForSid(&d, 5), 0u);
  EXPECT_EQ(d.e[DM_EVENT_CREATE].node, -1);
  EXPECT_EQ(dmDispEventsForSid(&d, 6), bit(DM_EVENT_RENAME));
  EXPECT_TRUE(dmDispChangeNode(&d, 6, 3));
  EXPECT_FALSE(dmDispChangeNode(&d, 6, 3));
  EXPECT_EQ(d.e[DM_EVENT_RENAME].node, 3);
  EXPECT_TRUE(dmDispRemoveSess(&d, 6));
  EXPECT_FALSE(dmDispRemoveSess(&d, 6));
  EXPECT_EQ(d.e[DM_EVENT_RENAME].sessionId, 0u);
}

dmNamespEventElement* namesp(int type, const char* n1, const char* n2, uint64_t seq)
{
  auto* e = new dmNamespEventElement;
  e->h = {type, {2, seq}, {2, seq}, 2};
  e->f.handle1 = {DiskUID{{0x11, 0x22}}, 3, 0x10000, 0};
  e->f.handle2 = dmFileHandle::invalid();
  e->f.name1Len = (uint32_t)std::strlen(n1) + 1;
  e->f.name2Len = n2 ? (uint32_t)std::strlen(n2) + 1 : 0;
  char buf[64];
  std::memcpy(buf, n1, e->f.name1Len);
  if (n2)
    std::memcpy(buf + e->f.name1Len, n2, e->f.name2Len);
  EXPECT_TRUE(e->copyVarData(buf));
  return e;
}

TEST(DmRecords, LinksNamesAndSpecialHandles)
{
  dmNamespEventElement* a = namesp(DM_EVENT_RENAME, "a", "bcd", 10);
  dmDataEventElement d;
  d.h = {DM_EVENT_READ, {2, 12}, {2, 12}, 2};
  d.f.handle = dmFileHandle::invalid();
  // 56 + 40 + one 16-byte handle + "a\0" + "bcd\0"
  EXPECT_EQ(a->recordLen(), 56u + 40 + 16 + 2 + 4);
  EXPECT_EQ(d.recordLen(), 80u);   // the invalid handle exports nothing
  char buf[512] = {};
  char* cur = buf;
  int align = 0;
  a->FillGetEventsBuf(&cur, 0, &align);
  d.FillGetEventsBuf(&cur, 1, &align);
  uint64_t link;
  std::memcpy(&link, buf, 8);
  EXPECT_EQ(link, (a->recordLen() + 7) / 8 * 8);
  const char* r2 = buf + link;
  uint64_t link2;
  std::memcpy(&link2, r2, 8);
  EXPECT_EQ(link2, 0u);
  int32_t type2;
  std::memcpy(&type2, r2 + 8, 4);
  EXPECT_EQ(type2, DM_EVENT_READ);
  uint32_t pair[2];
  std::memcpy(pair, r2 + 56, 8);
  EXPECT_EQ(pair[0], 0u);
  EXPECT_EQ(pair[1], 0u);
  // The names of the first record, by their pairs.
  const char* data = buf + 56;
  uint32_t n1[2], n2[2], h2[2];
  std::memcpy(n1, data + 20, 8);
  std::memcpy(n2, data + 28, 8);
  std::memcpy(h2, data + 12, 8);
  EXPECT_STREQ(data + n1[0], "a");
  EXPECT_STREQ(data + n2[0], "bcd");
  EXPECT_EQ(h2[1], 0u);
  // The exported handle: file-system id, low inode word big-endian, generation.
  uint32_t h1[2];
  std::memcpy(h1, data + 4, 8);
  ASSERT_EQ(h1[1], 16u);
  EXPECT_EQ((unsigned char)data[h1[0] + 11], 3);
  delete a;
}

TEST(DmWire, ExportImportAcrossByteOrders)
{
  dmNamespEventElement* a = namesp(DM_EVENT_CREATE, "file", nullptr, 77);
  a->f.mode = 0100644;
  a->f.retcode = -5;
  char w[128];
  ASSERT_EQ(a->exportData(w), a->getExpSize());
  dmNamespEventElement b;
  ASSERT_EQ(b.importData(w, 0), 104);
  EXPECT_EQ(b.h.token, a->h.token);
  EXPECT_EQ(b.f.mode, a->f.mode);
  EXPECT_EQ(b.f.retcode, -5);
  EXPECT_EQ(b.f.handle1.inode, 3u);
  EXPECT_EQ(b.f.name1Len, 5u);
  // The same bytes read as a big-endian sender's give swapped words.
  dmNamespEventElement c;
  c.importData(w, 1);
  EXPECT_EQ(c.h.type, (int32_t)__builtin_bswap32(DM_EVENT_CREATE));
  EXPECT_EQ(c.f.handle1.fsid.word[0], 0x11u);   // the file-system id is never swapped
  delete a;
}

TEST(DmQueue, FetchSmallBufferAndAsyncEvents)
{
  dmEventQueue q;
  dmNamespEventElement* c = namesp(DM_EVENT_CREATE, "x", nullptr, 20);
  dmNamespEventElement* p = namesp(DM_EVENT_POSTCREATE, "x", nullptr, 22);
  ASSERT_EQ(q.AddElementToQ(c, c->names, 1, EV_INACTIVE, 0), E_OK);
  ASSERT_EQ(q.AddElementToQ(p, p->names, 1, EV_INACTIVE, 0), E_OK);
  EXPECT_EQ(q.nElems, 2);
  EXPECT_EQ(q.nSync, 1);
  unsigned rlen;
  // A buffer too small for the first event: its length, nothing fetched.
  EXPECT_EQ(q.GetGetEventsLen(0, 10, &rlen), 1u);
  EXPECT_GT(rlen, 10u);
  unsigned n = q.GetGetEventsLen(0, 4096, &rlen);
  EXPECT_EQ(n, 2u);
  char buf[4096];
  q.FillGetEventsBuf(n, buf);
  // The synchronous event waits for its answer; the asynchronous one waits
  // to be known delivered: a fetch that did not reach its caller gives it
  // back, one that did ends it.
  EXPECT_EQ(q.nElems, 2);
  EXPECT_EQ(q.nOutstanding, 1);
  EXPECT_EQ(q.nInactive, 0);
  EXPECT_NE(q.GetEventQueueElement({2, 20}, EV_VALID), nullptr);
  ASSERT_NE(q.tail, nullptr);
  EXPECT_EQ(q.tail->status, EV_HANDED);
  EXPECT_EQ(q.tail->handedTo, buf);
  q.SettleHanded(buf + 8, false);
  EXPECT_EQ(q.nInactive, 0);
  q.SettleHanded(buf, false);
  EXPECT_EQ(q.nInactive, 1);
  EXPECT_EQ(q.GetGetEventsLen(0, 4096, &rlen), 1u);
  char again[4096];
  q.FillGetEventsBuf(1, again);
  q.SettleHanded(again, true);
  EXPECT_EQ(q.nElems, 1);
  EXPECT_EQ(q.nInactive, 0);
  // The asynchronous event's token in the record is the invalid token.
  uint64_t link;
  std::memcpy(&link, buf, 8);
  dm_scalar128 t2;
  std::memcpy(&t2, buf + link + 12, 16);
  EXPECT_EQ(t2, _dmInvalidToken);
  q.clear();
  EXPECT_EQ(q.nElems, 0);
  delete c;
  delete p;
}

// A directory's inode as stored: 3 full blocks of 4 subblocks and a last
// block of 1, two data and two metadata replicas, a mode word with a flag
// above its type and permission bits.
struct BulkFixture {
  StripeGroup sg;
  uint8_t rec[512] = {};
  Inode in{rec};
  BulkFixture()
  {
    sg.uid.word[0] = 0x11223344;
    sg.uid.word[1] = 0x55667788;
    sg.sgDesc.subblockSize = 8192;
    in.setStatus(USERFILE);
    in.setFblockSize(2);
    in.setNFullBlocks(3);
    in.setLastBlockSubblocks(1);
    rec[inode_off::currentMetadataReplicas] = 2;
    rec[inode_off::currentDataReplicas] = 2;
    in.setMode(0x2000000 | S_TYPEDIR | 0755);
    in.setNlink(2);
    in.setFileSize(12345);
    in.setTime(inode_off::ctime, {777, 0});
  }
  uint32_t at32(const char* r, int off) const { uint32_t v; std::memcpy(&v, r + off, 4); return v; }
  uint64_t at64(const char* r, int off) const { uint64_t v; std::memcpy(&v, r + off, 8); return v; }
};

TEST(DmBulk, StatusRecordFollowsTheMask)
{
  BulkFixture f;
  char out[400];
  std::memset(out, 0x5A, sizeof out);
  uint32_t len = sizeof out;
  ASSERT_EQ(dmGetFileMetadataForBulk(9, &f.in, &f.sg, DM_AT_STAT, nullptr, 0, &len, out, nullptr, 0),
            E_OK);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(f.at32(out, dmstat::handleLen), 0u);
  EXPECT_EQ(f.at32(out, dmstat::emask), 0u);              // outside the mask: zero
  EXPECT_EQ(f.at32(out, dmstat::pattr), 0u);
  EXPECT_EQ(f.at32(out, dmstat::mode), (uint32_t)(S_TYPEDIR | 0755));
  EXPECT_EQ(f.at64(out, dmstat::ino), 9u);
  // ceil((3 x 4 + 1 x 2) / 2) subblocks.
  EXPECT_EQ(f.at64(out, dmstat::size), 7u * 8192);
  EXPECT_EQ(f.at32(out, dmstat::blksize), 4u * 8192);
  EXPECT_EQ(f.at32(out, dmstat::dtime), 777u);
  EXPECT_EQ((unsigned char)out[128], 0x5A);               // nothing past the record
  f.in.setMode(S_TYPEREG | 0644);
  ASSERT_EQ(dmGetFileMetadataForBulk(9, &f.in, &f.sg, DM_AT_STAT, nullptr, 0, &len, out, nullptr, 0),
            E_OK);
  EXPECT_EQ(f.at64(out, dmstat::size), 12345u);           // a file's size is its own
}

TEST(DmBulk, HandleNameEventsAndOpaqueAttributes)
{
  BulkFixture f;
  // Event list "every event", a READ region, "_ZELTQA1" absent, "_ZELTQA2" 1.
  f.rec[inode_off::summaries] = 0xC0 | DM_SUM_READ;
  f.rec[inode_off::dmOpaque] = 3 << 3;
  char out[400];
  uint32_t len = sizeof out;
  const uint32_t mask = DM_AT_HANDLE | DM_AT_EMASK | DM_AT_PATTR | DM_AT_PMANR;
  ASSERT_EQ(dmGetFileMetadataForBulk(9, &f.in, &f.sg, mask, nullptr, 0, &len, out, "a", 2), E_OK);
  EXPECT_EQ(len, 128u + 16 + 2);
  EXPECT_EQ(f.at32(out, dmstat::handleOff), 128u);
  EXPECT_EQ(f.at32(out, dmstat::handleLen), 16u);
  EXPECT_EQ(f.at32(out, dmstat::nameOff), 144u);
  EXPECT_EQ(f.at32(out, dmstat::nameLen), 2u);
  EXPECT_STREQ(out + 144, "a");
  EXPECT_EQ(f.at32(out, dmstat::emask), 0x7FFFFFu & ~(3u << 17));   // WRITE, TRUNCATE: no region
  EXPECT_EQ(f.at32(out, dmstat::nevents), 23u);
  EXPECT_EQ(f.at32(out, dmstat::pmanr), 1u);
  EXPECT_EQ((int32_t)f.at32(out, dmstat::opaque1), -1);
  EXPECT_EQ((int32_t)f.at32(out, dmstat::opaque2), 1);
  // Too little room: the length needed, nothing written.
  len = 100;
  std::memset(out, 0, sizeof out);
  ASSERT_EQ(dmGetFileMetadataForBulk(9, &f.in, &f.sg, mask, nullptr, 0, &len, out, "a", 2), E_OK);
  EXPECT_EQ(len, 146u);
  EXPECT_EQ(f.at32(out, dmstat::handleLen), 0u);
  // The attribute form with an opaque attribute's value.
  len = sizeof out;
  ASSERT_EQ(dmGetFileMetadataForBulk(9, &f.in, &f.sg, DM_AT_HANDLE, "_ZELTQA2", 0, &len, out,
                                     nullptr, 0), E_OK);
  EXPECT_EQ(len, 144u + 16 + 1);
  EXPECT_EQ(f.at32(out + 8, dmstat::handleOff), 136u);
  EXPECT_EQ(f.at32(out, 136), 160u);                      // value offset from the form's start
  EXPECT_EQ(f.at32(out, 140), 1u);
  EXPECT_EQ(out[160], 1);
}

TEST(DmBulk, RegionBitsOverrideTheStoredDataEvents)
{
  const dmEventList data = 7u << 16;
  EXPECT_EQ(dmRegionEventBits(DM_ALL_EVENTS, 0), DM_ALL_EVENTS & ~data);
  EXPECT_EQ(dmRegionEventBits(0, DM_SUM_WRITE), 1u << 17);
  EXPECT_EQ(dmRegionEventBits(data, DM_SUM_TRUNCATE | DM_SUM_READ), (1u << 16) | (1u << 18));
}

// The records of one token keep the order they were added in, the first
// two inline and the rest in the list, whichever one goes.
TEST(DmRights, RecordsKeepTheirOrderWhenOneGoes)
{
  auto fileH = [](uint64_t ino) { return dmFileHandle{DiskUID{{1, 2}}, ino, 7, 0}; };
  for (uint64_t gone = 1; gone <= 4; gone++) {
    AccessRights ar;
    for (uint64_t i = 1; i <= 4; i++)
      ASSERT_EQ(ar.AddToList(fileH(i), i % 2 ? DM_RIGHT_SHARED : DM_RIGHT_EXCL, 4, nullptr), E_OK);
    ar.RemoveAt(ar.FindAccessRight(fileH(gone)));
    EXPECT_EQ(ar.count, 3);
    EXPECT_EQ(ar.FindAccessRight(fileH(gone)), nullptr);
    dmFileHandleAndAR recs[4];
    ASSERT_EQ(ar.getAllAccessRights(recs, 4), 3);
    uint64_t want = 1;
    for (const dmFileHandleAndAR& r : recs) {
      if (&r == recs + 3)
        break;
      want += want == gone;
      EXPECT_EQ(r.handle.inode, want) << "without " << gone;
      EXPECT_EQ(r.right, want % 2 ? DM_RIGHT_SHARED : DM_RIGHT_EXCL);
      want++;
    }
    // Another generation of a file is another file.
    EXPECT_EQ(ar.CheckAccessRight(dmFileHandle{DiskUID{{1, 2}}, gone == 1 ? 2u : 1u, 8, 0},
                                  DM_RIGHT_SHARED), E_ACCES);
    ar.discard();
  }
}

TEST(DmRegions, WhatARegionCovers)
{
  struct Case {
    int64_t rOff;
    uint64_t rSize;
    int64_t off, len;
    bool hit;
  } cases[] = {
      {0, 10, 0, 1, true},          {0, 10, 9, 100, true},   {0, 10, 10, 5, false},
      {100, 10, 50, 50, false},     {100, 10, 50, 51, true}, {100, 0, 1 << 30, 1, true},
      {100, 0, 0, 100, false},      // size 0 reaches to the end, from its offset
      {100, 10, 0, 0, true},        // a truncation to 0 changes the region
      {100, 10, 110, 0, false},     // one to its end does not
      {INT64_MAX - 5, UINT64_MAX, 0, INT64_MAX, true},
  };
  for (const Case& c : cases) {
    dm_region r{c.rOff, c.rSize, DM_REGION_READ, 0};
    EXPECT_EQ(dmRegionOverlaps(r, c.off, c.len), c.hit) << c.rOff << "+" << c.rSize << " @" << c.off
                                                       << "+" << c.len;
  }
}

TEST(DmWire, DestroyEventWithItsAttributeCopy)
{
  dmDestroyEventElement a;
  a.h = {DM_EVENT_DESTROY, {2, 8}, {2, 8}, 2};
  a.f.handle = dmFileHandle{{{0x11, 0x22}}, 2049, 0x100, 0};
  std::memcpy(a.f.attrName, "hsmstate", 8);
  a.f.copyLen = 3;
  ASSERT_TRUE(a.copyVarData("abc"));
  char w[128];
  ASSERT_EQ(a.exportData(w), a.getExpSize());
  dmDestroyEventElement b;
  ASSERT_EQ(b.importData(w, 0), 76);
  EXPECT_EQ(b.f.handle.inode, 2049u);
  EXPECT_EQ(std::memcmp(b.f.attrName, "hsmstate", 8), 0);
  // Queued and fetched: the record has handle pair, name, copy pair, then
  // the handle and the copy.
  dmEventQueue q;
  ASSERT_EQ(q.AddElementToQ(&b, "abc", 2, EV_INACTIVE, 0), E_OK);
  char rec[256] = {};
  unsigned rlen = 0;
  ASSERT_EQ(q.GetGetEventsLen(0, sizeof rec, &rlen), 1u);
  q.FillGetEventsBuf(1, rec);
  const uint32_t n = rlen;
  EXPECT_GE(n, 56u + 24 + 16 + 3);
  uint32_t ho, hl, co, cl;
  std::memcpy(&ho, rec + 56, 4);
  std::memcpy(&hl, rec + 60, 4);
  std::memcpy(&co, rec + 72, 4);
  std::memcpy(&cl, rec + 76, 4);
  EXPECT_EQ(hl, 16u);
  EXPECT_EQ(cl, 3u);
  EXPECT_EQ(std::memcmp(rec + 56 + co, "abc", 3), 0);
  EXPECT_EQ(std::memcmp(rec + 64, "hsmstate", 8), 0);
  EXPECT_EQ(ho, 24u);
}

}  // namespace
