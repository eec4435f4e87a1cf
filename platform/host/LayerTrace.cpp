// The trace stand-in of the portability layer: the 53 level bytes and the
// three driver entry points.  Records go to the trace file when one is set
// (a word count, the hook, the words, and the text), and the latest hook ids
// are kept for inspection.
#include "platform/host/Cxi.h"
#include "platform/host/Host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

signed char traceLevels[TRACE_CLASSES];
std::mutex traceLock;
FILE* traceFile = nullptr;
uint64_t nRecords = 0;
uint64_t nFlushes = 0;
std::deque<uint32_t> recentHooks;

void record(uint32_t hook, const uint64_t* words, int n, const char* text)
{
  std::lock_guard<std::mutex> g(traceLock);
  nRecords++;
  recentHooks.push_back(hook);
  if (recentHooks.size() > 4096)
    recentHooks.pop_front();
  if (!traceFile)
    return;
  std::fprintf(traceFile, "%08X", hook);
  for (int i = 0; i < n; i++)
    std::fprintf(traceFile, " %llX", (unsigned long long)words[i]);
  if (text)
    std::fprintf(traceFile, " %s", text);
  std::fputc('\n', traceFile);
}

void vSTrace(uint32_t hook, int nWords, int strPos, va_list ap)
{
  uint64_t words[20] = {};
  const char* text = nullptr;
  if (nWords < 0 || nWords > 20)
    nWords = 0;
  if (nWords == 0) {
    (void)va_arg(ap, long);  // the word 1 a point without values passes
  }
  for (int i = 0; i < nWords; i++) {
    if (i == strPos)
      text = va_arg(ap, const char*);
    words[i] = va_arg(ap, unsigned long);
  }
  if (strPos == nWords && strPos < 20)
    text = va_arg(ap, const char*);
  record(hook, words, nWords, text);
}

}  // namespace

signed char* TraceFlagsP = traceLevels;

void _STrace(uint32_t hook, int nWords, int strPos, ...)
{
  va_list ap;
  va_start(ap, strPos);
  vSTrace(hook, nWords, strPos, ap);
  va_end(ap);
}

void _STraceNB(uint32_t hook, int nWords, int strPos, ...)
{
  va_list ap;
  va_start(ap, strPos);
  vSTrace(hook, nWords, strPos, ap);
  va_end(ap);
}

void _XTrace(uint32_t hook, const char* fmt, ...)
{
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  record(hook, nullptr, 0, buf);
}

void trc_fsync()
{
  std::lock_guard<std::mutex> g(traceLock);
  nFlushes++;
  if (traceFile)
    std::fflush(traceFile);
}

int cxiTrace(long options)
{
  return 0;  // the stand-in driver has no options
}

namespace host {

void setTraceFile(const std::string& path)
{
  std::lock_guard<std::mutex> g(traceLock);
  if (traceFile)
    std::fclose(traceFile);
  traceFile = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
}

uint64_t traceRecordCount()
{
  std::lock_guard<std::mutex> g(traceLock);
  return nRecords;
}

uint64_t traceFlushCount()
{
  std::lock_guard<std::mutex> g(traceLock);
  return nFlushes;
}

std::vector<uint32_t> recentTraceHooks()
{
  std::lock_guard<std::mutex> g(traceLock);
  return {recentHooks.begin(), recentHooks.end()};
}

void clearRecentTraceHooks()
{
  std::lock_guard<std::mutex> g(traceLock);
  recentHooks.clear();
}

}  // namespace host
