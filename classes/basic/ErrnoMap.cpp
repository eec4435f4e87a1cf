// The error-number tables.
#include "classes/basic/ErrnoMap.h"

#include <algorithm>

namespace {

// Internal 0-156 to Linux; every other value passes unchanged.
const Errno OruToLinuxTab[157] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  // 0-9
   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  // 10-19
   20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  // 20-29
   30,  31,  32,  33,  34,  42,  43,  44,  45,  46,  // 30-39
   47,  48,  49,  50,  51,  35, 125, 131, 126,  37,  // 40-49
  127,  51, 116, 132,  41, 115, 114,  88,  89,  90,  // 50-59
   91,  92,  93,  94,  95,  96,  97,  98,  99, 100,  // 60-69
  101, 102, 103, 104, 105, 106, 107, 108, 110, 111,  // 70-79
  112, 113,  85, 128,  87,  40,  36,  39, 122,  89,  // 80-89
   90,  91,  92,  66,  94,  95,  96,  97,  98,  99,  // 90-99
  100, 101, 102, 103, 104, 105, 106, 107, 108,  38,  // 100-109
  133, 129, 134, 135, 136, 109,  84, 130,  63,  62,  // 110-119
   74,  71,  61,  60, 137,  72,  67,  75,  52,  53,  // 120-129
   54,  55,  56,  57,  59,  64,  65,  68,  69,  70,  // 130-139
   73,  76,  77,  78,  79,  80,  81,  82,  83,  86,  // 140-149
  117, 118, 119, 120, 121, 123, 124,  // 150-156
};

// Linux 0-137 to internal; every other value passes unchanged.
const Errno LinuxToOruTab[138] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  // 0-9
   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  // 10-19
   20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  // 20-29
   30,  31,  32,  33,  34,  45,  86,  49, 109,  87,  // 30-39
   85,  54,  35,  36,  37,  38,  39,  40,  41,  42,  // 40-49
   43,  44, 128, 129, 130, 131, 132, 133,  58, 134,  // 50-59
  123, 122, 119, 118, 135, 136,  93, 126, 137, 138,  // 60-69
  139, 121, 125, 140, 120, 127, 141, 142, 143, 144,  // 70-79
  145, 146, 147, 148, 116,  82, 149,  84,  57,  58,  // 80-89
   59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  // 90-99
   69,  70,  71,  72,  73,  74,  75,  76,  77, 115,  // 100-109
   78,  79,  80,  81,  56,  55,  52, 150, 151, 152,  // 110-119
  153, 154,  88, 155, 156,  46,  48,  50,  83, 111,  // 120-129
  117,  47,  53, 110, 112, 113, 114, 124,  // 130-137
};

// One row of PelorTab. Many codes share a classic number, 116 for instance, so the mapping cannot
// be turned round.
struct CodeMap {
  int code;
  Errno classic;
};

// System codes with a classic meaning, ascending by code; codes not listed
// (201, 209, 237 and 245 among them) pass unchanged.
const CodeMap PelorTab[] = {
  {202, 22},
  {203, 22},
  {204, 12},
  {207, 16},
  {208, 116},
  {210, 1},
  {211, 116},
  {212, 116},
  {213, 28},
  {214, 5},
  {215, 22},
  {216, 22},
  {217, 5},
  {218, 5},
  {219, 28},
  {220, 28},
  {221, 28},
  {222, 5},
  {223, 11},
  {224, 116},
  {225, 116},
  {226, 5},
  {227, 5},
  {228, 5},
  {229, 5},
  {230, 5},
  {231, 112},
  {232, 112},
  {233, 112},
  {234, 5},
  {235, 112},
  {236, 48},
  {238, 5},
  {239, 11},
  {240, 22},
  {241, 22},
  {242, 22},
  {246, 0},
  {247, 16},
  {248, 116},
  {249, 5},
  {250, 116},
  {251, 5},
  {252, 28},
  {253, 48},
  {254, 26},
  {301, 22},
  {302, 11},
  {304, 110},
  {305, 12},
  {307, 116},
  {309, 16},
  {310, 1},
  {311, 11},
  {312, 1},
  {313, 1},
  {314, 1},
  {316, 1},
  {317, 22},
  {318, 1},
  {319, 5},
  {666, 116},
  {667, 116},
  {668, 116},
  {669, 116},
  {670, 116},
  {671, 116},
  {672, 116},
  {673, 22},
  {674, 16},
  {675, 22},
  {676, 22},
  {677, 22},
  {678, 5},
  {679, 46},
  {680, 16},
  {681, 11},
  {682, 5},
  {683, 46},
  {684, 5},
  {685, 5},
  {686, 116},
  {687, 5},
  {688, 5},
  {689, 5},
  {690, 5},
  {691, 5},
  {692, 23},
  {695, 5},
  {696, 22},
  {709, 22},
  {710, 22},
  {711, 1},
  {715, 5},
};

// The Linux yes/no language-information items.
constexpr int linuxYesStr = 0x50002;
constexpr int linuxNoStr = 0x50003;
// The internal numbers of the same two items. Both conversion functions below use these four
// constants, which keeps them mirror images of each other.
constexpr int oruYesStr = 46;
constexpr int oruNoStr = 47;

// N is deduced from the array itself, so the range check follows the table when its length
// changes. The parameter has to be a real array; a pointer would not bind.
template <std::size_t N>
Errno mapRange(const Errno (&tab)[N], Errno e)
{
  // Negative values and values past the end come back as they are. The cast keeps the comparison
  // between signed numbers.
  return (e >= 0 && e < static_cast<Errno>(N)) ? tab[e] : e;
}

}  // namespace

// Internal 45 becomes 35. Codes from 200 up lie beyond the table and pass unchanged, so a caller
// that wants a Linux number for them has to apply PelorToOruErrno first: 679 gives 46, and 46
// gives 125 here.
Errno OruToLinuxErrno(Errno e)
{
  return mapRange(OruToLinuxTab, e);
}

// Not a full inverse of OruToLinuxErrno, where several internal numbers share a Linux one. 35
// returns to 45, but internal 90 goes to 90 and comes back as 59.
Errno LinuxToOruErrno(Errno e)
{
  return mapRange(LinuxToOruTab, e);
}

// The result is in internal numbering, not Linux's. The classic numbers in the table are all below
// its first code, 202, so converting a value twice changes nothing more. Code 246 becomes 0, which
// is success.
Errno PelorToOruErrno(int e)
{
  const CodeMap* end = PelorTab + sizeof(PelorTab) / sizeof(PelorTab[0]);
  // A binary search for the first row whose code is not below e. It relies on the ascending order,
  // so a new row has to go in its sorted place.
  const CodeMap* p = std::lower_bound(
      PelorTab, end, e, [](const CodeMap& m, int c) { return m.code < c; });
  // The end test has to come first: for 716 there is no row to read. For 205 the search stops at
  // 207, the codes differ, and 205 is returned.
  return (p != end && p->code == e) ? p->classic : e;
}

// Items other than the two pass unchanged, so 46 and 47 given here stay 46 and 47.
int LinuxToOruNlsVal(int item)
{
  if (item == linuxYesStr)
    return oruYesStr;
  if (item == linuxNoStr)
    return oruNoStr;
  return item;
}

int OruToLinuxNlsVal(int item)
{
  if (item == oruYesStr)
    return linuxYesStr;
  if (item == oruNoStr)
    return linuxNoStr;
  return item;
}
