// Error-log entries, assertions and the panic of the kernel module.  The
// module has no log of its own: entries go to the daemon by mailbox and
// wait until they are written.
#include "kernext/KernelErrorLog.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/EioTrace.h"
#include "classes/basic/ErrnoMap.h"
#include "kernext/KTrace.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelState.h"
#include "logger/ELogMailbox.h"
#include "platform/host/Cxi.h"
#include "tasking/Mailbox.h"

#include "kernext/ModulePhase.h"
// Log entries fill a mailbox body, send it to the daemon and return the result word the daemon
// wrote back. A failed assertion runs through several of these steps in a fixed order: console
// line, log entry, request that the daemon die, trace sync, sleep, panic. The conversion of
// internal codes to errnos at the end uses no mailbox and only prints to the console. The message
// buffers and the tag counter are static, so all callers share them.
char PanicMsgBuf[2048];

namespace {

char assertDataBuf[452];
uint32_t tagCounter;

// dst must have room for max + 1 bytes, since the terminator goes to dst[max]. A null src gives an
// empty string, and longer text is cut.
void copyText(char* dst, const char* src, size_t max)
{
  dst[0] = '\0';
  if (src) {
    std::strncpy(dst, src, max);
    dst[max] = '\0';
  }
}

// Takes a class-4 mailbox with waiting, sends it with a reply and gives
// the handler's result word back.
template <class Body, class Fill>
Errno sendLogEntry(MailboxMsgType type, Fill fill)
{
  KernelMailbox* mbP = nullptr;
  Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mbP);
  if (rc)
    return rc;
  mbP->msgType = type;
  Body* b = mbP->parms<Body>();
  // Clearing the whole body first keeps an earlier message's bytes out of the fields that fill
  // leaves alone.
  std::memset(b, 0, sizeof *b);
  fill(b);
  rc = mbP->sendToDaemonWithReply();
  // The result lies inside the mailbox, so it is read before kFree. A failed send returns its own
  // code instead.
  if (rc == E_OK)
    rc = b->result;
  mbP->kFree();
  return rc;
}

}  // namespace

Errno logGenIF(unsigned flags, const char* file, int line, int rc, int reason, const char* data,
               const char* expr, unsigned tag)
{
  if (!file)
    file = "";
  // Keeps the end of a long path, where the file name is: for 40 characters the copy starts at
  // offset 8.
  size_t len = std::strlen(file);
  const char* name = len > 32 ? file + len - 32 : file;
  return sendLogEntry<MBELogGenBody>(MBELogGen, [&](MBELogGenBody* b) {
    b->senderFlags = int32_t(flags);
    copyText(b->file, name, 32);
    b->line = line;
    b->returnCode = rc;
    b->reasonCode = reason;
    b->tag = int32_t(tag);
    copyText(b->extraText, data, 226);
    copyText(b->mainText, expr, 226);
  });
}

// Packs only the argument values into the body; literal text of the format is skipped. It
// understands %d, %s and %h, with an optional decimal width, and stores the number of bytes used
// in argLength.
void FillMailboxLogSpec(MBELogSpecBody* parms, const char* format, va_list args)
{
  int len = 0;
  unsigned char* out = parms->args;
  auto room = [&](int n) { return len + n <= ELOG_KERNEL_ARGS; };
  for (const char* f = format; *f; f++) {
    if (*f != '%')
      continue;
    int width = 0;
    bool hasWidth = false;
    while (f[1] >= '0' && f[1] <= '9') {
      width = width * 10 + (*++f - '0');
      hasWidth = true;
    }
    // Widths are rounded up to a multiple of 4, so %5s takes 8 bytes and %8s also 8.
    width = (width + 3) & ~3;
    char conv = *++f;
    if (!conv)
      break;
    if (conv == 'd') {
      int32_t v = va_arg(args, int32_t);
      // A value that does not fit is left out, but its argument has been consumed, so later
      // conversions still read the right ones.
      if (room(4))
        std::memcpy(out + len, &v, 4), len += 4;
    } else if (conv == 's') {
      const char* s = va_arg(args, const char*);
      int w = hasWidth ? width : 64;
      // Unlike the other conversions, a string that does not fit ends the packing altogether.
      if (!room(w))
        break;
      // The field has fixed size: a shorter string is padded with blanks, a null one is all
      // blanks, and no terminator is stored.
      int n = s ? int(strnlen(s, size_t(w))) : 0;
      std::memcpy(out + len, s, size_t(n));
      std::memset(out + len + n, ' ', size_t(w - n));
      len += w;
    } else if (conv == 'h') {
      // Raw bytes have no length of their own, so without a width nothing is copied.
      const unsigned char* p = va_arg(args, const unsigned char*);
      if (hasWidth && room(width))
        std::memcpy(out + len, p, size_t(width)), len += width;
    }
  }
  parms->argLength = len;
}

Errno LOGSPECIFIC(unsigned flags, unsigned id, unsigned word, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  // The lambda reads ap by reference, which works because sendLogEntry calls it before returning,
  // ahead of va_end.
  Errno rc = sendLogEntry<MBELogSpecBody>(MBELogSpec, [&](MBELogSpecBody* b) {
    b->unused = int32_t(flags);
    b->errorId = id;
    b->tag = int32_t(word);
    FillMailboxLogSpec(b, format, ap);
  });
  va_end(ap);
  return rc;
}

Errno callDaemonToDie(const char* file, unsigned line, int rc, int reason, const char* data,
                      const char* expr)
{
  // Only the first assertion gets through: AssertedTh is set below and not cleared here, so a
  // later caller, or a failure while this request runs, returns 0 at once.
  if (cxiGetPid() == -1 || AssertedTh != 0)
    return 0;
  AssertedTh = cxiGetThreadId();
  SegMapStatus s;
  int w = 0;
  // The daemon's segment stays held from before the mailbox is taken until after it is freed.
  Errno err = HoldDaemonSeg(&s, &w);
  if (err)
    return err;
  KernelMailbox* mbP = nullptr;
  err = KernelMailbox::getFree(nullptr, MBKernelDaemonToDie, 0, &mbP);
  // Tries without waiting first, and waits only if no mailbox was free.
  if (err == E_WOULDBLOCK)
    err = KernelMailbox::getFree(nullptr, MBKernelDaemonToDie, 1, &mbP);
  if (err == E_OK) {
    mbP->msgType = MBDaemonToDie;
    MBDaemonToDieParms* p = mbP->parms<MBDaemonToDieParms>();
    p->threadId = uint32_t(AssertedTh);
    copyText(p->file, file, 511);
    p->line = line;
    p->returnCode = rc;
    p->reasonCode = reason;
    if (data)
      copyText(p->data, data, 511);
    if (expr)
      copyText(p->expr, expr, 511);
    err = mbP->sendToDaemonWithReply();
    if (err == E_OK)
      err = p->result;
  }
  if (mbP)
    mbP->kFree();
  ReleaseDaemonSeg(s, w);
  return err;
}

void DoPanic(const char* expr, const char* file, int line, int rc, int reason, const char* data)
{
  const char* slash = file ? std::strrchr(file, '/') : nullptr;
  const char* name = slash ? slash + 1 : (file ? file : "");
  int n = std::snprintf(PanicMsgBuf, sizeof PanicMsgBuf, "%s:%d:%d:%d:%08lX:", name, line, rc,
                        reason, (unsigned long)(uintptr_t)&Symbol_table);
  // snprintf returns the length the text would have had, so n can pass the buffer's end after a
  // cut. The test then stops further appends before the remaining size could wrap below zero.
  auto append = [&](const char* t) {
    if (t && n < int(sizeof PanicMsgBuf) - 1)
      n += std::snprintf(PanicMsgBuf + n, sizeof PanicMsgBuf - size_t(n), "%s", t);
  };
  append(data);
  append(":");
  append(expr);
  cxiPanic(PanicMsgBuf);
}

void logAssertFailed(unsigned flags, const char* file, int line, int rc, int reason, int tag,
                     const char* data, const char* expr)
{
  // The console line comes first because it needs neither a mailbox nor the daemon. Results of the
  // later steps are ignored, so the panic is reached even if they fail.
  printk("Zelt logAssertFailed: %s file %s line %d\n", expr ? expr : "", file ? file : "", line);
  KTRACE(TRACE_ERRLOG, 0, TRC_ASSERT_EXPR, 1, line);
  // A flags value of 2 skips the log entry but not the panic.
  if (flags != 2)
    logGenIF(flags, file, line, rc, reason, data, expr, unsigned(tag));
  callDaemonToDie(file, unsigned(line), rc, reason, data, expr);
  trc_fsync();
  cxiSleep(10000);
  DoPanic(expr, file, line, rc, reason, data);
}

// The returned text is overwritten by the next call, so it must be used before then.
char* logAssertData(const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  kvsnprintf(assertDataBuf, int(sizeof assertDataBuf), format, ap);
  va_end(ap);
  return assertDataBuf;
}

// The counter starts from the low 24 bits of the time and the top byte is forced to 0xFF: seconds
// of 0x65000010 give 0xFF000011 first, then 0xFF000012.
uint32_t logGetTag()
{
  if (tagCounter == 0) {
    uint32_t sec = 0, ns = 0;
    cxiGetTOD(&sec, &ns);
    tagCounter = sec & 0xFFFFFF;
  }
  return ++tagCounter | 0xFF000000u;
}

Errno kKVLReduceStorageUse()
{
  KernelMailbox* mbP = nullptr;
  Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mbP);
  if (rc)
    return rc;
  mbP->msgType = MBReduceStorageUse;
  int32_t* resultP = mbP->parms<int32_t>();
  *resultP = 0;
  rc = mbP->sendToDaemonWithReply();
  if (rc == E_OK)
    rc = *resultP;
  mbP->kFree();
  return rc;
}

// Compilers call this for a conversion the module must never make.
extern "C" unsigned __uitrunc(double)
{
  DoPanic("Unsigned int from double conversion routine called", __FILE__, __LINE__, 0, 0, nullptr);
}

int tracedErrno(Errno rc, const char* op, const cxiNode_t* node)
{
  // A null node is reported as inode -1.
  long long ino = node != nullptr ? static_cast<const zeltNode_t*>(node)->fileId.inodeNum : -1;
  return tracedErrnoOf(rc, op, ino);
}

// A plain EIO is traced too: the layer that raised it wrote nothing, so
// this line is all that is left of where it came from.
int tracedErrnoOf(Errno rc, const char* op, long long ino)
{
  int e = PelorToOruErrno(rc);
  // The order matters: firstEioOfKind is asked only for results that become EIO, so other errors
  // do not count as a first occurrence.
  if (e != E_IO || !firstEioOfKind(op, rc))
    return e;
  printk("karv: %s of inode %lld failed with internal code %d, answered as EIO"
         " (logged once for each operation and code)\n", op, ino, int(rc));
  return e;
}
