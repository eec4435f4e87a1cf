// Conversion of the quota service's records and message bodies, and the
// device-name framing of its requests (see the header).
#include "fs/quota/QuotaMsgFormat.h"

#include <cstring>

#include "classes/vrcomm/Vrc.h"

using namespace quotafmt;

// Spaces count nothing and any character other than '8' or 'a' counts 4, so "4b4" gives 12. The
// sum has to match the bytes cnvRecord steps over, because cnvFixed uses it to find the next
// record.
int quotafmt::layoutSize(const char* layout)
{
  int n = 0;
  for (const char* c = layout; *c != '\0'; c++)
    n += *c == '8' ? 8 : *c == 'a' ? 16 : *c == ' ' ? 0 : 4;
  return n;
}

static void reverse(uint8_t* p, int n)
{
  for (int i = 0; i < n / 2; i++) {
    uint8_t t = p[i];
    p[i] = p[n - 1 - i];
    p[n - 1 - i] = t;
  }
}

// Works in place and checks no length: the caller must have made sure that the whole layout fits.
// Running it twice would turn the '4' and '8' fields back to the sender's order.
void cnvRecord(uint8_t* p, const char* layout)
{
  for (const char* c = layout; *c != '\0'; c++) {
    switch (*c) {
      case '4': reverse(p, 4); p += 4; break;
      case '8': reverse(p, 8); p += 8; break;
      // A flag is nonzero in either byte order, so it is tested unswapped and stored as 1 or 0 in
      // this node's order: bytes 00 00 00 01 become 1.
      case 'b': {
        uint32_t v;
        std::memcpy(&v, p, 4);
        v = v != 0;
        std::memcpy(p, &v, 4);
        p += 4;
        break;
      }
      case 'a': {
        uint16_t family = 2;   // AF_INET; port and address are in network order
        std::memcpy(p, &family, 2);
        p += 16;
        break;
      }
      default: break;
    }
  }
}

// Without a NodeChar the body is taken to be in this node's order already.
static bool swapped(const NodeChar* nc) { return nc != nullptr && nc->bigEndian != 0; }

static int32_t readCount(const uint8_t* p, bool swap)
{
  uint32_t v;
  std::memcpy(&v, p, 4);
  return (int32_t)(swap ? __builtin_bswap32(v) : v);
}

// A fixed body: its records in order, each given by its layout.
struct FixedBody {
  // Least length accepted. It must cover all the layouts, since cnvFixed does not look at the
  // length again.
  int minLen;
  const char* layouts[3];
};

// Indexed by message type, so the order of the rows matters. Tails whose presence or size varies
// are converted in cnvQuotaRequest.
static const FixedBody kRequests[QUOTA_MSG_TYPES] = {
    {32, {QuotaShareL}},                        // 0 request share
    {32, {QuotaShareL}},                        // 1 update usage (+ optional second)
    {32, {QuotaShareL}},                        // 2 relinquish
    {32, {QuotaShareL}},                        // 3 prefetch
    {0, {}},                                    // 4 query manager
    {32, {QuotaShareL}},                        // 5 end client (+ optional second)
    {4, {"4"}},                                 // 6 on
    {4, {"4"}},                                 // 7 off
    {16, {QuRevokeRequestL}},                   // 8 revoke
    {8, {"44"}},                                // 9 want update
    {36, {QuotaShareL, "b"}},                   // 10 reply prefetch
    {0, {}},                                    // 11
    {0, {}},                                    // 12
    {4, {onlineQuotacheckMsgL}},                // 13 online check
    {16, {FlagsQuOnOffL}},                      // 14 SG on
    {16, {FlagsQuOnOffL}},                      // 15 SG off
    {32, {FlagsQuListL, "44"}},                 // 16 SG list
    {28, {FlagsQuReportL}},                     // 17 SG report
    {84, {FlagsQuEditL, QuotaInfoL}},           // 18 SG edit
    {24, {"4", "a", "4"}},                      // 19 SG check
    {12, {"444"}},                              // 20 get check position
    {64, {QuotaShareL, QuotaShareL}},           // 21 shadow update
    {0, {}},                                    // 22 check on/off
    {8, {"4b"}},                                // 23 sync client (+ shares)
    {10, {}},                                   // 24 replace inodes (flags below)
    {8, {FlagsDefCltL}},                        // 25 default on/off to clients
    {24, {FlagsDefQuOnOffL}},                   // 26 SG default on/off
    {84, {FlagsQuEditL, QuotaInfoL}},           // 27 SG edit default
};

static void cnvFixed(const FixedBody& f, uint8_t* p)
{
  for (const char* l : f.layouts) {
    if (l == nullptr)
      break;
    cnvRecord(p, l);
    p += layoutSize(l);
  }
}

// All length checks come before the first byte is changed, and they apply to senders of either
// byte order; a refused body is left as it came.
Errno cnvQuotaRequest(int type, uint8_t* body, uint32_t len, const NodeChar* nc)
{
  if (type < 0 || type >= QUOTA_MSG_TYPES || (body == nullptr && len > 0))
    return E_INVAL;
  const FixedBody& f = kRequests[type];
  if (len < (uint32_t)f.minLen)
    return E_INVAL;
  bool swap = swapped(nc);
  // A first word of 1 calls for the two words after it: 4 + 8 = 12 bytes.
  if (type == quotaMsgOnlineQuotacheck && readCount(body, swap) == 1 && len < 12)
    return E_INVAL;
  int32_t rooms = 0;
  if (type == quotaMsgSyncClt) {
    rooms = readCount(body, swap);
    // Counts below 1 go first, so the cast cannot turn a negative one into a huge number, and the
    // 64-bit product cannot wrap. Two shares of 32 bytes need a length of at least 72.
    if (rooms < 1 || (uint64_t)rooms * sizeof(QuotaShare) > len - 8)
      return E_INVAL;
  }
  if (!swap)
    return E_OK;
  cnvFixed(f, body);
  // Only the length tells whether the optional second share is there: 64 is two records of 32.
  if ((type == quotaMsgUpdateUsage || type == quotaMsgEndClient) && len >= 64)
    cnvRecord(body + 32, QuotaShareL);
  if (type == quotaMsgOnlineQuotacheck && len >= 12)
    cnvRecord(body + 4, "44");
  // The table gives this type no layout, so its two leading words are converted here and the bytes
  // from 8 on stay as they are.
  if (type == quotaMsgSGReplaceInodes)
    cnvRecord(body, "44");
  // rooms was read before cnvFixed reversed the count in the body; it is 0 for other types, which
  // skip this loop.
  for (int32_t i = 0; i < rooms; i++)
    cnvRecord(body + 8 + 32 * i, QuotaShareL);
  return E_OK;
}

// The counted replies: the count's offset, the array's start and element
// size (the report's two arrays are handled apart).
Errno cnvQuotaReply(int type, uint8_t* body, uint32_t len, const NodeChar* nc)
{
  static const FixedBody kReplies[QUOTA_MSG_TYPES] = {
      {36, {QuotaShareL, "b"}}, {}, {}, {}, {40, {StartQuotaCltReplyL}}, {},
      {4, {"4"}}, {}, {32, {QuotaShareL}}, {32, {QuotaShareL}}, {4, {}}, {}, {}, {},
      {8, {OnOffReplyL}}, {8, {OnOffReplyL}}, {136, {OnOffReplyL, QuotaInfoL, QuotaInfoL}},
      {32, {RepReplyL}}, {4, {"4"}}, {12, {"4b4"}}, {12, {"444"}}, {}, {20, {"4", CheckQuotaOnOffReplyL}},
      {}, {4, {"4"}}, {}, {8, {OnOffReplyL}}, {4, {"4"}},
  };
  if (type < 0 || type >= QUOTA_MSG_TYPES || (body == nullptr && len > 0))
    return E_INVAL;
  const FixedBody& f = kReplies[type];
  if (len < (uint32_t)f.minLen)
    return E_INVAL;
  bool swap = swapped(nc);
  int64_t n1 = 0, n2 = 0;
  int start = 0, each = 0;
  if (type == quotaMsgOn) {
    n1 = readCount(body, swap), start = 4, each = 32;
  } else if (type == quotaMsgSGCheck) {
    n1 = readCount(body + 8, swap), start = 12, each = 32;
  } else if (type == quotaMsgSGReport) {
    // The two arrays lie back to back with elements of one size, so one bound and one loop serve
    // both.
    n1 = readCount(body + 8, swap), n2 = readCount(body + 12, swap), start = 32, each = 64;
  }
  // Computed in 64 bits, so large counts cannot wrap. Report counts of 2 and 1 need 32 + 3 * 64 =
  // 224 bytes.
  if (n1 < 0 || n2 < 0 || start + (n1 + n2) * each > (int64_t)len)
    return E_INVAL;
  if (!swap)
    return E_OK;
  cnvFixed(f, body);
  const char* el = type == quotaMsgSGReport ? QuotaInfoL
                   : type == quotaMsgSGCheck ? QCheckDiffL
                                             : QuotaShareL;
  for (int64_t i = 0; i < n1 + n2; i++)
    cnvRecord(body + start + each * i, el);
  return E_OK;
}

// The buffer holds the name, its terminating zero and then the body. On success the body starts at
// buf and *lenP is its length alone; on failure both are unchanged.
Errno takeQuotaRequestName(uint8_t* buf, uint32_t* lenP, char name[257])
{
  const void* end = std::memchr(buf, '\0', *lenP);
  if (end == nullptr)
    return E_INVAL;
  size_t nameLen = (const uint8_t*)end - buf;
  // A longer name is cut to 256 characters, but all of it is removed from the buffer: a name of
  // 300 takes 301 bytes off *lenP.
  size_t keep = nameLen < 256 ? nameLen : 256;
  std::memcpy(name, buf, keep);
  name[keep] = '\0';
  *lenP -= (uint32_t)(nameLen + 1);
  // Source and target can overlap, hence memmove; *lenP is already the length of the body here.
  std::memmove(buf, buf + nameLen + 1, *lenP);
  return E_OK;
}
