// Interim output to the command program.  The call-back connection's
// protocol comes with the command service; until then the message text is
// written to the connection as it stands, and the texts of internal error
// codes are not printed.
#include "cfgmgr/CmdOutput.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "classes/basic/MsgCatalog.h"

static int vsendText(int socket, const char* format, va_list ap)
{
  if (socket < 0)
    return -1;
  char text[1024];
  int len = std::vsnprintf(text, sizeof text, format, ap);
  if (len < 0)
    return -1;
  if (len >= static_cast<int>(sizeof text))
    len = sizeof text - 1;
  return write(socket, text, len) == len ? len : -1;
}

static int sendText(int socket, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vsendText(socket, format, ap);
  va_end(ap);
  return rc;
}

// Catalogue message number of set (or, with set -1, the text as it stands).
static int vsendMessage(int socket, int set, int number, const char* format, va_list ap)
{
  return vsendText(socket, set < 0 ? format : CatGets(set, number, format), ap);
}

int cprintf(int socket, int set, int number, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vsendMessage(socket, set, number, format, ap);
  va_end(ap);
  return rc;
}

// Standard output and standard error are told apart by the call-back
// protocol, which comes with the command service.
int eprintf(int socket, int set, int number, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vsendMessage(socket, set, number, format, ap);
  va_end(ap);
  return rc;
}

// Error 15 takes the disk name; error 17 the keyword and then the valid
// choices, ending with a null pointer.
void printCLEM(int fd, CmdLineErrMsg n, ...)
{
  va_list ap;
  va_start(ap, n);
  const char* word = va_arg(ap, const char*);
  if (n == CLEM_DISK_INCORRECT) {
    sendText(fd, CatGets(1, 23, "Disk '%s' is incorrect.\n"), word);
  } else if (n == CLEM_KEYWORD_INCORRECT) {
    sendText(fd, "Keyword '%s' is incorrect.  Valid values are ", word);
    const char* sep = "";
    for (const char* c = va_arg(ap, const char*); c != nullptr; c = va_arg(ap, const char*)) {
      sendText(fd, "%s%s", sep, c);
      sep = ", ";
    }
    sendText(fd, ".\n");
  }
  va_end(ap);
}

void printErrnoMsg(int stream, Errno err, StripeGroup* sg)
{
}
