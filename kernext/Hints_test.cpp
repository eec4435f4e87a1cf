// The records of the per-file commands at their offsets, and the walk over
// a hint request: what a malformed request answers, at which record, and
// that nothing after a bad record is carried out.
#include <gtest/gtest.h>

#include <vector>

#include "fs/meta/ZeltIattr.h"
#include "kernext/FattrRecords.h"
#include "kernext/FcntlRequest.h"
#include "kernext/KernelState.h"

namespace {

// A restore's attribute record goes to the daemon's creation as it is: each
// field the command side writes lies where the daemon's record reads it.
TEST(FattrRecords, AttributeRecordMeetsTheDaemonsRecord)
{
  struct Case {
    const char* field;
    int offset;
    size_t daemonOffset;
  };
  const Case cases[] = {
      {"version", iattr_off::version, offsetof(zelt_iattr, ia_version)},
      {"checksum", iattr_off::checksum, offsetof(zelt_iattr, ia_pad0)},
      {"mode", iattr_off::mode, offsetof(zelt_iattr, ia_mode)},
      {"owner", iattr_off::owner, offsetof(zelt_iattr, ia_uid)},
      {"group", iattr_off::group, offsetof(zelt_iattr, ia_gid)},
      {"inode", iattr_off::inodeNum, offsetof(zelt_iattr, ia_inode)},
      {"generation", iattr_off::generation, offsetof(zelt_iattr, ia_gen)},
      {"links", iattr_off::nlink, offsetof(zelt_iattr, ia_nlink)},
      {"flags", iattr_off::flags, offsetof(zelt_iattr, ia_flags)},
      {"size", iattr_off::size, offsetof(zelt_iattr, ia_pad2)},
      {"atime", iattr_off::atime, offsetof(zelt_iattr, ia_atime)},
      {"mtime", iattr_off::mtime, offsetof(zelt_iattr, ia_mtime)},
      {"ctime", iattr_off::ctime, offsetof(zelt_iattr, ia_ctime)},
      {"device", iattr_off::device, offsetof(zelt_iattr, ia_rdev)},
      {"acl", iattr_off::aclFlag, offsetof(zelt_iattr, ia_hasAcl)},
      {"modified snapshot", iattr_off::modSnapId, offsetof(zelt_iattr, ia_modsnapid)},
  };
  for (const Case& c : cases)
    EXPECT_EQ((size_t)c.offset, c.daemonOffset) << c.field;
  EXPECT_EQ(sizeof(zelt_iattr), IATTR_BYTES);
}

TEST(FattrRecords, FieldsLieAtTheirOffsets)
{
  unsigned char b[RESTORE_REQ_BYTES] = {};
  putBE32(b + 8, SNAP_IDENT_MAGIC);
  putBE32(b + 12, 9);
  putBE64(b + 16, 5);
  putBE64(b + 24, 0x1122334455667788ull);
  b[32] = 0xAB;
  b[40] = 0xCD;
  putBE64(b + 48, 77);
  putBE32(b + 56, 0x12345678);
  zelt_restore_req r = zelt_restore_req::decode(b);
  EXPECT_EQ(r.base.magic, SNAP_IDENT_MAGIC);
  EXPECT_EQ(r.base.version, 9u);
  EXPECT_EQ(r.base.snapId, 5u);
  EXPECT_EQ(r.base.resIdSnapId, 0x1122334455667788ull);
  EXPECT_EQ(r.base.fsId[0], 0xAB);
  EXPECT_EQ(r.base.resIdStripeId[0], 0xCD);
  EXPECT_EQ(r.base.snapTime, 77u);
  EXPECT_EQ(r.image.magic, 0x12345678u);
  unsigned char again[SNAP_IDENT_BYTES];
  r.base.encode(again);
  EXPECT_EQ(std::memcmp(again, b + 8, sizeof again), 0);

  unsigned char p[PREALLOC_RANGE_BYTES] = {};
  putHost64(p, 4096);
  putHost64(p + 8, (uint64_t)-1);
  zelt_prealloc_range pr = zelt_prealloc_range::decode(p);
  EXPECT_EQ(pr.start, 4096);
  EXPECT_EQ(pr.length, -1);

  unsigned char h[MULT_RANGE_BYTES] = {};
  putLE64(h, 3);
  putLE32(h + 8, 512);
  putLE32(h + 12, 1024);
  putLE32(h + 16, 0xFF);   // only bit 0 is the write bit
  HintRange hr = HintRange::decode(h);
  EXPECT_EQ(hr.block, 3);
  EXPECT_EQ(hr.start, 512);
  EXPECT_EQ(hr.length, 1024);
  EXPECT_EQ(hr.isWrite, 1);

  struct {
    int type, length;
  } lengths[] = {{1001, 32}, {1002, 24}, {1003, 400}, {1004, 8}, {2001, 8},
                 {2002, 16}, {2003, 0}, {2004, 8}, {1000, -1}, {0, -1}};
  for (auto& c : lengths)
    EXPECT_EQ(hintRecordLength(c.type), c.length) << c.type;
  EXPECT_EQ(offsetof(zelt_ifile, offset), 56u);
  EXPECT_EQ(offsetof(zelt_ifile, fileSize), 160u);
  EXPECT_EQ(offsetof(zelt_iscan, bufP), 32u);
  EXPECT_EQ(offsetof(zelt_fssnap_handle, snapNameP), 104u);
}

// A request of records {length, type, word at 8} after a header.
struct Rec {
  int len, type, word8;
};
std::vector<char> request(std::initializer_list<Rec> recs, int version = 1)
{
  std::vector<char> r(HINT_HEADER_BYTES);
  for (const Rec& x : recs) {
    size_t at = r.size();
    r.resize(at + (size_t)(x.len > 8 ? x.len : 8));
    auto* p = reinterpret_cast<unsigned char*>(r.data() + at);
    putLE32(p, (uint32_t)x.len);
    putLE32(p + 4, (uint32_t)x.type);
    if (x.len >= 12)
      putLE32(p + 8, (uint32_t)x.word8);
    if (x.type == DIRECTIVE_DS_MAP && x.len >= 16)
      putLE32(p + 12, 1);   // one agent
  }
  auto* p = reinterpret_cast<unsigned char*>(r.data());
  putLE32(p, (uint32_t)r.size());
  putLE32(p + 4, (uint32_t)version);
  return r;
}

TEST(Hints, MalformedRequestsAreRefusedAtTheirRecord)
{
  struct Case {
    const char* what;
    std::vector<char> req;
    Errno rc;
    int copyBack;
    uint32_t errorOffset;
  } cases[] = {
      {"header alone", request({}), E_OK, 0, 0},
      {"another version", request({}, 2), E_NOSYS, 0, 0},
      {"wrong length", request({{24, HINT_ACCESS_RANGE, 0}}), E_INVAL, 1, 16},
      {"unknown type", request({{8, 4711, 0}}), E_INVAL, 1, 16},
      {"shorter than a record header", request({{4, DIRECTIVE_CANCEL_HINTS, 0}}), E_INVAL, 1, 16},
      {"no instances", request({{16, DIRECTIVE_DS_START, 0}}), E_INVAL, 1, 16},
      {"too many instances", request({{16, DIRECTIVE_DS_START, 2049}}), E_INVAL, 1, 16},
      {"second start", request({{16, DIRECTIVE_DS_START, 2}, {16, DIRECTIVE_DS_START, 2}}),
       E_INVAL, 1, 32},
      {"second stop", request({{8, DIRECTIVE_DS_STOP, 0}, {8, DIRECTIVE_DS_STOP, 0}}), E_INVAL, 1,
       24},
      {"map without room for its agent", request({{16, DIRECTIVE_DS_MAP, 1}}), E_INVAL, 1, 16},
      {"map of no partition", request({{24, DIRECTIVE_DS_MAP, 0}}), E_INVAL, 1, 16},
      {"map not a multiple of 8", request({{28, DIRECTIVE_DS_MAP, 1}}), E_INVAL, 1, 16},
      {"start with stop", request({{16, DIRECTIVE_DS_START, 2}, {8, DIRECTIVE_DS_STOP, 0}}),
       E_INVAL, 1, 32},
  };
  multiNode = 1;
  for (Case& c : cases) {
    int copyBack = -1;
    EXPECT_EQ(kKVLFcntl(nullptr, nullptr, nullptr, nullptr, c.req.data(), &copyBack), c.rc)
        << c.what;
    EXPECT_EQ(copyBack, c.copyBack) << c.what;
    EXPECT_EQ(getLE32(reinterpret_cast<unsigned char*>(c.req.data()) + 8), c.errorOffset)
        << c.what;
  }
  // A single-node cluster takes no hints.
  multiNode = 0;
  std::vector<char> r = request({});
  int copyBack = -1;
  EXPECT_EQ(kKVLFcntl(nullptr, nullptr, nullptr, nullptr, r.data(), &copyBack), E_NOSYS);
}

}  // namespace
