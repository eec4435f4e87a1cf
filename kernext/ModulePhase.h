// The module's phase entry (zelt_ops slot 0): phase 1 starts the module's
// parts in a fixed order, phase 2 stops what was started in reverse; and the
// table of named module variables that makes a crash dump readable.
#pragma once

#include "classes/basic/Errno.h"

#include <cstdint>

struct SymbolTableEntry {
  char name[12];       // bounded copy: a 12-character name has no NUL
  uint64_t address;
};
constexpr int SYMBOL_TABLE_MAX = 200;
struct SymbolTable {
  SymbolTableEntry entries[SYMBOL_TABLE_MAX];
  uint32_t count;
};
extern SymbolTable Symbol_table;
void addSymbol(const char* name, const void* address);

// 0 nothing started, 1 mapping table cleared, 2 base parts, 3 everything.
extern int karvInitState;

Errno karv(int cmd);

// Steps of phase 1 that can fail, for tests: the next start of the given
// service step (1 NFS watcher, 2 VFS registration, 3 mmap support) fails
// with the code.
void karvFailServiceStep(int step, Errno code);

// The daemon's disk I/O path (DiskIO.cpp): its lock and its symbols.
void DiskSched_initModule();
void DiskSched_termModule();
