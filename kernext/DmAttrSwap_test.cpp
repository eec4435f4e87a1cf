// The byte-order conversion of data management's attribute values.
#include "kernext/DmAttrSwap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DmAttrSwap, EventListsAndRegionsAreConvertedOtherValuesLeftAlone)
{
  char ev[4] = {1, 2, 3, 4};
  dmSwapAttrValue(9, "eventlist", 4, ev);
  EXPECT_EQ(std::memcmp(ev, "\x04\x03\x02\x01", 4), 0);

  // Two regions and 5 bytes that make no whole record.
  char r[53];
  // Each byte holds its own index, so a converted byte shows where it came from: byte 0 must end
  // up as 7, byte 24 as 31.
  for (int i = 0; i < 53; i++)
    r[i] = (char)i;
  dmSwapAttrValue(6, "region", 53, r);
  for (int k = 0; k < 2; k++) {
    const char* p = r + 24 * k;
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(p[i], (char)(24 * k + 7 - i));
      EXPECT_EQ(p[8 + i], (char)(24 * k + 15 - i));
    }
    // The flags are swapped as a word of their own, so bytes 16 to 19 read 19, 18, 17, 16.
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(p[16 + i], (char)(24 * k + 19 - i));
    for (int i = 20; i < 24; i++)
      EXPECT_EQ(p[i], (char)(24 * k + i));   // the padding
  }
  for (int i = 48; i < 53; i++)
    EXPECT_EQ(r[i], (char)i);

  char other[4] = {1, 2, 3, 4};
  // Near misses: the first name has the right length but a different last byte, the second is one
  // byte short.
  dmSwapAttrValue(6, "regio\0", 4, other);
  dmSwapAttrValue(8, "eventlis", 4, other);
  EXPECT_EQ(std::memcmp(other, "\x01\x02\x03\x04", 4), 0);
}

}  // namespace
