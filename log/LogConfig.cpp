// The registry of log record types (see LogConfig.h) and the formats and
// flags of every type.
#include "log/LogConfig.h"

#include <cstdlib>
#include <cstring>

#include "classes/basic/MutexNames.h"
#include "log/LogFields.h"
#include "log/LogFormat.h"
#include "logger/Assert.h"

LogTypeDesc LogConfig::typeDesc[MAX_LOG_RECORD_TYPE + 1];
StaticThMutex LogConfig::classMutex;

namespace {

constexpr int R = LRF_RES_REQUIRED;
constexpr int N = LRF_NON_BLOCKING;
constexpr int C = LRF_COMPOUND;

struct TypeFormat {
  const char* fmtP;
  int flags;
};

// Formats and flags by type, as the log format fixes them.
const TypeFormat typeFormats[MAX_LOG_RECORD_TYPE + 1] = {
    /* 0 unused */ {nullptr, 0},
    /* 1 test */ {"248dr", 0},
    /* 2 test var */ {"24v", R},
    /* 3 alloc */ {"r28242", N},
    /* 4 dealloc */ {"r28242", N},
    /* 5 alloc seg done */ {"r", 0},
    /* 6 ialloc */ {"r284", N},
    /* 7 idealloc */ {"r284", N},
    /* 8 ialloc region done */ {"r", 0},
    /* 9 old rep inode write */ {"r2", N},
    /* 10 begin rep LL indblock write */ {"r2", N},
    /* 11 old rep data write */ {"r2r2", N},
    /* 12 update done */ {"r", 0},
    /* 13 begin WW inode write */ {"r24", N},
    /* 14 test compound begin */ {"24", R | C},
    /* 15 test compound continue */ {"24", R | C},
    /* 16 test compound end */ {"24", R | C},
    /* 17 dir entry insert */ {"r24r222ggv", R | C},
    /* 18 dir entry delete */ {"r24r22", R | C},
    /* 19 file create */ {"r2iv", R | C},
    /* 20 file nlink change */ {"r282", R | C},
    /* 21 dir create */ {"r2iv", R | C},
    /* 22 symlink create */ {"r2iv", R | C},
    /* 23 imark to-be-deleted */ {"r284", N},
    /* 24 mknod create */ {"r2iv", R | C},
    /* 25 begin rep inode write */ {"r24", N},
    /* 26 begin rep data write */ {"r24r2", N},
    /* 27 file destroy */ {"r28g", R},
    /* 28 (unused) */ {"r284", N},
    /* 29 extended attr update */ {"r24r44v2", R},
    /* 30 indirect create */ {"r24rg28", R},
    /* 31 indirect ptr change 1 */ {"r24r2842r", R | C},
    /* 32 file ptr change 1 */ {"r2842r", R | C},
    /* 33 indirect ptr change 2 */ {"r24r2842r", R},
    /* 34 file ptr change 2 */ {"r2842r", R},
    /* 35 file size change */ {"r28884", R | C},
    /* 36 file ind level change */ {"r2822r", R},
    /* 37 begin rep indblock write */ {"r24r2", N},
    /* 38 dealloc multiple */ {"r2482v", R},
    /* 39 snap indirect create */ {"r244rg28", R},
    /* 40 snap indirect ptr change 1 */ {"r244r2842r", R | C},
    /* 41 snap indirect ptr change 2 */ {"r244r2842r", R},
    /* 42 snap file nlink change */ {"r28244444", R | C},
    /* 43 snap file size change */ {"r288844", R | C},
};

// The replicated-update types, registered by classInit in this order.
struct InitType {
  LogRecordType type;
  LogRecoverFn recoverFn;
};
const InitType replicatedUpdateTypes[] = {
    {lrtBeginRepInodeWrite, RecoverReplicatedInodeOrLLIndBlock},
    {lrtBeginWWInodeWrite, RecoverReplicatedInodeOrLLIndBlock},
    {lrtBeginRepLLIndblockWrite, RecoverReplicatedInodeOrLLIndBlock},
    {lrtBeginRepDataWrite, RecoverReplicatedBlockAndInode},
    {lrtBeginRepIndblockWrite, RecoverReplicatedBlockAndInode},
    {lrtUpdateDone, RecoverUpdateDone},
    {lrtAllocSegDone, RecoverUpdateDone},
    {lrtIallocRegionDone, RecoverUpdateDone},
    {lrtOldRepInodeWrite, RecoverReplicatedInodeOrLLIndBlock},
    {lrtOldRepDataWrite, RecoverReplicatedBlockAndInode},
};

}  // namespace

void LogConfig::classInit()
{
  classMutex.init(mtxLogFileClass);
  for (LogTypeDesc& d : typeDesc) {
    std::free(d.fmtP);
    d = LogTypeDesc{};
  }
  LogFileClassInit();
  UpdateLoggerClassInit();
  for (const InitType& t : replicatedUpdateTypes)
    registerLogRecordFormat(t.type, specifiedFormat(t.type), t.recoverFn,
                            specifiedFlags(t.type));
}

int LogConfig::calcMaxLen(const char* fmtP, int* hasVarFieldP)
{
  int len = LOG_RECORD_HEADER_SIZE;
  *hasVarFieldP = 0;
  for (const char* f = fmtP; *f; f++) {
    int n = logFieldMaxLen(*f);
    ASSERT_TEXT(n >= 0, "!\"Unrecognized LogRecordFormat\"");
    len += n;
    if (*f == 'v')
      *hasVarFieldP = 1;
  }
  return len;
}

Errno LogConfig::registerLogRecordFormat(LogRecordType index, const char* fmtP,
                                         LogRecoverFn recoverFn, int flags)
{
  ASSERT(index >= 1 && index <= MAX_LOG_RECORD_TYPE);
  classMutex.acquire();
  LogTypeDesc& d = typeDesc[index];
  ASSERT(typeDesc[index].fmtP == NULL || strcmp(typeDesc[index].fmtP, fmtP) == 0);
  ASSERT((flags & ~(LRF_RES_REQUIRED | LRF_NON_BLOCKING | LRF_COMPOUND)) == 0);
  ASSERT((flags & LRF_RES_REQUIRED) || !(flags & LRF_COMPOUND));
  ASSERT(!(flags & LRF_RES_REQUIRED) || !(flags & LRF_NON_BLOCKING));
  Errno rc = E_OK;
  if (d.fmtP == nullptr) {
    int hasVar;
    int maxLen = calcMaxLen(fmtP, &hasVar);
    char* copy = strdup(fmtP);
    if (copy == nullptr) {
      rc = E_NOMEM;
    } else {
      d = LogTypeDesc{copy, recoverFn, (flags & LRF_RES_REQUIRED) != 0, maxLen, hasVar,
                      (flags & LRF_NON_BLOCKING) != 0, (flags & LRF_COMPOUND) != 0};
    }
  }
  classMutex.release();
  return rc;
}

const char* LogConfig::specifiedFormat(LogRecordType type)
{
  ASSERT(type >= 0 && type <= MAX_LOG_RECORD_TYPE);
  return typeFormats[type].fmtP;
}

int LogConfig::specifiedFlags(LogRecordType type)
{
  ASSERT(type >= 0 && type <= MAX_LOG_RECORD_TYPE);
  return typeFormats[type].flags;
}
