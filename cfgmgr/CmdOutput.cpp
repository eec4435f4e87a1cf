// The daemon's side of the call-back connection (see the header).  Each
// command has its own connection, used by one thread one record at a time,
// so nothing here takes a lock.
#include "cfgmgr/CmdOutput.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <langinfo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/FormatWalk.h"
#include "cfgmgr/TcpTable.h"
#include "classes/basic/CmdOutputSink.h"
#include "classes/basic/Console.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ReservedPort.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"

// Carries a command's output, questions and result over the connection the daemon opens back to
// the command program. socketConnect opens it and sends a hello, getParams and getDiskDesc fetch a
// block after checking who answers, and resetConnection sends the result and closes. In between,
// print calls pack a format and its arguments into one record, and question calls send a record
// and then read a fixed-size answer whose type must match. Records follow each other in one byte
// stream without separators, so a partial read or write cannot be repaired and is reported as
// CMD_E_COMM.
bool cmdWriteAll(int fd, const void* buf, int n)
{
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; the SIGPIPE sent otherwise ends the
    // process by default.
    ssize_t k = send(fd, p, (size_t)n, MSG_NOSIGNAL);
    if (k < 0 && errno == ENOTSOCK)   // a pipe stands in for the connection
      k = write(fd, p, (size_t)n);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    // One call may take fewer bytes than asked, so the loop goes on with the rest.
    p += k;
    n -= (int)k;
  }
  return true;
}

// True means that all n bytes arrived; an end of stream part way is a failure. With n at 0 nothing
// is read and the call succeeds, which empty answers rely on.
bool cmdReadAll(int fd, void* buf, int n)
{
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t k = read(fd, p, (size_t)n);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k;
    n -= (int)k;
  }
  return true;
}

static bool sendHeader(int fd, uint8_t type, int32_t value, int32_t second)
{
  unsigned char h[CMD_HEADER_SIZE];
  encodeCmdHeader(CmdHeader{type, value, second}, h);
  return cmdWriteAll(fd, h, sizeof h);
}

// On each failure after the socket exists it is closed here, and *fd stays -1. The caller gets the
// descriptor once the hello with pid has been sent.
Errno socketConnect(sockaddr_in address, int pid, int* fd)
{
  *fd = -1;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return errno;
  // Lingering for zero seconds makes close reset the connection and drop unsent data, instead of
  // leaving the port in TIME_WAIT.
  linger lg{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // The program takes its call-back only from a port that root alone binds.
  int rc = bindReservedPort(s);
  if (rc != 0) {
    close(s);
    return rc;
  }
  do
    rc = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(s);
    return err;
  }
  if (!sendHeader(s, cmdHello, 0, pid)) {
    close(s);
    return CMD_E_COMM;
  }
  *fd = s;
  return 0;
}

// Searches the process's open descriptors for a link to the socket: for inode 4711 it looks for
// "socket:[4711]". A directory that cannot be opened, for example because the process has ended,
// counts as not found.
static bool processHasSocket(int pid, unsigned long inode)
{
  char dir[32], link[64], want[48];
  std::snprintf(dir, sizeof dir, "/proc/%d/fd", pid);
  std::snprintf(want, sizeof want, "socket:[%lu]", inode);
  DIR* d = opendir(dir);
  if (d == nullptr)
    return false;
  bool found = false;
  while (!found) {
    dirent* e = readdir(d);
    if (e == nullptr)
      break;
    char path[300];
    std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    ssize_t n = readlink(path, link, sizeof link - 1);
    // readlink adds no NUL, so one byte of link was kept free for it. Entries that are not links,
    // such as ".", return -1 and are passed over.
    found = n > 0 && (link[n] = '\0', std::strcmp(link, want) == 0);
  }
  closedir(d);
  return found;
}

// Whether the program that answers the call-back is the one that posted
// the request: another process of the node may have bound its port once it
// ended, and would answer for it.  A program on another node is not seen
// from here and is taken as it answers.
bool answeredByPoster(int fd, int pid)
{
  sockaddr_in mine{}, far{};
  socklen_t a = sizeof mine, b = sizeof far;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&far), &b) != 0 || mine.sin_family != AF_INET)
    return false;
  TcpTableEntry entry;
  // far comes first because the entry wanted is the program's end of the connection, whose local
  // address is this end's peer.
  return !findTcpEntry(far, mine, &entry) || processHasSocket(pid, entry.inode);
}

// The exchange behind getParams and getDiskDesc: a request header, the
// 16-byte block head with the pid, then the block.  The announced length is
// bounded, so that a program cannot make the daemon allocate at will.
static Errno fetchBlock(int fd, int pid, uint8_t type, CmdBlockHead* head, char** block)
{
  *block = nullptr;
  if (!sendHeader(fd, type, 0, pid))
    return CMD_E_COMM;
  unsigned char raw[CMD_BLOCK_HEAD_SIZE];
  if (!cmdReadAll(fd, raw, sizeof raw))
    return CMD_E_COMM;
  *head = decodeCmdBlockHead(raw);
  // Checked before the length is used or memory is taken, so an answer from the wrong process gets
  // no further than its head.
  if (head->pid != pid || !answeredByPoster(fd, pid))
    return CMD_E_LOST;
  if (head->length <= 0 || head->length > CMD_MAX_BLOCK)
    return CMD_E_MSGSIZE;
  // The extra byte holds a NUL that head->length does not count, so the block ends as a string
  // whatever the program sent. On success the caller owns the block and frees it.
  char* b = static_cast<char*>(std::malloc((size_t)head->length + 1));
  if (b == nullptr)
    return CMD_E_NOMEM;
  if (!cmdReadAll(fd, b, head->length)) {
    std::free(b);
    return CMD_E_COMM;
  }
  b[head->length] = '\0';
  *block = b;
  return 0;
}

Errno getParams(int fd, int pid, int* argc, char** block, int* length)
{
  *argc = 0;
  *length = 0;
  CmdBlockHead head;
  Errno rc = fetchBlock(fd, pid, cmdSendArgs, &head, block);
  if (rc != 0)
    return rc;
  // The block has already arrived by now, so a bad count must free it and reset the pointer;
  // callers then find null after any failure.
  if (head.count <= 0 || head.count > CMD_MAX_ARGC) {
    std::free(*block);
    *block = nullptr;
    return CMD_E_MSGSIZE;
  }
  *argc = head.count;
  *length = head.length;
  return 0;
}

Errno getDiskDesc(int fd, int pid, char** text)
{
  CmdBlockHead head;
  return fetchBlock(fd, pid, cmdSendDescFile, &head, text);
}

Errno CmdCallback(int fd, int value)
{
  return sendHeader(fd, cmdCallbackValue, value, 0) ? 0 : CMD_E_COMM;
}

// Closes fd whether or not the result could be sent, so the caller must not use it afterwards. The
// result is converted with PelorToOruErrno before it goes out.
Errno resetConnection(int fd, int pid, int type, Errno result)
{
  Errno rc = 0;
  if (sendHeader(fd, (uint8_t)type, PelorToOruErrno(result), pid)) {
    // The program sends nothing and closes; wait for that before closing.
    char drain[16];
    // With the zero linger set in socketConnect, closing at once could reset the connection before
    // the program has read the result.
    while (read(fd, drain, sizeof drain) < 0 && errno == EINTR) {
    }
  } else {
    rc = CMD_E_COMM;
  }
  close(fd);
  return rc;
}

// One encoded argument, appended at *pos of the record; false when it would
// run past the buffer's end.
static bool appendArg(char* buf, int room, int* pos, FmtArgKind kind, va_list* ap,
                      int* stringBytes)
{
  unsigned char tmp[8];
  int n = fmtArgBytes(kind);
  const char* str = nullptr;
  int strLen = 0;
  switch (kind) {
    case fmtInt:
    case fmtChar:
      // A char is promoted to int when passed through variable arguments, so both kinds are read
      // alike.
      putBE32(tmp, (uint32_t)va_arg(*ap, int));
      break;
    case fmtLong:
      // A long is 64 bits here: it travels whole.
      putBE64(tmp, (uint64_t)va_arg(*ap, long));
      break;
    case fmtLongLong:
      putBE64(tmp, (uint64_t)va_arg(*ap, long long));
      break;
    case fmtDouble: {
      double d = va_arg(*ap, double);
      uint64_t bits;
      // Copies the double's bit pattern so that it can be sent as a 64-bit integer; a pointer cast
      // would break the aliasing rules.
      std::memcpy(&bits, &d, 8);
      putBE64(tmp, bits);
      break;
    }
    default:
      str = va_arg(*ap, const char*);
      if (str == nullptr)
        str = "(null)";
      // The length counts the NUL: "ab" is announced as 3 and followed by three bytes.
      strLen = (int)std::strlen(str) + 1;
      putBE32(tmp, (uint32_t)strLen);
      break;
  }
  // Tests the fixed part and the string together before copying either, so a refusal leaves the
  // buffer and both counters as they were.
  if (*pos + n + strLen > room)
    return false;
  std::memcpy(buf + *pos, tmp, (size_t)n);
  *pos += n;
  if (str != nullptr) {
    std::memcpy(buf + *pos, str, (size_t)strLen);
    *pos += strLen;
    *stringBytes += strLen;
  }
  return true;
}

// Lays out the header, the print head, the format with its NUL and then the encoded arguments.
// *length comes in as the buffer's size and goes out as the record's length, and changes only on
// success. For the format "%s" with "ab", formatLength is 3 and stringBytes is 3.
Errno remotePrintFormat(char* buffer, int* length, int type, int maxAnswer, int set, int num,
                        const char* format, va_list args)
{
  int room = *length;
  int formatLength = (int)std::strlen(format) + 1;
  if (CMD_PRINT_HEAD_SIZE + formatLength > room)
    return CMD_E_MSGSIZE;
  auto* p = reinterpret_cast<unsigned char*>(buffer);
  encodeCmdHeader(CmdHeader{(uint8_t)type, 0, 0}, p);
  std::memcpy(buffer + CMD_PRINT_HEAD_SIZE, format, (size_t)formatLength);
  int pos = CMD_PRINT_HEAD_SIZE + formatLength;
  int argBytes = 0, stringBytes = 0;
  va_list ap;
  // Arguments are taken from a copy, so the caller's list is not advanced.
  va_copy(ap, args);
  const char* walk = format;
  Errno rc = 0;
  for (;;) {
    FmtConversion c = nextConversion(&walk);
    if (c.kind == fmtEnd)
      break;
    if (c.kind == fmtInvalid) {
      // Without a known conversion the size of its argument is unknown too, so the walk cannot
      // continue and the record is given up.
      rc = CMD_E_COMM;
      break;
    }
    if (!appendArg(buffer, room, &pos, c.kind, &ap, &stringBytes)) {
      rc = CMD_E_MSGSIZE;
      break;
    }
    argBytes += fmtArgBytes(c.kind);
  }
  va_end(ap);
  if (rc != 0)
    return rc;
  // Filled in last, because the byte counts are known only after the walk; pos started behind the
  // space reserved for it.
  encodeCmdPrintHead(CmdPrintHead{set, num, formatLength, argBytes, stringBytes, maxAnswer},
                     p + CMD_HEADER_SIZE);
  *length = pos;
  return 0;
}

Errno cprintFormat(char* buffer, int* length, int maxAnswer, int set, int num,
                   const char* format, va_list args)
{
  return remotePrintFormat(buffer, length, cmdPrintStdout, maxAnswer, set, num, format, args);
}

Errno eprintFormat(char* buffer, int* length, int maxAnswer, int set, int num,
                   const char* format, va_list args)
{
  return remotePrintFormat(buffer, length, cmdPrintStderr, maxAnswer, set, num, format, args);
}

// Shared by the whole process and read by localPrint. cmdOutputOwnStreams clears it, and nothing
// here sets it again.
static bool localTimeFirst = true;

void cmdOutputOwnStreams() { localTimeFirst = false; }

// Sockets 1 and 2: the daemon's own streams, with the local time first.
static int localPrint(inMsgType type, int sock, int set, int num, const char* format,
                      va_list args)
{
  // Questions expect an answer, which a local stream cannot deliver, so just the two print types
  // are accepted.
  if (type != cmdPrintStdout && type != cmdPrintStderr)
    return CMD_E_INVAL;
  FILE* f = sock == 1 ? stdout : stderr;
  char when[64];
  if (localTimeFirst)
    std::fprintf(f, "%s: ", consoleTime(when));
  // With set and num both negative the format is used as it stands, without a catalogue lookup.
  const char* text = set < 0 && num < 0 ? format : CatGets(set, num, format);
  va_list ap;
  va_copy(ap, args);
  std::vfprintf(f, text, ap);
  va_end(ap);
  std::fflush(f);
  return 0;
}

// The common path of cprintf, eprintf, cgetyesno and cgets. Socket -1 discards the text and
// reports success, 1 and 2 print locally, and other sockets get a record.
int ceprintf(inMsgType type, int maxAnswer, int sock, int set, int num, const char* format,
             va_list args)
{
  if (sock == -1)
    return 0;
  if (sock == 1 || sock == 2)
    return localPrint(type, sock, set, num, format, args);
  // With both negative the record goes out as set 0, number 0, and dcflush is not called. In the
  // other case dcflush runs first, so whatever it writes to this socket precedes the new text.
  if (set < 0 && num < 0) {
    set = 0;
    num = 0;
  } else {
    dcflush(sock);
  }
  // The whole record must fit here. Longer output is not split but refused with CMD_E_MSGSIZE
  // before a byte is sent.
  char buf[CMD_PRINT_BUF_SIZE];
  int len = sizeof buf;
  Errno rc = remotePrintFormat(buf, &len, type, maxAnswer, set, num, format, args);
  if (rc != 0)
    return rc;
  return cmdWriteAll(sock, buf, len) ? 0 : CMD_E_COMM;
}

int cprintf(int sock, int set, int num, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = ceprintf(cmdPrintStdout, 0, sock, set, num, format, ap);
  va_end(ap);
  return rc;
}

int eprintf(int sock, int set, int num, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = ceprintf(cmdPrintStderr, 0, sock, set, num, format, ap);
  va_end(ap);
  return rc;
}

static int printForLowerLayers(CmdSinkStream stream, int sock, int set, int num,
                               const char* format, va_list args)
{
  inMsgType type = stream == cmdSinkStderr ? cmdPrintStderr : cmdPrintStdout;
  return ceprintf(type, 0, sock, set, num, format, args);
}

void cmdOutputStart()
{
  setCmdOutputSink(printForLowerLayers);
}

// Reads the 12-byte answer of a question of `type`.
static Errno readAnswer(int sock, int type, CmdAnswer* a)
{
  unsigned char raw[CMD_ANSWER_SIZE];
  if (!cmdReadAll(sock, raw, sizeof raw))
    return CMD_E_COMM;
  *a = decodeCmdAnswer(raw);
  // An answer of another type means that the two ends are out of step, so its other fields are not
  // to be used.
  return a->type == type ? 0 : CMD_E_COMM;
}

// Reads an answer's text of a.value bytes (at most maxLength) into a new
// buffer, always NUL-terminated.
static Errno readAnswerText(int sock, const CmdAnswer& a, int maxLength, char** text)
{
  *text = nullptr;
  // The length comes from the other end: a negative one would turn into a huge size_t, and an
  // unbounded one would let it choose how much is allocated.
  if (a.value < 0 || a.value > maxLength)
    return CMD_E_COMM;
  char* t = static_cast<char*>(std::malloc((size_t)a.value + 1));
  if (t == nullptr)
    return CMD_E_NOMEM;
  if (!cmdReadAll(sock, t, a.value)) {
    std::free(t);
    return CMD_E_COMM;
  }
  t[a.value] = '\0';
  *text = t;
  return 0;
}

// sock must be a real connection: for -1 ceprintf returns 0 without having asked anything, and the
// read would then wait for an answer to no question. cgetyesno and cgets refuse such sockets
// beforehand.
static Errno vask(inMsgType type, int maxAnswer, int sock, int set, int num, const char* format,
                  va_list args, CmdAnswer* a)
{
  Errno rc = ceprintf(type, maxAnswer, sock, set, num, format, args);
  if (rc != 0)
    return rc;
  return readAnswer(sock, type, a);
}

Errno cgetyesno(unsigned* answer, int sock, int set, int num, const char* format, ...)
{
  if (sock < 0 || sock == 1 || sock == 2)
    return CMD_E_INVAL;
  va_list ap;
  va_start(ap, format);
  CmdAnswer a;
  Errno rc = vask(cmdYesNo, 0, sock, set, num, format, ap, &a);
  va_end(ap);
  if (rc != 0)
    return rc;
  // The program's own error is passed on, and *answer is left unwritten.
  if (a.error != 0)
    return a.error;
  *answer = (unsigned)a.value;
  return 0;
}

Errno cgets(char* line, int maxLength, int sock, int set, int num, const char* format, ...)
{
  if (sock < 0 || sock == 1 || sock == 2)
    return CMD_E_INVAL;
  va_list ap;
  va_start(ap, format);
  CmdAnswer a;
  Errno rc = vask(cmdReadLine, maxLength, sock, set, num, format, ap, &a);
  va_end(ap);
  if (rc != 0)
    return rc;
  // line must hold maxLength bytes, so the announced length is checked before anything is read
  // into it.
  if (a.value > maxLength || a.value < 0)
    return CMD_E_COMM;
  if (a.error != 0)
    return a.error;
  if (!cmdReadAll(sock, line, a.value))
    return CMD_E_COMM;
  // An empty answer is an empty line, never the buffer's old contents.
  if (maxLength > 0)
    line[a.value > 0 ? a.value - 1 : 0] = '\0';
  return 0;
}

// maxLength limits both directions: the text with its NUL must be shorter than it, and the answer
// may be as long. Socket -1 returns 0 and leaves buffer as it was.
Errno cedits(char* buffer, unsigned maxLength, int sock, const char* text)
{
  if (sock == -1)
    return 0;
  int textLength = (int)std::strlen(text) + 1;
  if (textLength >= (int)maxLength || CMD_PRINT_HEAD_SIZE + textLength > CMD_MAX_BLOCK)
    return CMD_E_MSGSIZE;
  int recLength = CMD_PRINT_HEAD_SIZE + textLength;
  // Sized to the text, which may need up to CMD_MAX_BLOCK bytes for its record, and freed right
  // after the send.
  auto* rec = static_cast<unsigned char*>(std::malloc((size_t)recLength));
  if (rec == nullptr)
    return CMD_E_NOMEM;
  encodeCmdHeader(CmdHeader{cmdEditText, 0, 0}, rec);
  encodeCmdPrintHead(CmdPrintHead{0, 0, textLength, 0, 0, (int32_t)maxLength},
                     rec + CMD_HEADER_SIZE);
  std::memcpy(rec + CMD_PRINT_HEAD_SIZE, text, (size_t)textLength);
  bool sent = cmdWriteAll(sock, rec, recLength);
  std::free(rec);
  if (!sent)
    return CMD_E_COMM;
  CmdAnswer a;
  Errno rc = readAnswer(sock, cmdEditText, &a);
  if (rc != 0)
    return rc;
  if (a.error != 0)
    return a.error;
  if (a.value < 0 || a.value > (int)maxLength)
    return CMD_E_COMM;
  // Cleared first, so the bytes behind a shorter answer are NUL.
  std::memset(buffer, 0, maxLength);
  if (!cmdReadAll(sock, buffer, a.value))
    return CMD_E_COMM;
  // Matters when the answer fills the whole buffer: its last byte gives way to the NUL. The index
  // is valid, since the length test above requires maxLength to be at least 2.
  buffer[maxLength - 1] = '\0';
  return 0;
}

// Types 5, 6 and 7: a text of the program's, by set and number.
static Errno askText(int sock, inMsgType type, int set, int num, const char* format,
                     char** text)
{
  *text = nullptr;
  char buf[CMD_PRINT_BUF_SIZE];
  int len = sizeof buf;
  // The formats passed to this function contain no conversions, so no argument is ever fetched
  // from this list.
  va_list none{};
  Errno rc = remotePrintFormat(buf, &len, type, 0, set, num, format, none);
  if (rc != 0)
    return rc;
  if (!cmdWriteAll(sock, buf, len))
    return CMD_E_COMM;
  CmdAnswer a;
  rc = readAnswer(sock, type, &a);
  if (rc != 0)
    return rc;
  if (a.error != 0)
    return a.error;
  return readAnswerText(sock, a, CMD_MAX_ANSWER, text);
}

// The caller frees *text in either case: it comes from strdup for the local streams and from
// malloc for a program's answer.
Errno get_std_nls_str(int sock, int item, char** text)
{
  // No program, or the process's own streams: the process's own locale.
  if (sock == -1 || sock == 1 || sock == 2) {
    *text = strdup(nl_langinfo((nl_item)item));
    return *text ? 0 : CMD_E_NOMEM;
  }
  return askText(sock, cmdLocaleText, 0, LinuxToOruNlsVal(item), "\n", text);
}

Errno get_xlated_nls_str(int sock, int set, int num, char** text)
{
  Errno rc = askText(sock, cmdCatalogText, set, num, "mAgIc", text);
  // The default text is a marker. Getting it back means that no catalogue text was found, and the
  // result is then 0 with *text null, so callers must test the pointer as well as the result.
  if (rc == 0 && std::strcmp(*text, "mAgIc") == 0) {
    std::free(*text);
    *text = nullptr;
  }
  return rc;
}

Errno get_strerror(int sock, Errno error, char** text)
{
  if (sock == -1 || sock == 1 || sock == 2) {
    *text = strdup(std::strerror(error));
    return *text ? 0 : CMD_E_NOMEM;
  }
  return askText(sock, cmdErrorText, 0, LinuxToOruErrno(error), "\n", text);
}

// Tells without waiting whether the program has closed its end: CMD_E_NODAEMON if so, 0 if it is
// still there, otherwise an errno.
Errno chk_for_client_term(int sock)
{
  ASSERT(sock >= 0);
  pollfd p{sock, POLLIN, 0};
  int n;
  do
    n = poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return errno;
  if (n == 0)
    return 0;
  char c;
  // A readable socket has either data or the end of the stream, and a receive of 0 bytes tells the
  // second. MSG_PEEK leaves the byte in place, so the next answer is still read whole.
  ssize_t k = recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (k == 0)
    return CMD_E_NODAEMON;
  if (k < 0)
    return errno == EAGAIN ? 0 : errno;
  return 0;
}
