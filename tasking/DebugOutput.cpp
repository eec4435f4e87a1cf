// dprintf and its relatives.  Per-thread state needs no lock.
#include "tasking/DebugOutput.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "classes/basic/CmdOutputSink.h"

DebugOutputState& threadDebugOutput()
{
  static thread_local DebugOutputState state;
  return state;
}

FILE* setDumpStream(FILE* stream)
{
  DebugOutputState& st = threadDebugOutput();
  FILE* old = st.dumpStream;
  st.dumpStream = stream;
  return old;
}

// The destination is chosen in this order: the dump stream, whatever the socket; a direct send,
// when the given socket is not the top channel's; else the top channel's buffer. With none of them
// the result is -1.
int vdcprintf(int socket, const char* format, va_list args)
{
  DebugOutputState& st = threadDebugOutput();
  if (st.dumpStream != nullptr)
    return std::vfprintf(st.dumpStream, format, args);
  DprintfChannel* ch = st.channelTop;
  if (ch == nullptr && socket < 0) {
    errno = ENOENT;
    return -1;
  }
  char text[DPRINTF_LINE_MAX];
  std::vsnprintf(text, sizeof text, format, args);
  // Measured after the cut, since vsnprintf's own result would count the lost bytes too: 3000
  // characters give 2047 here.
  int len = (int)std::strlen(text);
  if (socket >= 0 && (ch == nullptr || ch->socket != socket)) {
    sinkCprintf(socket, -1, -1, "%s", text);
    return len;
  }
  // ch is not null here: without a channel one of the branches above has returned. At pos 3900,
  // 100 more bytes would make 4000, so the 3900 go out first.
  if (ch->pos + len >= DPRINTF_FLUSH_AT)
    dprintfFlush();
  // A channel without a socket cannot be flushed; rather than run past the
  // buffer, its unsendable text is dropped.
  if (ch->pos + len >= DPRINTF_BUF_SIZE)
    ch->pos = 0;
  // The terminating null is copied but not counted in pos: the next text overwrites it, and a
  // flush can send buf as one string.
  std::memcpy(ch->buf + ch->pos, text, len + 1);
  ch->pos += len;
  return len;
}

int dprintf(const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vdcprintf(-1, format, ap);
  va_end(ap);
  return rc;
}

int dcprintf(int socket, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vdcprintf(socket, format, ap);
  va_end(ap);
  return rc;
}

DprintfChannel* dprintfInit(int socket)
{
  auto* ch = static_cast<DprintfChannel*>(std::malloc(sizeof(DprintfChannel)));
  if (ch == nullptr)
    return nullptr;
  DebugOutputState& st = threadDebugOutput();
  ch->socket = socket;
  ch->pos = 0;
  ch->buf[0] = '\0';
  ch->below = st.channelTop;
  st.channelTop = ch;
  return ch;
}

void dprintfTerm()
{
  DebugOutputState& st = threadDebugOutput();
  DprintfChannel* ch = st.channelTop;
  if (ch == nullptr)
    return;
  // The flush must precede the pop, because dprintfFlush works on whichever channel is on top.
  dcflush(ch->socket);
  st.channelTop = ch->below;
  std::free(ch);
}

void dprintfFlush()
{
  DebugOutputState& st = threadDebugOutput();
  DprintfChannel* ch = st.channelTop;
  if (st.dumpStream != nullptr || ch == nullptr || ch->socket < 0)
    return;
  if (ch->pos > 0)
    sinkCprintf(ch->socket, -1, -1, "%s", ch->buf);
  ch->pos = 0;
  ch->buf[0] = '\0';
}

void dcflush(int socket)
{
  DprintfChannel* ch = threadDebugOutput().channelTop;
  if (ch == nullptr || ch->socket == socket)
    dprintfFlush();
}
