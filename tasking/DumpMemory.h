// DumpMemory: memory as hexadecimal lines with a character column, through
// a print function that takes each line as a format text (so "%" in the
// character column is doubled).
#pragma once

#include <cstddef>
#include <cstdint>

typedef int (*DumpPrintFunction)(void* argument, const char* format, ...);

// Flags of DumpMemory.
constexpr unsigned DUMP_HALFWORDS = 0x2;    // eight 16-bit values under each line
constexpr unsigned DUMP_WORDS = 0x4;        // four 32-bit values
constexpr unsigned DUMP_DOUBLEWORDS = 0x8;  // two 64-bit values
constexpr unsigned DUMP_ALIGN16 = 0x10;     // lines start at multiples of 16

// Prints on standard output (the print function used without one).
int dumpPrintf(void* argument, const char* format, ...) __attribute__((format(printf, 2, 3)));

void DumpMemory(DumpPrintFunction printFunction, void* argument, const void* address,
                size_t length, uintptr_t displayAddress, unsigned flags);
