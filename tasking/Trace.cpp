// Trace record writers and the trace command.  Records are built on the
// caller's stack and written with one write() each, so records of
// different threads never interleave.
#include "tasking/Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "classes/basic/MsgCatalog.h"
#include "logger/Assert.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/TraceFormat.h"

using namespace TraceFormat;

// Turns trace points into records and trace commands into levels. A record is built behind space
// kept for its header; finish fills the header in last and hands the bytes to writeRecord, which
// drops them while the device is closed. A command is split into name and level pairs for
// applyTracePair, which calls setTraceLevel or, for nfs, kxTrace. The name table is indexed by
// trace class, so its order must match the TraceClass enum.
const TraceName TraceNamesP[TRACE_CLASS_COUNT + 1] = {
  {"alloc", "disk space allocation"},
  {"allocmgr", "allocation manager"},
  {"basic", "'basic' classes"},
  {"brl", "byte range locks"},
  {"cleanup", "cleanup routines"},
  {"cmd", "VR commands"},
  {"defrag", "defragmentation"},
  {"wbx", "Wbx export"},
  {"disk", "physical disk I/O"},
  {"dmapi", "data management"},
  {"ds", "data shipping"},
  {"errlog", "error logging"},
  {"fs", "file system"},
  {"fsck", "online multinode fsck"},
  {" unused", " unused"},
  {"io", "physical I/O"},
  {"klockl", "low-level VFS locking"},
  {"ktarn", "generic kernel VFS stuff"},
  {"lock", "interprocess locking"},
  {"log", "recovery log"},
  {"malloc", "malloc/free in shared segment"},
  {"mb", "mailbox message handling"},
  {"memmgr", "memory manager"},
  {"mnode", "mnode operations"},
  {"msg", "calls to routines in PelorMsg"},
  {"mutex", "mutexes and condition variables"},
  {"perfmon", "performance monitors"},
  {"pgalloc", "page allocator tracing"},
  {"pin", "pinning to real memory"},
  {"pit", "parallel inode traversal"},
  {"quota", "quota management"},
  {"qw", "QW message handling"},
  {"tasking", "tasking system but not Thread operations"},
  {"thread", "operations in Thread class"},
  {"tm", "token manager"},
  {"vr", "Quell Pelor specific code"},
  {"user1", "Used for miscellaneous tracing and"},
  {"user2", "debugging purposes"},
  {"vnode", "vnode layer of VFS kernel support"},
  {"vnop", "concise vnop description"},
  {"block", "block_operations"},
  {"dentry", "dentry_operations"},
  {"inode", "inode_operations"},
  {"file", "file_operations"},
  {"super", "super_operations"},
  {"shared", "shared memory"},
  {"nsd", "network shared disk"},
  {"disklease", "disk lease"},
  {"smb", "SMB Locks"},
  {"unused", "Unused"},
  {"sec", "Cluster Security Specific Trace"},
  {"mevrola", "Mevrola"},
  {"kernel", "kernel"},
  {nullptr, nullptr},
};

unsigned char PrivateTraceFlagsArray[TRACE_CLASS_COUNT];
// The pointer itself is volatile, so each trace point reads it anew and follows a move of the
// levels.
unsigned char* volatile TraceFlagsP = PrivateTraceFlagsArray;
int TraceDevHandle = -1;

void moveTraceLevelsTo(unsigned char* levels)
{
  // The levels are copied before the pointer moves, so a trace point never sees an unfilled array.
  // Passing the array already in use skips the copy, as memcpy must not overlap.
  if (levels != TraceFlagsP)
    std::memcpy(levels, TraceFlagsP, TRACE_CLASS_COUNT);
  TraceFlagsP = levels;
}

int openTraceDevice(const char* path)
{
  // A failed open leaves the handle negative, so a later call tries again.
  if (TraceDevHandle < 0)
    TraceDevHandle = open(path, O_WRONLY | O_CLOEXEC);
  return TraceDevHandle;
}

void closeTraceDevice()
{
  if (TraceDevHandle >= 0)
    close(TraceDevHandle);
  TraceDevHandle = -1;
}

namespace {

void writeRecord(const uint8_t* rec, size_t len)
{
  // Checked before the handle, so a record that is too long is noticed even while the device is
  // closed.
  ASSERT(len <= MAX_RECORD);
  int fd = TraceDevHandle;
  if (fd < 0)
    return;
  // The device takes or refuses a record as a unit; a refusal is ignored.
  ssize_t rc = write(fd, rec, len);
  (void)rc;
}

struct RecordBuilder {
  uint8_t rec[MAX_RECORD];
  size_t len = HEADER_SIZE;
  Header h;

  bool room(size_t n) const { return len + n <= MAX_RECORD; }
  void word(uint32_t w)
  {
    if (room(4))
      putLE32(rec + len, w);
    // The length grows even when the word did not fit, so that the check in writeRecord sees the
    // excess.
    len += 4;
    h.wordCount++;
  }
  void finish()
  {
    encodeHeader(h, rec);
    writeRecord(rec, len);
  }
};

}  // namespace

void _STrace(unsigned int hook, int n, int p, ...)
{
  RecordBuilder b;
  b.h.hook = hook;
  b.h.stringPos = (uint8_t)p;
  // Twenty words make 8 + 80 = 88 bytes. This return comes before va_start, so no va_end is due.
  if ((uint8_t)p == POS_NONE && n > MAX_WORDS_NO_STRING) {
    std::printf("_STrace: too many arguments (hook %X)\n", hook);
    return;
  }
  va_list ap;
  va_start(ap, p);
  if (p < 0 || p > MAX_STRING_POS) {
    for (int i = 0; i < n; i++)
      b.word(va_arg(ap, unsigned int));
    if ((uint8_t)p == POS_INT64) {
      // The 64-bit value is one argument here, not two 32-bit words.
      uint64_t v = va_arg(ap, uint64_t);
      if (b.room(8)) {
        putLE32(b.rec + b.len, (uint32_t)v);
        putLE32(b.rec + b.len + 4, (uint32_t)(v >> 32));
      }
      b.len += 8;
    }
  } else {
    int before = p < n ? p : n;
    for (int i = 0; i < before; i++)
      b.word(va_arg(ap, unsigned int));
    const char* s = va_arg(ap, const char*);
    if (s == nullptr)
      s = "";
    // Leaves room for the header, all n words and the padded string: with n = 3 the cut is 488,
    // stored as 492, and 8 + 12 + 492 = 512.
    long cut = 500 - 4L * n;
    size_t slen = std::strlen(s);
    if (cut < 0)
      cut = 0;
    if (slen > (size_t)cut)
      slen = (size_t)cut;
    // Rounds up to a multiple of 4 with at least one NUL: 3 characters take 4 bytes, 4 take 8. An
    // empty string still takes 4, so the stored length is never 0.
    size_t stored = (slen + 4) & ~(size_t)3;
    if (b.room(stored)) {
      std::memcpy(b.rec + b.len, s, slen);
      // rec starts uninitialized, so the padding has to be zeroed before it is written out.
      std::memset(b.rec + b.len + slen, 0, stored - slen);
    }
    b.len += stored;
    b.h.stringLen = (uint16_t)stored;
    for (int i = before; i < n; i++)
      b.word(va_arg(ap, unsigned int));
  }
  va_end(ap);
  b.finish();
}

void _XTrace(unsigned int hook, const char* format, ...)
{
  RecordBuilder b;
  b.h.hook = hook;
  b.h.stringPos = POS_TEXT;
  char* text = reinterpret_cast<char*>(b.rec + HEADER_SIZE);
  va_list ap;
  va_start(ap, format);
  // The text is formatted in place behind the header. At most 503 characters and a NUL fill the
  // 504 data bytes exactly.
  std::vsnprintf(text, MAX_TEXT + 1, format, ap);
  va_end(ap);
  size_t tlen = std::strlen(text);
  size_t stored = (tlen + 4) & ~(size_t)3;
  std::memset(text + tlen, 0, stored - tlen);
  b.h.stringLen = (uint16_t)stored;
  b.len += stored;
  b.finish();
}

void setTraceLevel(int traceClass, int level)
{
  if (traceClass < 0 || traceClass >= TRACE_CLASS_COUNT)
    return;
  if (level > TRACE_LEVEL_MAX)
    level = TRACE_LEVEL_MAX;
  if (level < 0)
    level = 0;
  TraceFlagsP[traceClass] = (unsigned char)level;
  // The kernel module gets the clamped level, the same value as the array.
  kxSetTraceLevel(traceClass, level);
}

namespace {

constexpr size_t TRACE_NAME_MAX = 256;

const char* skipBlanks(const char* s)
{
  while (*s == ' ' || *s == '\t')
    s++;
  return s;
}

// Matches the exact name, case included. A parsed name holds no blank, so " unused" (class 14)
// cannot be reached from a command, while "unused" finds class 49.
int findTraceClass(const char* name)
{
  for (int i = 0; i < TRACE_CLASS_COUNT; i++)
    if (std::strcmp(TraceNamesP[i].name, name) == 0)
      return i;
  return -1;
}

enum class Applied { ok, endCommand, unknown };

Applied applyTracePair(const char* name, int level)
{
  if (std::strcmp(name, CatGets(18, 4, "all")) == 0) {
    for (int i = 0; i < TRACE_CLASS_COUNT; i++)
      setTraceLevel(i, level);
    return Applied::ok;
  }
  int cls = findTraceClass(name);
  // The two aliases are tried only after the table has no match.
  if (cls < 0 && std::strcmp(name, "cetm") == 0)
    cls = TRACE_TM;
  if (cls < 0 && std::strcmp(name, "rtperf") == 0)
    cls = TRACE_IO;
  if (cls >= 0) {
    setTraceLevel(cls, level);
    return Applied::ok;
  }
  if (std::strcmp(name, "nfs") == 0) {
    // The sense is inverted: level 0 passes 1, any other level passes 0. The result also ends the
    // command, so later pairs are not read.
    kxTrace(level == 0 ? 1 : 0);
    return Applied::endCommand;
  }
  return Applied::unknown;
}

}  // namespace

int traceCommand(const char* text)
{
  const char* s = text;
  bool appliedOne = false;
  for (;;) {
    s = skipBlanks(s);
    if (*s == '\0')
      break;
    char name[TRACE_NAME_MAX + 1];
    size_t n = 0;
    // A name stops at 256 characters; what is left of a longer one is then taken as the start of
    // its value.
    while (*s && *s != ' ' && *s != '\t' && n < TRACE_NAME_MAX)
      name[n++] = *s++;
    name[n] = '\0';
    s = skipBlanks(s);
    // At the end of the text *s is NUL, so a name without a value ends here too. The cast is
    // needed because isdigit is undefined for negative char values.
    if (!std::isdigit((unsigned char)*s)) {
      std::fprintf(stderr,
                   CatGets(18, 24, "Non-numeric trace value '%c' after class '%s'.\n"),
                   *s, name);
      return -1;
    }
    long level = 0;
    while (std::isdigit((unsigned char)*s)) {
      // Digits past the limit are consumed but not added, so level stays at or below 1279 and
      // cannot overflow: "99999" stops at 999 and is clamped later.
      if (level <= TRACE_LEVEL_MAX)
        level = level * 10 + (*s - '0');
      s++;
    }
    Applied a = applyTracePair(name, (int)level);
    if (a == Applied::unknown) {
      std::fprintf(stderr, CatGets(18, 3, "Unknown trace class '%s'.\n"), name);
      return -1;
    }
    appliedOne = true;
    if (a == Applied::endCommand)
      return 0;
  }
  // Reached without a pair only when the text is empty or blank, which counts as an error.
  if (!appliedOne) {
    std::fprintf(stderr, CatGets(18, 3, "Unknown trace class '%s'.\n"), "");
    return -1;
  }
  return 0;
}
