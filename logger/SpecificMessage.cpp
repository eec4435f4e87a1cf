// Specific error-log messages: the error-id table and the directive
// formatter.  A directive is "%", an optional width (rounded up to a
// multiple of 4) and a letter: d a number, s a text, h bytes in hex.
// Every message is built in the caller's buffer.
#include <cstdio>
#include <cstring>

#include "logger/ErrorLog.h"

namespace {

struct ErrorIdInfo {
  uint32_t id;
  const char* label;
  int msgClass;
  const char* text;
};

const ErrorIdInfo ErrorIds[] = {
  {KARV_LONGDISKIO, "KARV_LONGDISKIO", 3,
   "Unusually long disk I/O warning. command %8s. time %24s. device %64s."},
  {KARV_SYSTEM_WARNING, "KARV_SYSTEM_WARNING", 9, "File system warning. Volume %s. Reason: %s"},
  // No daemon path logs this id; its class and text are ours.
  {KARV_RECOVERY, "KARV_RECOVERY", 10, "Recovery failed.  Error code %d.  Volume %s"},
  {KARV_FSSTRUCT, "KARV_FSSTRUCT", 2,
   "Invalid disk data structure.  Error code %d.   Volume %64s. Sense Data %156h"},
  {KARV_DISKFAIL, "KARV_DISKFAIL", 5, "Disk failure.  Volume %s. rc = %d. Physical volume %s"},
  {KARV_QUINTAL, "KARV_QUINTAL", 6, "Reason code %d Failure Reason %s"},
  {KARV_QUOTA, "KARV_QUOTA", 7,
   "Quota server initialization failed.  Error code %d.  Volume %64s.  Sense Data %s"},
  {KARV_SYSTEM_UNMOUNT, "KARV_SYSTEM_UNMOUNT", 4,
   "Unrecoverable file system operation error.  Status code %d.   Volume %64s"},
  {KARV_ENVIRON, "KARV_ENVIRON", 8, "Reason Code %d,  %s"},
};

constexpr int KINDLESS_DEFAULT_S_WIDTH = 64;   // kernel "s" without width

// The message under construction: never past ELOG_MSG_MAX - 1 characters.
struct Msg {
  char* buf;
  size_t len = 0;
  bool ended = false;
  static constexpr size_t CAP = ELOG_MSG_MAX - 1;

  size_t room() const { return CAP - len; }
  void put(const char* s, size_t n)
  {
    if (n > room())
      n = room();
    std::memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
  void putc(char c) { put(&c, 1); }
  // A number goes in whole or ends the message.
  void number(int v)
  {
    char t[16];
    int n = std::snprintf(t, sizeof t, "%d", v);
    if ((size_t)n > room())
      ended = true;
    else
      put(t, n);
  }
  // Without a width the whole text as room allows; with one exactly that
  // many characters, cut or padded with blanks.
  void text(const char* s, size_t n, int width)
  {
    if (width == 0) {
      put(s, n);
      return;
    }
    size_t w = (size_t)width;
    put(s, n < w ? n : w);
    for (size_t i = n; i < w && room() > 0; i++)
      putc(' ');
  }
  // Each group of 8 bytes starts a line with "\n "; each byte is two
  // upper-case hex digits and a blank; a newline follows the last byte.
  void hex(const unsigned char* p, int count)
  {
    for (int i = 0; i < count; i++) {
      size_t need = 3 + (i % 8 == 0 ? 2 : 0) + 1;   // the final newline too
      if (need > room())
        break;
      if (i % 8 == 0)
        put("\n ", 2);
      char t[4];
      std::snprintf(t, sizeof t, "%02X ", p[i]);
      put(t, 3);
    }
    if (count > 0)
      putc('\n');
  }
};

// The arguments of a directive: from the caller's list or the kernel's block.
struct ArgSource {
  const cxiErrorLogEntry_t* e;
  int off = 0;

  bool fromBlock() const { return e->kind == ELOG_KERNEL_SPECIFIC; }
  int left() const { return e->argBlockLen - off; }
  const unsigned char* take(int n)
  {
    if (n > left())
      return nullptr;
    const unsigned char* p = e->argBlock + off;
    off += n;
    return p;
  }
};

void directive(Msg& m, ArgSource& a, char conv, int width)
{
  switch (conv) {
    case 'd':
      if (a.fromBlock()) {
        const unsigned char* p = a.take(4);
        if (!p) { m.ended = true; return; }
        int v;
        std::memcpy(&v, p, 4);
        m.number(v);
      } else {
        m.number(va_arg(*a.e->args, int));
      }
      return;
    case 's':
      if (a.fromBlock()) {
        int w = width ? width : KINDLESS_DEFAULT_S_WIDTH;
        const unsigned char* p = a.take(w < a.left() ? w : a.left());
        if (!p) { m.ended = true; return; }
        m.put(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), w));
      } else {
        const char* s = va_arg(*a.e->args, const char*);
        if (!s)
          s = "";
        m.text(s, std::strlen(s), width);
      }
      return;
    case 'h':
      if (a.fromBlock()) {
        int n = width < a.left() ? width : a.left();
        m.hex(a.take(n), n);
      } else {
        m.hex(va_arg(*a.e->args, const unsigned char*), width);
      }
      return;
    default:
      return;   // an unknown directive is dropped
  }
}

}  // namespace

int GetDefFormatStr(const char** defaultText, uint32_t id, const char** label)
{
  for (const ErrorIdInfo& i : ErrorIds) {
    if (i.id == id) {
      *defaultText = i.text;
      *label = i.label;
      return i.msgClass;
    }
  }
  *defaultText = "Error: Unknown error ID";
  *label = "KARV_UNKNOWN";
  return 0;
}

void formatSpecificMessage(const cxiErrorLogEntry_t* e, const char* format, char* buf)
{
  Msg m{buf};
  buf[0] = '\0';
  ArgSource a{e};
  const char* f = format;
  while (*f && !m.ended && m.room() > 0) {
    if (*f != '%') {
      m.putc(*f++);
      continue;
    }
    f++;
    int width = loc_atoi(f);
    while (*f >= '0' && *f <= '9')
      f++;
    width = (width + 3) & ~3;
    if (*f == '\0')
      break;
    directive(m, a, *f++, width);
  }
}
