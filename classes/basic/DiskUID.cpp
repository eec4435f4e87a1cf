// Generating, printing and parsing disk ids.
#include "classes/basic/DiskUID.h"

#include "tasking/Trace.h"
#include "tasking/TraceFormat.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

unsigned int DiskUID::lastSeqNum = 0;
StaticThMutex DiskUID::UIDLock;

// Sets the sequence back to 0, so the next id takes its time from the clock alone.
void DiskUID::DiskUIDInit()
{
  lastSeqNum = 0;
  UIDLock.init(mtxGenerateDiskUid);
}

Errno DiskUID::generate(DiskUID* id)
{
  // The fast path of the mutex does not look at its magic: an id made
  // before DiskUIDInit would go unguarded.
  UIDLock.checkMagic();
  UIDLock.acquire();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  unsigned int now = static_cast<unsigned int>(tv.tv_sec);
  // With lastSeqNum 1000, a clock at 1005 gives 1005, while a clock at 1000, or one set back to
  // 990, gives 1001.
  unsigned int created = (now > lastSeqNum) ? now : lastSeqNum + 1;
  lastSeqNum = created;
  unsigned int host = static_cast<unsigned int>(gethostid());
  // A host id of 0x0A0B0C0D becomes 0x0C0D0A0B.
  id->word[0] = (host << 16) | (host >> 16);
  id->word[1] = htonl(created);
  UIDLock.release();
  TRACE_S(TRACE_DISK, 1, 0x30700806, 2, TraceFormat::POS_NONE, id->word[0], id->word[1]);
  return 0;
}

int DiskUID::asString(char* buf, int size) const
{
  if (size < 27)
    return 1;
  std::snprintf(buf, size, "%08X:%08X", word[0], word[1]);
  return 0;
}

int DiskUID::info(char* buf, int size) const
{
  // The longest text is 5 + 15 + 2 + 24 = 46 characters and a null, so 50 bytes hold it.
  if (size < 50)
    return 1;
  unsigned char b[4];
  // Copied as bytes, so the address prints in memory order whatever the host's byte order.
  std::memcpy(b, &word[0], 4);
  time_t created = static_cast<time_t>(ntohl(word[1]));
  char when[32];
  if (ctime_r(&created, when) == nullptr)
    when[0] = '\0';
  when[std::strcspn(when, "\n")] = '\0';
  std::snprintf(buf, size, "node %u.%u.%u.%u, %s", b[0], b[1], b[2], b[3], when);
  return 0;
}

// One unsigned hexadecimal 32-bit number: leading blanks and a 0x prefix
// allowed, at least one digit; returns where it stopped, or null.
static const char* parseHexWord(const char* p, unsigned int* value)
{
  while (std::isspace(static_cast<unsigned char>(*p)))
    p++;
  // The prefix is skipped only when a digit follows. In "0x:1" the 0 is read as the number and the
  // scan stops at the x, which parse refuses because it is not the colon.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(p[2])))
    p += 2;
  unsigned long long v = 0;
  const char* start = p;
  for (; std::isxdigit(static_cast<unsigned char>(*p)); p++) {
    int c = std::tolower(static_cast<unsigned char>(*p));
    v = v * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : c - 'a' + 10);
    // Tested at each digit, so v is below 2^32 before the next multiplication and cannot overflow
    // its 64 bits; leading zeros are not limited.
    if (v > 0xFFFFFFFFull)
      return nullptr;
  }
  if (p == start)
    return nullptr;
  *value = static_cast<unsigned int>(v);
  return p;
}

DiskUID DiskUID::parse(const char* text, int* err)
{
  DiskUID id = {{0, 0}};
  *err = 1;
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr)
    return id;
  const char* end = parseHexWord(text, &id.word[0]);
  // One comparison refuses both a null from a bad number and a stop before the colon, such as a
  // blank in front of it.
  if (end != colon)
    return id;
  end = parseHexWord(colon + 1, &id.word[1]);
  if (end == nullptr || *end != '\0')
    return id;
  *err = 0;
  // Only *err tells success: a text such as "1A2B:" fails with word 0 already set.
  return id;
}
