// Rendering of print records on the program's side (see the header).
#include "cfgmgr/ClientFormat.h"

#include <cstdio>
#include <cstring>

#include "cfgmgr/CmdFormat.h"
#include "classes/basic/MsgCatalog.h"

Errno decodeCmdArgs(const char* format, const unsigned char* bytes, int argBytes,
                    int stringBytes, CmdArgValue* vals, int* n)
{
  *n = 0;
  int total = argBytes + stringBytes;
  int pos = 0, words = 0, strings = 0;
  const char* walk = format;
  for (;;) {
    FmtConversion c = nextConversion(&walk);
    if (c.kind == fmtEnd)
      break;
    if (c.kind == fmtInvalid || *n >= CMD_MAX_ARGS)
      return CMD_E_COMM;
    int w = fmtArgBytes(c.kind);
    words += w;
    if (words > argBytes || pos + w > total)
      return CMD_E_COMM;
    CmdArgValue& v = vals[(*n)++];
    v = CmdArgValue{c.kind, 0, 0.0, nullptr};
    const unsigned char* p = bytes + pos;
    pos += w;
    switch (c.kind) {
      case fmtInt:
      case fmtChar:
        v.i = (int32_t)getBE32(p);
        break;
      case fmtLong:
      case fmtLongLong:
        v.i = (long long)getBE64(p);
        break;
      case fmtDouble: {
        uint64_t bits = getBE64(p);
        std::memcpy(&v.d, &bits, 8);
        break;
      }
      default: {
        int len = (int)getBE32(p);
        // Compared with what is left, so that no length can overflow a sum.
        if (len <= 0 || len > stringBytes - strings || len > total - pos || p[4 + len - 1] != '\0')
          return CMD_E_COMM;
        strings += len;
        v.s = reinterpret_cast<const char*>(p + 4);
        pos += len;
        break;
      }
    }
  }
  return pos == total ? 0 : CMD_E_COMM;
}

// Whether an argument of kind `have` can stand where the text asks `want`.
static bool compatible(FmtArgKind want, FmtArgKind have)
{
  bool wantInt = want == fmtInt || want == fmtLong || want == fmtLongLong || want == fmtChar;
  bool haveInt = have == fmtInt || have == fmtLong || have == fmtLongLong || have == fmtChar;
  return want == have || (wantInt && haveInt);
}

// One conversion of the text, rewritten for the C type we pass: integers
// always as long long, and without asterisks (they take no argument here).
static int formatOne(char* out, int size, FmtConversion c, const CmdArgValue& v)
{
  char spec[64];
  int k = 0;
  for (const char* p = c.start; p < c.end - 1 && k < 56; p++)
    if (*p != '*' && *p != 'l' && *p != 'h' && *p != 'q' && *p != 'L')
      spec[k++] = *p;
  char conv = c.end[-1];
  if (c.kind == fmtInt || c.kind == fmtLong || c.kind == fmtLongLong) {
    spec[k++] = 'l';
    spec[k++] = 'l';
  }
  spec[k++] = conv;
  spec[k] = '\0';
  switch (c.kind) {
    case fmtDouble:
      return std::snprintf(out, (size_t)size, spec, v.d);
    case fmtString:
      return std::snprintf(out, (size_t)size, spec, v.s);
    case fmtChar:
      return std::snprintf(out, (size_t)size, spec, (int)v.i);
    default:
      // A 32-bit value shown unsigned keeps its 32 bits: widened with its
      // sign, 0x9675D69E would print as 0xFFFFFFFF9675D69E.
      if (c.kind == fmtInt && std::strchr("xXuo", conv) != nullptr)
        return std::snprintf(out, (size_t)size, spec, (long long)(uint32_t)v.i);
      return std::snprintf(out, (size_t)size, spec, v.i);
  }
}

bool formatCmdText(char* out, int size, const char* text, const CmdArgValue* vals, int n)
{
  int used = 0, next = 0;
  const char* p = text;
  auto put = [&](const char* from, int len) {
    for (int i = 0; i < len; i++) {
      if (from[i] == '%' && from[i + 1] == '%')
        i++;
      if (used < size - 1)
        out[used++] = from[i];
    }
  };
  for (;;) {
    const char* before = p;
    FmtConversion c = nextConversion(&p);
    put(before, (int)(c.start - before));
    if (c.kind == fmtEnd)
      break;
    if (c.kind == fmtInvalid || next >= n || !compatible(c.kind, vals[next].kind)) {
      out[used] = '\0';
      return false;
    }
    int room = size - used;
    int w = formatOne(out + used, room, c, vals[next++]);
    if (w > 0)
      used += w < room ? w : room - 1;
  }
  out[used] = '\0';
  return next == n;
}

Errno printRecordText(const unsigned char* rec, int length, int* used, char* out, int size)
{
  if (length < CMD_PRINT_HEAD_SIZE)
    return CMD_E_COMM;
  CmdPrintHead h = decodeCmdPrintHead(rec + CMD_HEADER_SIZE);
  if (h.formatLength <= 0 || h.argBytes < 0 || h.stringBytes < 0 ||
      (long)CMD_PRINT_HEAD_SIZE + h.formatLength + h.argBytes + h.stringBytes > length)
    return CMD_E_COMM;
  const char* format = reinterpret_cast<const char*>(rec + CMD_PRINT_HEAD_SIZE);
  if (format[h.formatLength - 1] != '\0')
    return CMD_E_COMM;
  CmdArgValue vals[CMD_MAX_ARGS];
  int n = 0;
  Errno rc = decodeCmdArgs(format, rec + CMD_PRINT_HEAD_SIZE + h.formatLength, h.argBytes,
                           h.stringBytes, vals, &n);
  if (rc != 0)
    return rc;
  *used = CMD_PRINT_HEAD_SIZE + h.formatLength + h.argBytes + h.stringBytes;
  const char* text = h.set == 0 && h.number == 0 ? format : CatGets(h.set, h.number, format);
  // A catalogue text whose conversions differ from the daemon's is not
  // trusted with the arguments: the daemon's own format is used.
  if (!formatCmdText(out, size, text, vals, n))
    formatCmdText(out, size, format, vals, n);
  return 0;
}
