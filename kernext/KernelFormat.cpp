// The module's minimal formatter of assertion texts: pad character, width
// (digits or "*"), and the conversions d D u o x X c s; other letters after
// "%" are dropped.
#include "kernext/KernelErrorLog.h"

namespace {

struct Out {
  char* buf;
  int n;
  int len = 0;
  // Characters past n - 1 are dropped, which keeps one byte for the terminator; len counts only
  // what was stored.
  void put(char c)
  {
    if (len < n - 1)
      buf[len++] = c;
  }
};

void printNumber(Out& o, unsigned long v, int base, bool negative, int width, char pad)
{
  static const char digits[] = "0123456789ABCDEF";
  char tmp[16];
  int k = 0;
  // Digits come out lowest first, and the body runs once even for 0, so that prints "0". Eleven
  // digits hold any 32-bit value even in octal: 0xFFFFFFFF is 37777777777.
  do {
    tmp[k++] = digits[v % unsigned(base)];
    v /= unsigned(base);
  } while (v && k < 11);
  int total = k + (negative ? 1 : 0);
  // The sign goes before zeros but after spaces: -5 in width 4 gives "-005" or "  -5".
  if (negative && pad == '0')
    o.put('-');
  for (; total < width; total++)
    o.put(pad);
  if (negative && pad != '0')
    o.put('-');
  while (k)
    o.put(tmp[--k]);
}

}  // namespace

int kvsnprintf(char* buf, int n, const char* format, va_list args)
{
  Out o{buf, n};
  for (const char* f = format; *f; f++) {
    if (*f != '%') {
      o.put(*f);
      continue;
    }
    char pad = ' ';
    if (f[1] == ' ' || f[1] == '0')
      pad = *++f;
    int width = 0;
    if (f[1] == '*') {
      width = va_arg(args, int);
      f++;
    }
    while (f[1] >= '0' && f[1] <= '9')
      width = width * 10 + (*++f - '0');
    char conv = *++f;
    // A format ending inside a conversion stops here, before the loop's f++ would step past the
    // terminator.
    if (!conv)
      break;
    switch (conv) {
      case 'd': case 'D': {
        int v = va_arg(args, int);
        // Widening before negating keeps the lowest int right: -2147483648 yields magnitude
        // 2147483648.
        printNumber(o, v < 0 ? 0ul - (unsigned long)(long)v : (unsigned long)v, 10, v < 0, width, pad);
        break;
      }
      case 'u': printNumber(o, va_arg(args, unsigned), 10, false, width, pad); break;
      case 'o': printNumber(o, va_arg(args, unsigned), 8, false, width, pad); break;
      case 'x': case 'X': printNumber(o, va_arg(args, unsigned), 16, false, width, pad); break;
      case 'c': o.put(char(va_arg(args, int))); break;
      case 's': {
        const char* s = va_arg(args, const char*);
        int max = width ? width + 1 : 1 << 30;
        for (int i = 0; s && s[i] && i < max; i++)
          o.put(s[i]);
        break;
      }
      default: break;
    }
  }
  o.buf[o.len] = '\0';
  // The length returned is that of the text after truncation.
  return o.len;
}
