// The trace device stand-in's reader: splits the byte stream of the trace
// device (a FIFO, one write per record) into records and prints them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tasking/TraceFormat.h"

struct TraceRecord {
  TraceFormat::Header header;
  std::vector<uint32_t> words;
  std::string text;          // the string or the text; empty without one
  bool hasInt64 = false;
  uint64_t int64 = 0;
};

// Splits whole records off the front of data; returns the bytes used.  A
// header that is not valid stops the split and sets *bad.
size_t splitTraceRecords(const uint8_t* data, size_t len, std::vector<TraceRecord>* out,
                         bool* bad);

// One line: "hook 30700809 words 1 2 string "..."" and the like.
std::string formatTraceRecord(const TraceRecord& r);
