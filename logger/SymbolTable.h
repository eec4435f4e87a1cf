// The traceback's symbol table and readable address ranges.  Symbols come
// from `nm --demangle` of the program file and of the shared libraries it
// maps; the readable ranges from the process's mappings, so that a frame
// walk never reads an address that would fault.  Built once, never freed;
// several threads may fail at once, so tracebacks take the table's lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct Symbol {
  uintptr_t address;
  const char* name;
  Symbol* next;   // the next record of the same hash bucket
};

constexpr size_t STRING_AREA_SIZE = 0x400000;
constexpr size_t MAX_SYMBOLS = 0x20000;
constexpr unsigned SYMBOL_BUCKETS = 4093;
constexpr const char* NM_PATH = "/usr/bin/nm";

unsigned SymbolHash(const char* name);

// Allocates the table, adds "NULL" at 0 and the program's own symbols.
void InitSym();
bool symbolTableReady();
// Adds the symbols of an object file: each value plus offset, those at or
// beyond end skipped (end 0: none skipped).
void ReadMap(const char* path, uintptr_t offset, uintptr_t end);
// Rebuilds the readable ranges; reads the shared libraries' symbols once.
void ReadProcMap();
void AddSymbol(uintptr_t address, const char* name);
void AddUniqueSymbol(uintptr_t address, const char* name);
Symbol* LookupSymbolByName(const char* name);
Symbol* LookupSymbolByAddr(uintptr_t address);

// The table's lock, recursive so that a fault inside a traceback can still
// print its own; SymbolTableHold loads the table (InitSym, ReadProcMap) and
// holds the lock for the life of the traceback that uses it.
class SymbolTableHold {
 public:
  SymbolTableHold();
  ~SymbolTableHold();
  SymbolTableHold(const SymbolTableHold&) = delete;
  SymbolTableHold& operator=(const SymbolTableHold&) = delete;
};

void addAddr(uintptr_t start, uintptr_t end);
void freeAddr();
bool validAddr(uintptr_t a);
// a is readable and within one thread stack (256 KB) above the stack pointer.
bool validStackAddr(uintptr_t stackPointer, uintptr_t a);
