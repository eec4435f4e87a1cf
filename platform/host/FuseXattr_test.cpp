// Linux's attribute form of a POSIX ACL against the module's ACL record.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "platform/host/FuseXattr.h"

namespace {

// Checks the ACL conversion in both directions, and that malformed input gives EINVAL one way and
// EIO the other. This helper builds the Linux form that the tests feed in and compare with: a
// 4-byte header holding version 2, then 8 bytes per entry for tag, permissions and id, all
// little-endian, so seven entries take 60 bytes.
std::vector<uint8_t> xattr(const std::vector<std::array<uint32_t, 3>>& es)
{
  std::vector<uint8_t> v(4 + 8 * es.size());
  putLE32(v.data(), 2);
  for (size_t i = 0; i < es.size(); i++) {
    putLE16(v.data() + 4 + 8 * i, uint16_t(es[i][0]));
    putLE16(v.data() + 6 + 8 * i, uint16_t(es[i][1]));
    putLE32(v.data() + 8 + 8 * i, es[i][2]);
  }
  return v;
}

TEST(FuseXattr, AnAclGoesOverAndComesBackInLinuxOrder)
{
  constexpr uint32_t none = 0xFFFFFFFF;
  std::vector<uint8_t> in = xattr({{1, 6, none}, {2, 4, 1234}, {2, 6, 77}, {4, 4, none},
                                   {8, 2, 55}, {0x10, 6, none}, {0x20, 0, none}});
  std::vector<uint8_t> rec;
  ASSERT_EQ(host::xattrToRecord(in.data(), in.size(), 1, &rec), 0);
  ASSERT_EQ(rec.size(), 24u + 7 * 8);
  EXPECT_EQ(rec[6], 1);
  // The tags stay in input order but are renumbered: Linux's 1, 2, 4, 8, 0x10 and 0x20 become 1,
  // 5, 2, 6, 4 and 3. Entries start at byte 24, with the tag in byte 3 of each.
  const uint8_t tags[] = {1, 5, 5, 2, 6, 4, 3};
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(rec[24 + 8 * i + 3], tags[i]) << i;
  // The module answers its base entries first and its named ones sorted
  // after them; Linux wants them by tag, then id.  The administration
  // right and the mask mark are the module's alone.
  std::vector<uint8_t> exported(rec.size(), 0);
  putLE32(exported.data(), uint32_t(exported.size()));
  putLE16(exported.data() + 4, 1);
  // Each row is tag, permissions, id. The id 0 of the base entries has to come out as 0xFFFFFFFF,
  // and 0x80 | 6 as plain 6.
  const uint8_t order[][3] = {{1, 6 | 8, 0}, {2, 4, 0}, {3, 0, 0}, {4, 0x80 | 6, 0},
                              {5, 6, 77}, {5, 4, 200}, {6, 2, 55}};
  for (int i = 0; i < 7; i++) {
    uint8_t* e = exported.data() + 24 + 8 * i;
    putLE16(e, 8);
    e[2] = order[i][1];
    e[3] = order[i][0];
    putLE32(e + 4, order[i][2]);
  }
  std::vector<uint8_t> out;
  ASSERT_EQ(host::exportedToXattr(exported.data(), int(exported.size()), &out), 0);
  EXPECT_EQ(out, xattr({{1, 6, none}, {2, 6, 77}, {2, 4, 200}, {4, 4, none}, {8, 2, 55},
                        {0x10, 6, none}, {0x20, 0, none}}));
}

TEST(FuseXattr, MalformedValuesAreRefused)
{
  // Three entries make 28 bytes; cutting three leaves 21 after the header, which is no multiple of
  // 8.
  std::vector<uint8_t> good = xattr({{1, 6, 0}, {4, 4, 0}, {0x20, 0, 0}});
  struct Case {
    const char* what;
    std::vector<uint8_t> v;
  } cases[] = {
      {"shorter than its header", {2, 0}},
      {"a cut entry", std::vector<uint8_t>(good.begin(), good.end() - 3)},
      {"another version", [&] { auto v = good; v[0] = 1; return v; }()},
      {"an unknown tag", xattr({{1, 6, 0}, {0x40, 4, 0}})},
      {"permissions beyond rwx", xattr({{1, 8, 0}})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rec;
    EXPECT_EQ(host::xattrToRecord(c.v.data(), c.v.size(), 1, &rec), EINVAL) << c.what;
  }
  std::vector<uint8_t> rec(24, 0), out;
  // The record claims 200 bytes but only 24 are passed.
  putLE32(rec.data(), 200);
  putLE16(rec.data() + 4, 1);
  EXPECT_EQ(host::exportedToXattr(rec.data(), int(rec.size()), &out), EIO)
      << "a length past the record";
}

}  // namespace
