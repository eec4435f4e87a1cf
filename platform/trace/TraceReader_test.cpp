// The trace device stand-in: records written by several threads at once
// through a FIFO come out whole, valid and splittable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/TraceReader.h"
#include "tasking/Trace.h"

// Checks the trace reader against a real FIFO and against hand-built headers. In the first test
// four threads write through the trace device while a reader thread collects the bytes, which are
// split only after all threads have been joined. The second test needs no device and works on one
// 16-byte buffer.
TEST(TraceReader, ConcurrentWritersThroughAFifo)
{
  std::string path = "/tmp/karv_i6_trace_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Non-blocking, since a plain read-only open of a FIFO would wait for a writer that is opened
  // only further down.
  int rfd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  closeTraceDevice();
  ASSERT_GE(openTraceDevice(path.c_str()), 0);

  std::vector<uint8_t> stream;
  std::thread reader([&] {
    // Back to blocking reads: on an empty FIFO a non-blocking read would return -1 and end the
    // loop early.
    fcntl(rfd, F_SETFL, 0);
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(rfd, buf, sizeof buf)) > 0)
      stream.insert(stream.end(), buf, buf + n);
  });
  const int perThread = 200;
  auto writer = [](unsigned id) {
    std::string s(300 + id, (char)('a' + id));
    for (int i = 0; i < perThread; i++) {
      _STrace(0x100 + id, 3, 1, id, s.c_str(), i, 7);
      _XTrace(0x200 + id, "thread %u pass %d", id, i);
    }
  };
  std::vector<std::thread> ws;
  for (unsigned t = 0; t < 4; t++)
    ws.emplace_back(writer, t);
  for (auto& w : ws)
    w.join();
  // Closing the write end gives the reader its end of file, so this must precede the join.
  closeTraceDevice();
  reader.join();
  close(rfd);
  unlink(path.c_str());

  std::vector<TraceRecord> recs;
  bool bad;
  size_t used = splitTraceRecords(stream.data(), stream.size(), &recs, &bad);
  EXPECT_FALSE(bad);
  EXPECT_EQ(used, stream.size());
  // Four threads, two records a pass, 200 passes: 1600 records.
  ASSERT_EQ(recs.size(), 4u * 2 * perThread);
  for (const TraceRecord& r : recs) {
    if (r.header.stringPos == TraceFormat::POS_TEXT) {
      EXPECT_EQ(r.text.rfind("thread ", 0), 0u);
      continue;
    }
    unsigned id = r.header.hook - 0x100;
    ASSERT_LT(id, 4u);
    EXPECT_EQ(r.words.size(), 3u);
    EXPECT_EQ(r.words[0], id);
    // Letter and length both depend on the id, so bytes mixed in from another thread's record
    // would show up here.
    EXPECT_EQ(r.text, std::string(300 + id, (char)('a' + id)));
  }
}

TEST(TraceReader, FormatsAndRefusesBadHeaders)
{
  uint8_t rec[16];
  TraceFormat::Header h;
  h.hook = 0x30700809;
  h.stringPos = TraceFormat::POS_TEXT;
  h.stringLen = 8;
  TraceFormat::encodeHeader(h, rec);
  std::memcpy(rec + 8, "hi there", 8);
  // The null replaces the last "e", so the 8 stored bytes yield the 7 characters "hi ther".
  rec[15] = 0;
  std::vector<TraceRecord> recs;
  bool bad;
  EXPECT_EQ(splitTraceRecords(rec, sizeof rec, &recs, &bad), 16u);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(formatTraceRecord(recs[0]), "hook 30700809 text \"hi ther\"");
  h.stringLen = 6;   // not a multiple of 4
  TraceFormat::encodeHeader(h, rec);
  recs.clear();
  // The first header is already refused, so no bytes count as used.
  EXPECT_EQ(splitTraceRecords(rec, sizeof rec, &recs, &bad), 0u);
  EXPECT_TRUE(bad);
}
