// Splitting and printing of trace records.
#include "platform/trace/TraceReader.h"

#include <cstdio>
#include <cstring>

using namespace TraceFormat;

namespace {
// Turns a trace byte stream into records and records into text lines. splitTraceRecords checks
// each header, then has decodeRecord unpack the payload behind it. The returned offset lets a
// caller keep an unfinished tail and retry once more bytes have come.
TraceRecord decodeRecord(const uint8_t* p, const Header& h)
{
  TraceRecord r;
  r.header = h;
  const uint8_t* d = p + HEADER_SIZE;
  // With wordCount 3 and an in-range stringPos of 1, one word precedes the string and two follow.
  // A stringPos above the range puts all words first.
  int before = h.stringPos <= MAX_STRING_POS ? h.stringPos : h.wordCount;
  for (int i = 0; i < before; i++, d += 4)
    r.words.push_back(getLE32(d));
  if (h.stringLen > 0) {
    // The text ends at the first null, but the cursor below skips the full stored length, padding
    // included.
    r.text.assign(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), h.stringLen));
    d += h.stringLen;
  }
  for (int i = before; i < h.wordCount; i++, d += 4)
    r.words.push_back(getLE32(d));
  if (h.stringPos == POS_INT64) {
    r.hasInt64 = true;
    // The low half comes first; the cast widens the high half before the shift.
    r.int64 = getLE32(d) | (uint64_t)getLE32(d + 4) << 32;
  }
  return r;
}
}  // namespace

size_t splitTraceRecords(const uint8_t* data, size_t len, std::vector<TraceRecord>* out, bool* bad)
{
  size_t off = 0;
  *bad = false;
  while (off + HEADER_SIZE <= len) {
    Header h = decodeHeader(data + off);
    if (!validHeader(h)) {
      *bad = true;
      break;
    }
    size_t rl = recordLength(h);
    // An incomplete record is not an error: bad stays false and off still points at its header.
    if (off + rl > len)
      break;
    out->push_back(decodeRecord(data + off, h));
    off += rl;
  }
  return off;
}

std::string formatTraceRecord(const TraceRecord& r)
{
  char buf[64];
  std::snprintf(buf, sizeof buf, "hook %08X", r.header.hook);
  std::string s = buf;
  if (r.header.stringPos == POS_TEXT)
    return s + " text \"" + r.text + "\"";
  if (!r.words.empty()) {
    s += " words";
    for (uint32_t w : r.words) {
      std::snprintf(buf, sizeof buf, " %X", w);
      s += buf;
    }
  }
  if (r.header.stringPos <= MAX_STRING_POS)
    s += " string \"" + r.text + "\"";
  if (r.hasInt64) {
    std::snprintf(buf, sizeof buf, " int64 %llX", (unsigned long long)r.int64);
    s += buf;
  }
  return s;
}
