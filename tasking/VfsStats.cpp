// The VFS statistics' printing, shared by the console and the dump command.
#include "tasking/VfsStats.h"

#include <ctime>

// Turns a statistics record into text through a printf-like function supplied by the caller:
// status, start and end stamps, duration, then a table of operations. The names are matched to the
// record's entries by index alone, so their order must follow that of the counters.
const char* const VFSStatItemNamesPP[VfsStatOps] = {
    "access", "close", "create", "fclear", "fsync", "fsync_range", "ftrunc", "getattr",
    "link", "lockctl", "lookup", "map_lloff", "mkdir", "mknod", "open", "read", "write",
    "mmapRead", "mmapWrite", "readdir", "readlink", "readpage", "remove", "rename", "rmdir",
    "setacl", "setattr", "symlink", "unmap", "writepage", "vrfattr", "vrfsattr", "mount",
    "statfs", "sync", "vget", "startIO", "fastOpen", "fastClose", "fastLookup", "fastRead",
    "fastWrite", "revalidate", "nSyncWrites", "nAvoidedFsyncs", "nYieldSyncWriters",
    "coalesce fsync 1", "coalesce fsync 2", "coalesce fsync 3", "coalesce fsync 4",
    "coalesce fsync 5", "coalesce fsync 6", "coalesce fsync 7", "coalesce fsync >= 8"};

namespace {

void printStamp(int (*out)(const char*, ...), const char* label, int32_t sec, int32_t nsec)
{
  time_t t = sec;
  char text[64];
  ctime_r(&t, text);
  // ctime_r gives "Fri Jan  2 00:00:00 1970" and a newline; cutting at the blank in position 19
  // lets the milliseconds go before the year, whose newline ends the line.
  text[19] = '\0';
  out("%s: %s.%03d %s", label, text, (nsec + 500000) / 1000000, text + 20);
}

}  // namespace

void printVfsStats(VfsStatRecord& r, bool all, int (*out)(const char*, ...))
{
  out("vfs statistics currently %s\n", r.enabled ? "enabled" : "disabled");
  if (r.startSec != 0)
    printStamp(out, "started at", r.startSec, r.startNsec);
  // The time is stored in the caller's record, so printing the same record again keeps this end.
  if (r.endSec == 0 && r.enabled) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    r.endSec = (int32_t)now.tv_sec;
    r.endNsec = (int32_t)now.tv_nsec;
  }
  if (r.endSec == 0)
    return;
  printStamp(out, "  ended at", r.endSec, r.endNsec);
  // A negative nanosecond difference corrects the whole seconds: 100.9 to 102.1 gives 2 - 0.8 =
  // 1.2.
  out("  duration: %.3f sec\n\n", (r.endSec - r.startSec) + (r.endNsec - r.startNsec) * 1e-9);
  out(" %-20s %8s %14s %14s\n", "name", "calls", "time per call", "total time");
  out(" -------------------- -------- -------------- --------------\n");
  for (int i = 0; i < VfsStatOps; i++) {
    if (r.e[i].calls == 0 && !all)
      continue;
    double total = r.e[i].sec + r.e[i].nsec * 1e-9;
    out(" %-20s %8d %14.6f %14.6f\n", VFSStatItemNamesPP[i], r.e[i].calls,
        r.e[i].calls ? total / r.e[i].calls : 0.0, total);
  }
}
