// Hexadecimal memory dump.  Runs of lines equal to the line before them
// print as one " ..." line.  Display addresses are printed at least 8
// digits wide (they are 64-bit here).
#include "tasking/DumpMemory.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Rounds the requested length up to whole 16-byte lines and walks them in order, handing each
// finished line to the print function. An unfolded line shows its bytes in memory order, then the
// value lines that the flags select, indented by the width of the address prefix. Nothing is kept
// between calls.
constexpr size_t LINE_BYTES = 16;

// A percent sign takes two places, so sixteen of them plus the zero fill all 33 bytes of the
// caller's array.
void charColumn(const uint8_t* p, char* out)
{
  for (size_t i = 0; i < LINE_BYTES; i++) {
    uint8_t c = p[i];
    if (c == '%') {
      *out++ = '%';
      *out++ = '%';
    } else {
      *out++ = (c > 0x20 && c < 0x7F) ? (char)c : '.';   // letters, digits, punctuation
    }
  }
  *out = '\0';
}

// Copies through memcpy because p may be unaligned. Values appear in host byte order: bytes 00 01
// 02 03 give the word 03020100 on a little-endian machine.
void valueLines(DumpPrintFunction fn, void* arg, const uint8_t* p, int indent, unsigned flags)
{
  char b[128];
  if (flags & DUMP_HALFWORDS) {
    uint16_t h[8];
    std::memcpy(h, p, sizeof h);
    std::snprintf(b, sizeof b, "%*s%04x %04x %04x %04x %04x %04x %04x %04x\n", indent, "", h[0],
                  h[1], h[2], h[3], h[4], h[5], h[6], h[7]);
    fn(arg, b);
  }
  if (flags & DUMP_WORDS) {
    uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    std::snprintf(b, sizeof b, "%*s%08x %08x %08x %08x\n", indent, "", w[0], w[1], w[2], w[3]);
    fn(arg, b);
  }
  if (flags & DUMP_DOUBLEWORDS) {
    unsigned long long d[2];
    std::memcpy(d, p, sizeof d);
    std::snprintf(b, sizeof b, "%*s%016llx  %016llx\n", indent, "", d[0], d[1]);
    fn(arg, b);
  }
}

}  // namespace

int dumpPrintf(void*, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = std::vprintf(format, ap);
  va_end(ap);
  return rc;
}

void DumpMemory(DumpPrintFunction fn, void* arg, const void* address, size_t length,
                uintptr_t displayAddress, unsigned flags)
{
  if (fn == nullptr)
    fn = dumpPrintf;
  const uint8_t* p = static_cast<const uint8_t*>(address);
  if (flags & DUMP_ALIGN16) {
    // The display address, not the pointer, sets the shift: 0x104 with length 20 becomes 0x100
    // with length 24, printed as 32 bytes. The bytes stepped back over must be readable.
    size_t off = displayAddress % LINE_BYTES;
    displayAddress -= off;
    p -= off;
    length += off;
  }
  length = (length + LINE_BYTES - 1) / LINE_BYTES * LINE_BYTES;
  bool inRun = false;
  for (size_t i = 0; i < length; i += LINE_BYTES) {
    const uint8_t* l = p + i;
    // A run that reaches the end closes with the " ..." line, without a final address.
    if (i > 0 && std::memcmp(l, l - LINE_BYTES, LINE_BYTES) == 0) {
      if (!inRun)
        fn(arg, " ...\n");
      inRun = true;
      continue;
    }
    inRun = false;
    char chars[2 * LINE_BYTES + 1];
    charColumn(l, chars);
    char b[160];
    int indent = std::snprintf(b, sizeof b, "%08lx: ", (unsigned long)(displayAddress + i));
    std::snprintf(b + indent, sizeof b - indent,
                  "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x  *%s*\n",
                  l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8], l[9], l[10], l[11], l[12],
                  l[13], l[14], l[15], chars);
    fn(arg, b);
    valueLines(fn, arg, l, indent, flags);
  }
}
