// The command client library (see the header).  The library keeps no state
// between commands except the attachment.
#include "cfgmgr/CmdClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cfgmgr/ClientFormat.h"
#include "cfgmgr/CmdFormat.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ReservedPort.h"
#include "tasking/SharedSeg.h"
#include "tasking/Trace.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/MsgQueue.h"

// Runs one command in the daemon on behalf of a program. The process attaches to the shared
// segment, opens a listening socket, posts a request naming that socket on the message queue, and
// detaches; from then on everything travels over the connection the daemon opens back.
// serveRecords answers the daemon's records (prints, questions, arguments, files, edits) until a
// final result arrives, or a forwarding record sends the program back to wait for the manager's
// call-back. ClientConnection carries the descriptors and flags between these steps, and
// finishCommand closes what is open at the end.
int clientAcceptWaitSeconds = 30;
// With the default of 30 seconds the whole wait is 11 * 30 = 330 seconds.
constexpr int CALLBACK_WAITS = 11;   // of clientAcceptWaitSeconds each

namespace {

// The attachment of this process.
struct Attachment {
  int attached = 0;
  SharedSeg* seg = nullptr;
  // The attach call leaves the mapped address in desc[0], and the same record has to be handed
  // back to detach.
  uint64_t desc[2] = {0, 0};     // the module's mapping record of the segment
  // Takes over the trace levels at detach, so that TraceFlagsP never points into unmapped memory.
  unsigned char privateLevels[NumTraceClasses] = {};
} att;

}  // namespace

// Returns 0 when attached, also if it already was, EPERM when the caller lacks the rights, and 2
// for other failures. The globals are set only after the segment has passed its checks.
int attachKernel()
{
  if (att.attached)
    return 0;
  if (kxOpenZELT() < 0)
    return 2;
  // A cleared record lets the null test below catch an attach that reported success without a
  // mapping.
  std::memset(att.desc, 0, sizeof att.desc);
  int rc = kxAttachSharedMemory((long)att.desc, 1);
  if (rc != 0) {
    // The module refuses a caller without superuser rights: the daemon is
    // there, this caller may not use it.
    bool refused = rc == EPERM || (rc == -1 && errno == EPERM);
    // The refusal was worked out before this call because closing may overwrite errno.
    kxCloseZELT();
    return refused ? EPERM : 2;
  }
  // Null is tested before any field is read. The segment must also sit at the address it records
  // for itself, since pointers stored inside it are valid only there.
  auto* seg = reinterpret_cast<SharedSeg*>(att.desc[0]);
  if (seg == nullptr || seg->magic != SharedSegMagic || seg->version != SharedSegVersion ||
      seg->segAddress != seg) {
    kxDetachSharedMemory((long)att.desc, 1);
    kxCloseZELT();
    return 2;
  }
  att.seg = seg;
  att.attached = 1;
  SharedSegmentBase = seg;
  SharedSegmentValid = 1;
  TraceFlagsP = seg->traceLevels;
  // SendMessage reads the queue id and session id from here.
  msgQueueSegFields()->sessionId = seg->sessionId;
  msgQueueSegFields()->msgQueueId = seg->queueId;
  return 0;
}

// Does nothing when not attached. The trace levels are copied and the global pointers moved away
// before the unmapping, because tracing may go on afterwards.
void detachKernel()
{
  if (!att.attached)
    return;
  std::memcpy(att.privateLevels, att.seg->traceLevels, NumTraceClasses);
  TraceFlagsP = att.privateLevels;
  SharedSegmentBase = nullptr;
  SharedSegmentValid = 0;
  kxDetachSharedMemory((long)att.desc, 1);
  kxCloseZELT();
  att.attached = 0;
  att.seg = nullptr;
}

static void printNoDaemon(int err)
{
  std::fprintf(stderr, CatGets(1, 6, "Failed to connect to file system daemon: %s\n"),
               std::strerror(err));
}

// Ends the process with status 127 on any attach failure; a refusal for lack of rights is reported
// as "Connection refused" too.
void connectToDaemon()
{
  if (attachKernel() != 0) {
    printNoDaemon(ECONNREFUSED);
    std::exit(127);
  }
}

// Returns the number of bytes read, which is below n at end of file or on an error. It never
// returns a negative value, so an error before the first byte looks like end of file, namely 0.
int readFully(int fd, void* buffer, int n)
{
  char* p = static_cast<char*>(buffer);
  int done = 0;
  while (done < n) {
    ssize_t k = read(fd, p + done, (size_t)(n - done));
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      break;
    done += (int)k;
  }
  return done;
}

// Returns n, or a negative value with errno set. MSG_NOSIGNAL turns a vanished peer into an EPIPE
// error instead of a SIGPIPE that would kill the program.
int sendAll(ClientConnection*, int sock, const void* buffer, int n)
{
  const char* p = static_cast<const char*>(buffer);
  int done = 0;
  while (done < n) {
    ssize_t k = send(sock, p + done, (size_t)(n - done), MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR)
      continue;
    if (k < 0)
      return (int)k;
    done += (int)k;
  }
  return done;
}

// Unlike readFully, it returns a negative value on an error even when some bytes had arrived. An
// expired receive timeout comes back this way, which daemonCallback relies on.
int recvAll(ClientConnection*, int sock, void* buffer, int n)
{
  char* p = static_cast<char*>(buffer);
  int done = 0;
  while (done < n) {
    ssize_t k = recv(sock, p + done, (size_t)(n - done), 0);
    if (k < 0 && errno == EINTR)
      continue;
    if (k < 0)
      return (int)k;
    if (k == 0)
      break;
    done += (int)k;
  }
  return done;
}

// Closes whatever is open and marks it -1, so a second call is harmless; runTestClient makes one.
// The result flags, code and daemonAddr are left alone because sayLostManager may read them
// afterwards.
int finishCommand(ClientConnection* conn, int status)
{
  if (conn->sock >= 0)
    close(conn->sock);
  if (conn->listenSock >= 0)
    close(conn->listenSock);
  if (conn->daemonWatch >= 0)
    close(conn->daemonWatch);
  conn->sock = conn->listenSock = conn->daemonWatch = -1;
  conn->requestSent = 0;
  conn->forwarded = 0;
  return status;
}

// An exit status keeps only its low 8 bits, so a result of 256 would look like success; it becomes
// 1, as does any negative result.
int exitStatusOf(int result)
{
  return result >= 0 && result <= 255 ? result : 1;
}

// Only the last path component counts: "/a/qxb" matches, "/qx/b" does not.
bool adminNameExitCode(ClientConnection*, char** argv)
{
  const char* name = argv[0];
  if (const char* slash = std::strrchr(name, '/'))
    name = slash + 1;
  return std::strncmp(name, "qx", 2) == 0;
}

// Binding to the zero address and port 0 accepts on any interface and lets the kernel pick the
// port. getsockname fills in that port, which the request then carries to the daemon.
static int openCallbackListener(ClientConnection* conn)
{
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) < 0 || listen(s, 1) < 0) {
    // Saved at once, since perror and close may change errno before it is returned.
    int err = errno;
    std::perror(CatGets(1, 8, "Could not set up socket"));
    if (s >= 0)
      close(s);
    return err;
  }
  conn->listenSock = s;
  conn->listenerAddress = a;
  return 0;
}

// A daemon that was killed leaves its segment and queue behind, and would
// take no request posted there: the wait for its call-back watches the
// daemon's process, so that its end is told at once.  False when the
// segment's daemon is gone.
static bool watchDaemon(ClientConnection* conn)
{
  // A pid of 0 or less means no process is known to watch; the command still goes ahead and the
  // wait is then bounded by time alone.
  int pid = SharedSegmentBase != nullptr ? SharedSegmentBase->daemonPid : 0;
  if (pid == SegDaemonRetired)
    return false;
  if (pid <= 0)
    return true;
  // A pidfd becomes readable when its process ends, so select can watch it beside the listening
  // socket. Only ESRCH proves the daemon gone; on another error, such as a kernel without this
  // call, the wait runs unwatched.
  conn->daemonWatch = int(syscall(SYS_pidfd_open, pid, 0));
  return conn->daemonWatch >= 0 || errno != ESRCH;
}

static int sendCommandRequest(ClientConnection* conn, int code, const char* device)
{
  conn->pid = (int)getpid();
  InitMessage m{};
  m.type = MsgCommand;
  m.code = (uint8_t)code;
  m.replyQueue = -1;
  m.callback = conn->listenerAddress;
  m.pid = conn->pid;
  // runCommand has already refused names longer than INIT_MSG_NAME_MAX, so nothing is cut here.
  if (device != nullptr)
    std::strncpy(m.name, device, INIT_MSG_NAME_MAX);
  unsigned char buf[INIT_MSG_FIXED + INIT_MSG_NAME_MAX];
  int len = encodeInitMessage(m, buf);
  Errno rc = SendMessage(reinterpret_cast<MessageHeader*>(buf), len);
  if (rc != 0) {
    // SendMessage returns its error, while perror reads errno.
    errno = rc;
    std::perror(CatGets(1, 9, "Could not send message to file system daemon"));
    return CMD_E_NODAEMON;
  }
  conn->requestSent = 1;
  return 0;
}

// True when a is an address of this machine.
static bool isLocalAddress(in_addr a)
{
  // The whole 127.x.x.x block counts as local, whether or not an interface lists the address.
  if (ntohl(a.s_addr) >> 24 == IN_LOOPBACKNET)
    return true;
  ifaddrs* list = nullptr;
  // If the interfaces can't be listed, the address counts as foreign and the call-back is refused.
  if (getifaddrs(&list) != 0)
    return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next)
    found = i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
  freeifaddrs(list);
  return found;
}

// Whether a call-back may be the daemon's: from a port that only root can
// bind, and, unless the command was forwarded to the manager, from this
// node.  Its hello, with our pid, must come within clientAcceptWaitSeconds.
static bool daemonCallback(ClientConnection* conn, int s, const sockaddr_in& from)
{
  if (!fromReservedPort(from) || (!conn->forwarded && !isLocalAddress(from.sin_addr)))
    return false;
  // Without this limit a peer that connects and stays silent would hold up the wait for the real
  // daemon.
  timeval tv{clientAcceptWaitSeconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned char hello[CMD_HEADER_SIZE];
  bool ok = recvAll(conn, s, hello, sizeof hello) == (int)sizeof hello &&
            decodeCmdHeader(hello).second == conn->pid;
  // A zero timeout means none: once accepted, a command may run for any length of time between
  // records.
  tv = timeval{0, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ok;
}

// Waits for the daemon's call-back and checks its hello; a connection that
// is not the daemon's is closed and the wait goes on.
static int acceptDaemonConnection(ClientConnection* conn)
{
  int err = 0;
  // A connection may vanish between select and accept4. In non-blocking mode accept4 then fails
  // with EAGAIN and the loop goes on, where a blocking call could hang past the deadline.
  int flags = fcntl(conn->listenSock, F_GETFL);
  fcntl(conn->listenSock, F_SETFL, flags | O_NONBLOCK);
  // Eleven waits in all, however many refused connections come meanwhile.
  time_t deadline = time(nullptr) + (time_t)CALLBACK_WAITS * clientAcceptWaitSeconds;
  for (;;) {
    time_t left = deadline - time(nullptr);
    if (left <= 0) {
      err = ETIMEDOUT;
      break;
    }
    fd_set r;
    FD_ZERO(&r);
    FD_SET(conn->listenSock, &r);
    int top = conn->listenSock;
    // A forwarded command is called back by the manager, whatever becomes
    // of this node's daemon meanwhile.
    if (!conn->forwarded && conn->daemonWatch >= 0) {
      FD_SET(conn->daemonWatch, &r);
      top = std::max(top, conn->daemonWatch);
    }
    // One wait never runs past the deadline: with 12 seconds left and a 30-second setting, select
    // gets 12.
    timeval tv{left < clientAcceptWaitSeconds ? left : clientAcceptWaitSeconds, 0};
    int n = select(top + 1, &r, nullptr, nullptr, &tv);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0)
      continue;
    // The listening socket is looked at first, so a call-back that arrived together with the
    // daemon's end is still taken. When it is not ready, the only other descriptor in the set is
    // the daemon watch.
    if (!FD_ISSET(conn->listenSock, &r)) {   // the daemon ended
      err = ECONNREFUSED;
      break;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int s = accept4(conn->listenSock, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      err = errno;
      break;
    }
    if (daemonCallback(conn, s, from)) {
      fcntl(conn->listenSock, F_SETFL, flags);
      conn->sock = s;
      conn->daemonAddr = from;
      return 0;
    }
    close(s);
  }
  fcntl(conn->listenSock, F_SETFL, flags);
  // fcntl may have changed errno, so the saved error is put back for perror.
  errno = err;
  std::perror(CatGets(1, 10, "Could not connect to file system daemon"));
  return err;
}

// Result of a read of n bytes that came short: the error, 104 at end of
// file, 74 for a partial record.
static int shortRead(int got)
{
  if (got < 0)
    return errno;
  return got == 0 ? CMD_E_LOST : CMD_E_COMM;
}

static int readExactly(int fd, void* buf, int n)
{
  int got = readFully(fd, buf, n);
  return got == n ? 0 : shortRead(got);
}

// The length sent includes the terminating zero: "abc" goes out as 4. A null text sends length 0
// and no bytes after the answer head.
static int sendAnswer(ClientConnection* conn, int type, int error, const char* text)
{
  int len = text ? (int)std::strlen(text) + 1 : 0;
  unsigned char a[CMD_ANSWER_SIZE];
  encodeCmdAnswer(CmdAnswer{type, error, len}, a);
  if (sendAll(conn, conn->sock, a, sizeof a) != (int)sizeof a)
    return errno;
  if (len > 0 && sendAll(conn, conn->sock, text, len) != len)
    return errno;
  return 0;
}

// The choice travels in the field that sendAnswer uses for the length, and no text follows it.
static int sendYesNo(ClientConnection* conn, int error, int value)
{
  unsigned char a[CMD_ANSWER_SIZE];
  encodeCmdAnswer(CmdAnswer{cmdYesNo, error, value}, a);
  return sendAll(conn, conn->sock, a, sizeof a) == (int)sizeof a ? 0 : errno;
}

// Reads the 24 bytes after the header and the text that follows them.
static int readPrintRecord(ClientConnection* conn, unsigned char* rec, char** body,
                           CmdPrintHead* h)
{
  // On failure *body may be null or allocated; in both cases the caller frees it.
  int rc = readExactly(conn->sock, rec + CMD_HEADER_SIZE, CMD_PRINT_HEAD_SIZE - CMD_HEADER_SIZE);
  if (rc != 0)
    return rc;
  *h = decodeCmdPrintHead(rec + CMD_HEADER_SIZE);
  // The lengths come from the peer and are bounded before they size an allocation. The sum is
  // taken as long so that large values can't wrap around below the limit. The format needs at
  // least one byte, its terminating zero.
  if (h->formatLength <= 0 || h->argBytes < 0 || h->stringBytes < 0 ||
      (long)h->formatLength + h->argBytes + h->stringBytes > CMD_MAX_ANSWER)
    return CMD_E_COMM;
  int rest = h->formatLength + h->argBytes + h->stringBytes;
  *body = static_cast<char*>(std::malloc((size_t)CMD_PRINT_HEAD_SIZE + rest));
  if (*body == nullptr)
    return CMD_E_NOMEM;
  // The head is copied in front of the text because printRecordText works on the complete record.
  std::memcpy(*body, rec, CMD_PRINT_HEAD_SIZE);
  rc = readExactly(conn->sock, *body + CMD_PRINT_HEAD_SIZE, rest);
  // The format is later used as a C string, so its last byte has to be the zero.
  if (rc == 0 && (*body)[CMD_PRINT_HEAD_SIZE + h->formatLength - 1] != '\0')
    rc = CMD_E_COMM;
  return rc;
}

// Repeats until an answer is recognised or input ends. It sends 1 for yes, 0 for no and 2 for
// noall, or an error at the end of input.
static int askYesNo(ClientConnection* conn, const char* question)
{
  const char* yes = new_nl_langinfo(YESSTR);
  const char* no = new_nl_langinfo(NOSTR);
  const char* noall = CatGets(1, 200, "noall");
  for (;;) {
    std::fflush(stderr);
    char line[128];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
      return sendYesNo(conn, errno != 0 ? errno : -1, 0);
    char* tok = std::strtok(line, " \t\n\r\v");
    if (tok == nullptr) {
      std::fputs(question, stderr);
      continue;
    }
    // Any leading part of a word is enough, so "y" stands for "yes".
    size_t n = std::strlen(tok);
    bool isYes = std::strncmp(tok, yes, n) == 0 && n <= std::strlen(yes);
    bool isNo = std::strncmp(tok, no, n) == 0 && n <= std::strlen(no);
    if (!isYes && !isNo) {
      // English words are accepted in any locale. Comparing up to 4 bytes includes the zero after
      // "yes", so "yesterday" fails at its "t".
      isYes = std::strncmp(tok, "yes", n < 4 ? n : 4) == 0;
      isNo = std::strncmp(tok, "no", n < 3 ? n : 3) == 0;
    }
    // A token that fits both words is not taken as either. Where the local word is "no", "n" and
    // "no" give no, and "noall" needs at least "noa".
    if (isYes != isNo)
      return sendYesNo(conn, 0, isYes ? 1 : 0);
    if (std::strncmp(tok, noall, n) == 0 && n <= std::strlen(noall))
      return sendYesNo(conn, 0, 2);
    std::fprintf(stderr,
                 CatGets(1, 64, "Incorrect response.  Valid responses are \"%s\", \"%s\", or "
                                "\"%s\"\n"),
                 no, yes, noall);
  }
}

// Makes the text of one record, then prints it, asks with it or sends it back, depending on the
// type. The caller ends the command on CMD_E_COMM or CMD_E_LOST and merely reports other errors.
static int handlePrintMessage(ClientConnection* conn, const unsigned char* header, int type)
{
  unsigned char rec[CMD_PRINT_HEAD_SIZE];
  std::memcpy(rec, header, CMD_HEADER_SIZE);
  char* body = nullptr;
  CmdPrintHead h;
  int rc = readPrintRecord(conn, rec, &body, &h);
  if (rc != 0) {
    std::free(body);
    return rc;
  }
  char text[CMD_PRINT_BUF_SIZE * 2];
  if (type == cmdLocaleText) {
    // The daemon's number is first mapped to the numbering of this system, as is the error number
    // in the next branch.
    std::snprintf(text, sizeof text, "%s", new_nl_langinfo(OruToLinuxNlsVal(h.number)));
  } else if (type == cmdErrorText) {
    std::snprintf(text, sizeof text, "%s", std::strerror(OruToLinuxErrno(h.number)));
  } else {
    int used = 0;
    rc = printRecordText(reinterpret_cast<unsigned char*>(body),
                         CMD_PRINT_HEAD_SIZE + h.formatLength + h.argBytes + h.stringBytes,
                         &used, text, sizeof text);
  }
  std::free(body);
  if (rc != 0)
    return rc;
  switch (type) {
    case cmdPrintStdout:
      std::fputs(text, stdout);
      return 0;
    case cmdPrintStderr:
      std::fputs(text, stderr);
      return 0;
    case cmdYesNo:
      std::fputs(text, stderr);
      // The question is passed along because an empty reply prints it again.
      return askYesNo(conn, text);
    case cmdReadLine: {
      std::fputs(text, stdout);
      std::fflush(stdout);
      // fgets counts the terminating zero within max, so a maximum of 10 turns "abcdefghijklmnop"
      // into "abcdefghi". The rest of the line stays in stdin for the next read.
      int max = h.maxAnswer < 128 ? h.maxAnswer : 128;
      char line[128];
      if (max < 2 || std::fgets(line, max, stdin) == nullptr) {
        unsigned char a[CMD_ANSWER_SIZE];
        encodeCmdAnswer(CmdAnswer{cmdReadLine, errno != 0 ? errno : -1, 0}, a);
        return sendAll(conn, conn->sock, a, sizeof a) == (int)sizeof a ? 0 : errno;
      }
      return sendAnswer(conn, cmdReadLine, 0, line);
    }
    default:
      // The longest text sent back is 126 characters, 127 bytes with its zero; a longer one is
      // answered with an error and no text.
      if (std::strlen(text) >= 127)
        return sendAnswer(conn, type, CMD_E_NOMEM, nullptr);
      return sendAnswer(conn, type, 0, text);
  }
}

static int sendParameters(ClientConnection* conn, int code, int argc, char** argv)
{
  int rc = 0;
  if (argc <= 0) {
    rc = CMD_E_INVAL;
  } else {
    // One spare byte per word is added to the words and their zeros: "ab" and "c" give 2 + 3 + 2 =
    // 7, of which the words fill 5. calloc leaves the remaining 2 at zero.
    long total = argc;
    for (int i = 0; i < argc; i++)
      total += (long)std::strlen(argv[i]) + 1;
    if (total > CMD_MAX_BLOCK) {
      rc = CMD_E_MSGSIZE;
    } else {
      auto* block = static_cast<unsigned char*>(std::calloc(1, CMD_BLOCK_HEAD_SIZE + total));
      if (block == nullptr) {
        rc = CMD_E_NOMEM;
      } else {
        encodeCmdBlockHead(CmdBlockHead{code, argc, (int32_t)total, conn->pid}, block);
        long pos = CMD_BLOCK_HEAD_SIZE;
        for (int i = 0; i < argc; i++) {
          size_t n = std::strlen(argv[i]) + 1;
          std::memcpy(block + pos, argv[i], n);
          pos += (long)n;
        }
        int len = CMD_BLOCK_HEAD_SIZE + (int)total;
        if (sendAll(conn, conn->sock, block, len) != len)
          rc = errno != 0 ? errno : CMD_E_COMM;
        std::free(block);
      }
    }
  }
  if (rc != 0) {
    errno = rc;
    std::perror(CatGets(1, 9, "Could not send message to file system daemon"));
  }
  return rc;
}

// The descriptor file named after "-F": its kept lines joined by ';', cut
// at the first blank.
static int sendDescriptorFile(ClientConnection* conn, int code, int argc, char** argv)
{
  const char* path = nullptr;
  // The search starts at the third word and needs a word after "-F"; if the option is repeated,
  // the last one counts.
  for (int i = 2; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "-F") == 0)
      path = argv[i + 1];
  if (path == nullptr)
    return 2;
  FILE* f = std::fopen(path, "r");
  struct stat st;
  if (f == nullptr || fstat(fileno(f), &st) != 0) {
    int err = errno != 0 ? errno : 2;
    std::fprintf(stderr, "Cannot read disk descriptor file %s: %s\n", path, std::strerror(err));
    if (f)
      std::fclose(f);
    return err;
  }
  size_t cap = (size_t)st.st_size + 512;
  char* text = static_cast<char*>(std::calloc(1, cap));
  if (text == nullptr) {
    std::fclose(f);
    return CMD_E_NOMEM;
  }
  char line[512];
  size_t used = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '\n' || line[0] == '#' || line[0] == '*')
      continue;
    // Overwrites the newline of the line kept before. "d1:::" followed by "d2 rest" becomes
    // "d1:::;d2 rest", and the cut at the first blank leaves "d1:::;d2".
    if (used > 0)
      text[used - 1] = ';';
    size_t n = std::strlen(line);
    // The buffer was sized from fstat, so this stops the copy if the file has grown since.
    if (used + n >= cap)
      break;
    std::memcpy(text + used, line, n + 1);
    used += n;
  }
  std::fclose(f);
  text[std::strcspn(text, " \t\n")] = '\0';
  int len = (int)std::strlen(text) + 1;
  unsigned char head[CMD_BLOCK_HEAD_SIZE];
  encodeCmdBlockHead(CmdBlockHead{code, 0, len, conn->pid}, head);
  int rc = 0;
  if (sendAll(conn, conn->sock, head, sizeof head) != (int)sizeof head ||
      sendAll(conn, conn->sock, text, len) != len) {
    rc = errno != 0 ? errno : CMD_E_COMM;
    errno = rc;
    std::perror(CatGets(1, 9, "Could not send message to file system daemon"));
  }
  std::free(text);
  return rc;
}

static int runEditSession(ClientConnection* conn, const unsigned char* header)
{
  unsigned char rec[CMD_PRINT_HEAD_SIZE];
  std::memcpy(rec, header, CMD_HEADER_SIZE);
  char* body = nullptr;
  CmdPrintHead h;
  int rc = readPrintRecord(conn, rec, &body, &h);
  if (rc != 0) {
    std::free(body);
    return rc;
  }
  // The format part of the record is the text to edit and is written out as it stands, without
  // formatting.
  const char* text = body + CMD_PRINT_HEAD_SIZE;
  // secure_getenv ignores the variable in a process running with raised rights, which then gets
  // /bin/vi.
  const char* editor = secure_getenv("EDITOR");
  if (editor == nullptr)
    editor = "/bin/vi";
  // execl does not search PATH, so a bare name would be looked up in the current directory.
  if (editor[0] != '/') {
    std::free(body);
    return CMD_E_EDITOR;
  }
  char name[] = "/tmp/EdPXXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) {
    std::free(body);
    return -1;
  }
  if (fchown(fd, getuid(), getgid()) != 0) {
    // The editor then runs as root's file owner; it still may write it.
  }
  bool wrote = write(fd, text, std::strlen(text)) == (ssize_t)std::strlen(text);
  close(fd);
  std::free(body);
  if (!wrote) {
    unlink(name);
    return errno;
  }
  // Keys such as Ctrl-C reach the parent too; with these signals blocked it outlives the editor
  // and can still answer the daemon.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGQUIT);
  sigprocmask(SIG_BLOCK, &block, &old);
  pid_t child = fork();
  if (child == 0) {
    // The signal mask survives exec, so without this the editor would start with the three signals
    // blocked.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // The group goes first: once the user id has been given up, the process may no longer have the
    // right to change its group.
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
      _exit(1);
    execl(editor, editor, name, (char*)nullptr);
    std::perror(editor);
    _exit(1);
  }
  int status;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  // The edited text, at most the daemon's maximum answer length less one.
  int max = h.maxAnswer > 0 ? h.maxAnswer - 1 : 0;
  char* edited = static_cast<char*>(std::calloc(1, (size_t)max + 1));
  // Opened again by name because an editor may replace the file instead of writing into it, and an
  // old descriptor would then show the old text.
  FILE* f = std::fopen(name, "r");
  int used = 0;
  if (f != nullptr && edited != nullptr) {
    used = (int)std::fread(edited, 1, (size_t)max, f);
    edited[used] = '\0';
  }
  if (f)
    std::fclose(f);
  unlink(name);
  if (edited == nullptr)
    return CMD_E_NOMEM;
  rc = sendAnswer(conn, cmdEditText, 0, edited);
  std::free(edited);
  return rc;
}

static int endWith(ClientConnection* conn, int rc, int num, const char* text)
{
  std::fprintf(stderr, "%s", CatGets(1, num, text));
  return finishCommand(conn, rc);
}

// The call-back ended before the final record: noted, and whose it was.
static void markLost(ClientConnection* conn)
{
  conn->endedEarly = 1;
  // Copied now because finishCommand, which follows, clears forwarded.
  conn->lostRemote = conn->forwarded;
}

// Prints nothing unless the lost connection belonged to a forwarded command. It can be called
// after runCommand has returned, since the fields it reads outlive finishCommand.
void sayLostManager(const ClientConnection* conn)
{
  if (!conn->lostRemote)
    return;
  char addr[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &conn->daemonAddr.sin_addr, addr, sizeof addr);
  bool cluster = conn->code == 30 || conn->code == 31;
  std::fprintf(stderr,
               "The command was running on %s at %s, whose daemon ended or could not be "
               "reached before the command finished: it may not have completed; run it "
               "again once a new manager is appointed.\n",
               cluster ? "the cluster configuration manager" : "the file system manager", addr);
}

// A broken channel ends the command; 0 when rc is no such failure.
static int endOnChannelError(ClientConnection* conn, int rc)
{
  if (rc == CMD_E_COMM)
    return endWith(conn, rc, 5, "Unexpected message from file system daemon.\n");
  if (rc == CMD_E_LOST) {
    // This path prints its messages itself, whereas the loss of a connection between records is
    // only noted by markLost and left for the caller to report.
    conn->lostRemote = conn->forwarded;
    std::fprintf(stderr, "%s", CatGets(1, 4, "Lost connection to file system daemon.\n"));
    sayLostManager(conn);
    return finishCommand(conn, rc);
  }
  return 0;
}

// The record loop of one call-back connection; returns -1 when the command
// was forwarded (another call-back follows), else the command's end.
static int serveRecords(ClientConnection* conn, int code, int argc, char** argv,
                        int (*callback)(int))
{
  for (;;) {
    unsigned char h[CMD_HEADER_SIZE];
    int got = readFully(conn->sock, h, sizeof h);
    if (got != (int)sizeof h) {
      // Nothing read (end of file, or the reset of a killed daemon, whose
      // socket lingers 0 s): the daemon is gone; a partial header is a
      // broken record.
      int rc = shortRead(got);
      if (got == 0)
        markLost(conn);
      return finishCommand(conn, rc);
    }
    CmdHeader hd = decodeCmdHeader(h);
    int rc;
    switch (hd.type) {
      case 1: case 2: case 3: case 4: case 5: case 6: case 7:
        rc = handlePrintMessage(conn, h, hd.type);
        if (rc == CMD_E_COMM || rc == CMD_E_LOST)
          return endOnChannelError(conn, rc);
        if (rc != 0) {
          errno = rc;
          std::perror(CatGets(1, 1, "Error displaying message from karvd"));
        }
        break;
      case cmdSendArgs:
        sendParameters(conn, code, argc, argv);
        break;
      case cmdForwarded:
        // Only this connection is closed. The listening socket stays open, as the manager calls
        // back to the same address, and the forwarded flag makes the next wait accept another node
        // and stop watching the local daemon.
        close(conn->sock);
        conn->sock = -1;
        conn->forwarded = 1;
        return -1;
      case cmdEditText:
        rc = runEditSession(conn, h);
        if (rc == CMD_E_COMM || rc == CMD_E_LOST)
          return endOnChannelError(conn, rc);
        if (rc == CMD_E_EDITOR)
          return endWith(conn, rc, 243, "EDITOR environment variable must be full pathname.\n");
        if (rc != 0) {
          errno = rc;
          std::perror(CatGets(1, 120, "Error editing string from karvd\n"));
        }
        break;
      case cmdFinalResult:
        conn->answered = 1;
        return finishCommand(conn, hd.value);
      case cmdSendDescFile:
        rc = sendDescriptorFile(conn, code, argc, argv);
        // Failing to deliver the descriptor file ends the command, while a failed print or edit is
        // reported and the loop goes on.
        if (rc != 0)
          return finishCommand(conn, rc);
        break;
      case cmdCallbackValue:
        // A nonzero return from the program's callback ends the command with that value.
        if (callback != nullptr && (rc = callback(hd.value)) != 0)
          return finishCommand(conn, rc);
        break;
      default:
        return endWith(conn, CMD_E_COMM, 5, "Unexpected message from file system daemon.\n");
    }
  }
}

// The order matters: the listener exists before the request that names its port, and the daemon
// check and the posting both need the attachment, so the caller attaches first and detaching comes
// after them. The result flags are cleared here so that one connection object can serve several
// commands.
int runCommand(ClientConnection* conn, int code, const char* device, int argc, char** argv,
               int (*callback)(int value))
{
  conn->answered = 0;
  conn->endedEarly = conn->lostRemote = 0;
  conn->code = code;
  int rc = openCallbackListener(conn);
  if (rc != 0)
    return rc;
  if (device != nullptr && std::strlen(device) > INIT_MSG_NAME_MAX) {
    std::fprintf(stderr, CatGets(1, 20, "Device '%s' is incorrect.\n"), device);
    return finishCommand(conn, CMD_E_INVAL);
  }
  if (!watchDaemon(conn)) {
    printNoDaemon(ECONNREFUSED);
    return finishCommand(conn, CMD_E_NODAEMON);
  }
  rc = sendCommandRequest(conn, code, device);
  if (rc != 0)
    return finishCommand(conn, rc);
  detachKernel();
  // A set-uid program needs root only to reach the daemon: whatever the
  // daemon's records ask of it later (files to send, an editor) is done
  // with the caller's own rights.
  if (getuid() != geteuid() && setresuid(getuid(), getuid(), getuid()) != 0)
    return finishCommand(conn, errno);
  // Goes round once more for each forwarding, as the next daemon opens a connection of its own.
  for (;;) {
    rc = acceptDaemonConnection(conn);
    if (rc != 0) {
      printNoDaemon(rc);
      return finishCommand(conn, rc);
    }
    rc = serveRecords(conn, code, argc, argv, callback);
    if (rc != -1)
      return rc;
  }
}

// For root only. The first argument is used as the device name and also stays among the words sent
// to the daemon; without one the device is empty.
int runTestClient(int code, int argc, char** argv)
{
  if (getuid() != 0) {
    errno = EPERM;
    std::perror(argv[0]);
    return 1;
  }
  InitPelorNLS();
  ClientConnection conn;
  connectToDaemon();
  int rc = runCommand(&conn, code, argc > 1 ? argv[1] : "", argc, argv, nullptr);
  return exitStatusOf(finishCommand(&conn, rc));
}
