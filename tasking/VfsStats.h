// The kernel module's VFS statistics as the console and the dump command
// show them: the 668-byte record that kxVFSStatCtl fills, and its printing.
#pragma once

#include <cstdint>

constexpr int VfsStatOps = 54;
constexpr unsigned VfsStatShow = 8;   // kxVFSStatCtl's "show" bit

struct VfsStatRecord {
  struct {
    uint32_t calls, sec, nsec;
  } e[VfsStatOps];
  int32_t enabled;
  int32_t startSec, startNsec, endSec, endNsec;
};
static_assert(sizeof(VfsStatRecord) == 668);

extern const char* const VFSStatItemNamesPP[VfsStatOps];

// Prints the status, the start and end lines and, once an end is known (now
// while enabled), the table of the operations with calls (every operation
// when all) through out (printf or dprintf).
void printVfsStats(VfsStatRecord& r, bool all, int (*out)(const char*, ...));
