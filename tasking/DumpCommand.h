// The dump command: the daemon's internal state, section by section, on the
// calling thread's debug output, for the console's "dump" and "saferdump"
// and for the internal dump file.
#pragma once

#include "classes/basic/HiResTime.h"

// Runs the sections that `what` selects (null, empty or "all": every
// section, framed by headers and ending with the "complete" header).
// Returns non-zero when a section ran.
int DoDumpCommand(const char* what, const void* context, int safe, int dmFlag);

// Whether a section answers to the word (none runs).
bool DumpSectionExists(const char* what);

// Time of the last statistics reset (zero until the first).
extern HiResTime statsResetTime;
// The counter tables' display, installed when their first table is built
// (the tables live above tasking).
extern void (*perfMonDisplayRoutine)();
// The "config" section, installed by the daemon's configuration dump.
extern void (*configDumpRoutine)();
// The "cfgmgr" section, installed by the cluster configuration.
extern void (*cfgmgrDumpRoutine)();
// The page pool's section, installed when the pool is created.
extern void (*pageAllocDumpRoutine)(unsigned int takeLock);

// The sections of the layers above tasking, installed by the daemon at its
// start (`InstallDumpSections`); a section without its routine prints only
// what the dump command itself prints for it.
struct DumpSectionRoutines {
  void (*mailboxes)() = nullptr;       // programs without mailboxes lack them
  void (*quorumState)() = nullptr;
  void (*vrcomm)() = nullptr;
  // The cached objects' tables: a class name or null (all), the safe flag
  // and the detail level.
  void (*lock)(const char* className, int safe, int detail) = nullptr;
  void (*brt)() = nullptr;
  void (*lockObjStat)() = nullptr;     // the lock objects' part of "lstat"
  void (*tmStats)(bool detail) = nullptr;
  void (*tmDump)(bool withLocks, const char* word) = nullptr;
  void (*tmDomains)() = nullptr;
  void (*malloc)() = nullptr;          // the heap and the storage pools
  void (*mevrola)() = nullptr;
  void (*nsd)() = nullptr;
  // Every disk of every file system after the stamp, or for "diskIO" one
  // I/O line per file system; and the disk scheduler's I/O count detail.
  void (*disks)(const char* word, const char* stamp) = nullptr;
  void (*ioCountDetail)() = nullptr;
  void (*instances)() = nullptr;       // the file layer's open instances
  void (*eventsExporter)() = nullptr;  // the events exporter and the watchdog
  // The file layer's other verbs: "fs", "file"/"files", "buffer", "alloc",
  // "ialloc", "allocmgr", "llfile", "mmap", "sizes" and "vcm".
  void (*fsDump)() = nullptr;
  void (*files)(unsigned verbose, int inode) = nullptr;
  void (*buffers)() = nullptr;
  void (*alloc)(int all) = nullptr;
  void (*ialloc)(int all) = nullptr;
  void (*allocMgr)() = nullptr;
  void (*llFiles)() = nullptr;
  void (*mmap)() = nullptr;
  void (*sizes)() = nullptr;
  void (*vcm)(int) = nullptr;
  void (*dmapi)() = nullptr;           // data management: sessions, event boxes
  void (*fsck)() = nullptr;            // every file system's running check
};
extern DumpSectionRoutines dumpSections;
