// The module's own locks (blocking mutexes of the portability layer, never
// shared with the daemon) and the swap-out thread that prunes cached OS nodes
// when the layer asks.
#pragma once

#include "kernext/SegmentHold.h"
#include "platform/host/Cxi.h"

extern cxiBlockingMutex_t pelor_nfs_lock;      // 7 "NFS"
extern cxiBlockingMutex_t pelor_mounts_lock;   // 8 "Mount list"
inline cxiBlockingMutex_t& SegmentLock = segmentHold.lock;   // 9 "Shared segment"
extern cxiBlockingMutex_t SharedMemoryLock;    // 12 "Shared Memory Alloc/Delete"
extern cxiBlockingMutex_t MmapLockWord;        // 14 "MMAP"
extern cxiBlockingMutex_t VinfoListLock;       // 20 "Vinfo list"
extern cxiKProcData_t SwapdKProc;
extern cxiBlockingMutex_t MountLinksLock;      // 8 "Mount list" (MountRecord.h)

enum BlockingMutexName {
  BMN_VINFO = 4,
  BMN_NFS = 7,
  BMN_MOUNTS = 8,
  BMN_SEGMENT = 9,
  BMN_SYNCH_STATE = 10,
  BMN_SHARED_MEMORY = 12,
  BMN_MMAP = 14,
  BMN_POOL = 18,
  BMN_VINFO_LIST = 20,
  BMN_SWAPD = 23,
  BMN_REC_LOCK = 1,
  BMN_REC_LOCK_SLEEPER = 2,
  BMN_IO = 16,
  BMN_REC_LOCK_SLEEP = 19,
};

void karv_lock_init();
void karv_lock_term();
void karv_nfs_lock();
void karv_nfs_unlock();
void karv_mounts_lock();
void karv_mounts_unlock();

int zeltSwapdInit();                 // 0 started, -1 not
void zeltSwapdSignal(unsigned stop); // zelt_ops slot 58: 0 wakes, else stops
void Swapd(void* descriptor);
// Pruning passes the swap-out thread has made since load.
extern int swapdPrunePasses;
