// The NFS open cache: per OS node one cached open for the requests that come
// without an OS open of their own (NFS, data management, by-inode commands),
// taken and released around each request, and the watcher thread that
// closes the ones idle for three seconds, or over the limit of 1000.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/Vinfo.h"

class OpenInstance;

struct NFSData {
  NFSData* next;
  NFSData* prev;
  uint32_t lastUseTime[2];    // seconds, nanoseconds of the last release
  void* osNodeP;
  uint32_t accessFlags;       // bit 0 read, bit 1 write
  int32_t refCount;
  KARVVInfo vinfo;
};

extern NFSData NFSLRUHead;
extern int32_t NumNFSDataObjects;
extern int32_t MaxOpenNFSFiles;
extern cxiKProcData_t NFSKProc;

Errno GetNFS(void* osNodeP, KARVVInfo** vinfoPP, int* accessP);
Errno ReleaseNFS(void* osNodeP);
// Record unlinked and uncounted, NFS lock held (released around the close).
void CloseNFS(NFSData* nfsP);
void kxFindCloseNFS1(OpenInstance* oiP);
Errno NFSWatchKprocInit();
void NFSWatchKprocTerm();
void NFSWatchKprocWait();
int kxGetNFSWatchPid();
int cleanupStaleNFS();
void CloseNFSnow(void* osNodeP);
// One pass of the watcher at the time of day now (seconds, nanoseconds).
void nfsWatchPass(uint32_t nowSec, uint32_t nowNsec);
// The slots 45 and 46 of the operations table.
int zeltGetNFS(void* osNodeP, KARVVInfo** vinfoPP, int* accessP);
int zeltReleaseNFS(void* osNodeP);
