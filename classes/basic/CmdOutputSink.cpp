// The sink for the lower layers' messages to a command program; see
// CmdOutputSink.h.
#include "classes/basic/CmdOutputSink.h"

namespace {

// Null until setCmdOutputSink stores a function; with null a message is dropped and its print
// returns 0.
CmdOutputSink currentSink = nullptr;

int sinkPrint(CmdSinkStream stream, int sock, int set, int num, const char* format,
              va_list args)
{
  // One read into a local, so that the null test and the call use the same pointer even if
  // setCmdOutputSink runs between them.
  CmdOutputSink sink = currentSink;
  return sink != nullptr ? sink(stream, sock, set, num, format, args) : 0;
}

}  // namespace

void setCmdOutputSink(CmdOutputSink sink)
{
  currentSink = sink;
}

int sinkCprintf(int sock, int set, int num, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = sinkPrint(cmdSinkStdout, sock, set, num, format, ap);
  va_end(ap);
  return rc;
}

int sinkEprintf(int sock, int set, int num, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = sinkPrint(cmdSinkStderr, sock, set, num, format, ap);
  va_end(ap);
  return rc;
}
