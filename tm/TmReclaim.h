// Token storage reclaim and client cache shares: the check of token
// storage against its share of the pools, the scheduling of a reclaim and
// the "TM monitor storage level" thread that runs it (reclaiming byte
// ranges on the server and on the clients), the file-cache shares that a
// token server hands its clients, and the token manager's figures for the
// placement of file-system managers.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"
#include "tm/TmServices.h"

class TokenClass;
class Token;
struct SgNewHomeStats;
struct newHomeStats;

// ---- Storage figures ---------------------------------------------------------

struct TmPoolFigures {
  int64_t maxBytes;    // the absolute maximum, M
  int64_t inUse;
  int64_t limit;       // the limit on storage usage
  int64_t hardLimit;
  int64_t tokensBytes;   // in use by muTmTokens
  int64_t bitmapBytes;   // in use by muTmBitmap
};
struct TmSubpoolFigures {
  int64_t inUse, total, objSize;
};
struct TmStorageFigures {
  TmPoolFigures tokenPool, unpinnedPool;
  TmSubpoolFigures sub[nTmSubpools];
};
// The figures as the pools keep them now, or those that a test set.
void tmReadStorageFigures(TmStorageFigures* fP);
void tmSetStorageFigures(const TmStorageFigures* fP);   // none: the pools' own
// The absolute maximum of the token-manager pool and the unpinned pool.
void tmSetPoolMaxBytes(int64_t tokenPool, int64_t unpinnedPool);

// ---- The check -----------------------------------------------------------------

// Input flags of CheckThresholds.
enum : int {
  CT_PICK = 0x1, CT_PICK_GROW = 0x2, CT_PICK_HIGH = 0x4, CT_PICK_VERY_HIGH = 0x8,
  CT_WATERMARK = 0x10, CT_CLIENT = 0x20, CT_NONE = 0x40
};
// Result bits.
enum : int {
  CT_RECLAIM_RANGES = 0x02, CT_RANGES_VERY_HIGH = 0x04, CT_RANGES_UNCHANGED = 0x08,
  CT_CACHE_MORE = 0x10, CT_CACHE_FEWER = 0x20, CT_TOKENS_VERY_HIGH = 0x40, CT_TOKENS_UNCHANGED = 0x80
};

// The watermarks of the last check in watermark mode.
struct TmWatermarks {
  int lastCheckThreshold, pctStorageUseWM, pctTokensWM, pctRangeTokensWM, pctClientRangeWM;
};
extern TmWatermarks tmWatermarks;

// Steps 2 to 5 of the check on measured percentages: U of the pool in use
// beyond the subpools' reserve, R range storage, T token storage, L the
// share that token storage may use; W the watermarks (watermark mode only).
int tmThresholdBits(int U, int R, int T, int L, int flags, const TmWatermarks* wP);
int CheckThresholds(TokenClass** rangeTcPP, TokenClass** cacheTcPP, int flags);

// ---- Scheduling and the monitor thread ---------------------------------------------

struct TmReclaimParams {
  TokenClass* rangeTcP;
  TokenClass* cacheTcP;
  int level;
  bool client;
  int result;
};
extern TmReclaimParams ReclaimParams;
extern int ReclaimInProgress;
extern int statAgrLevel;
// Broadcast when a reclaim is scheduled; bound to GlobalClassTableMutex.
extern ThCond GlobalClassTableCond;

void ReclaimIfNeeded(int level, unsigned int client);
void ScheduleTheReclaim(TokenClass* rangeTcP, TokenClass* cacheTcP, int result, int level, bool client);
void DriveReclaimStorage(const TmReclaimParams& p);
// The monitor thread's body, and its start by TMInit (12 when it cannot start).
void monitorStorageLevel();
Errno tmStartMonitorThread();

// ---- Client range reclaim -------------------------------------------------------

class CacheObj;
class ClientRangeToken;
// The open files of a file system, each with its byte-range and fcntl-range
// tokens (none when it has no such token): the file layer's walk over its
// open files plugs in here.  NEXT returns 0 with the next file held, or 2
// at the end; RELEASE drops the hold.  With no walk installed there are no
// open files to give ranges back from.
struct TmOpenFileWalk {
  void* (*begin)(TokenClass* tcP);
  int (*next)(void* walkP, CacheObj** filePP, ClientRangeToken** brPP, ClientRangeToken** fcntlPP);
  void (*release)(void* walkP, CacheObj* fileP);
  void (*end)(void* walkP);
};
void tmSetOpenFileWalk(const TmOpenFileWalk* walkP);

// ---- Cache shares and placement figures -----------------------------------------------

// The new shares of N mounting nodes for a change by D percent; the
// domain's own share when it hits a limit (-1 returned: nothing to send).
struct TmShareNode {
  int32_t node;
  uint32_t cliMaxFilesToCache, StealCount;
  int newShare;
};
int tmComputeCacheShares(TmShareNode* nodesP, int n, int d, int* domainShareP);
Errno sendChangeCacheSize(TokenClass* tcP, int d, int flags);
int percentFreeSpace();
Errno setSGStats(SgNewHomeStats* statsP, const uint8_t fsId[8]);
void handleNewHomeSpace();
void handleNewHomeQuery(newHomeStats* statsP);
