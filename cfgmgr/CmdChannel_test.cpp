// The command channel end to end inside one process: the client library
// posts its request on a real message queue (in an IPC namespace of the
// test's own) and serves a real TCP call-back connection; the daemon side is
// driven by the test, which takes the request off the queue and runs the
// command service's thread body on a thread of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "cfgmgr/CmdClient.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CmdPlacement.h"
#include "cfgmgr/CmdService.h"
#include "cfgmgr/QuotaEnabledFS.h"
#include "cfgmgr/SGCmdTextCalls.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/ReservedPort.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/MsgQueue.h"
#include "tasking/linux/SigChildNotify.h"

// The file-system manager, as the tests want it: how often it was asked,
// and whether it is another node.
static std::atomic<int> managerQueries{0};
static std::atomic<int> forwards{0};
static bool managerIsRemote = false;
static bool cfgMgrIsHere = true;
bool cmdIsConfigManager() { return cfgMgrIsHere; }
Errno cmdFindManager(StripeGroup*, Errno prevErr, int, bool* local)
{
  managerQueries++;
  *local = !managerIsRemote;
  return prevErr == 0 || prevErr == 233 ? 0 : prevErr;
}
// No file-system table here: every name pins, to no object.
Errno cmdUseStripeGroup(const char*, int, int, StripeGroup** fs)
{
  *fs = nullptr;
  return 0;
}
void cmdEndUse(StripeGroup*) {}
Errno cmdForwardRequest(const InitMessage*, StripeGroup*)
{
  forwards++;
  return 233;   // the manager failed: try again
}

static int pidOfProgram() { return getpid(); }

// A handler that uses every kind of record: code 17 stands in for it.
static std::atomic<int> dfRuns{0};
static Errno dfResult = 0;
Errno runVRDf(int fd, StripeGroup*, int argc, char** argv)
{
  dfRuns++;
  cprintf(fd, 0, 0, "%d %ld %s %5.2f %% %c %lld %x|\n", -7, -5000000000L, "abc", 3.14159, 'Z',
          1234567890123LL, 255u);
  eprintf(fd, 0, 0, "args %d %s %s\n", argc, argv[0], argc > 1 ? argv[1] : "-");
  unsigned yes = 9;
  if (cgetyesno(&yes, fd, 0, 0, "Go on? ") == 0)
    cprintf(fd, 0, 0, "answer %u\n", yes);
  char line[10];
  Errno rc = cgets(line, sizeof line, fd, 0, 0, "Name: ");
  cprintf(fd, 0, 0, "line rc %d '%s'\n", rc, rc == 0 ? line : "");
  char* text = (char*)"x";
  rc = get_xlated_nls_str(fd, 1, 999, &text);
  cprintf(fd, 0, 0, "catalogue rc %d %s\n", rc, text == nullptr ? "null" : text);
  return dfResult;
}

// A handler that asks for the descriptor file and has a text edited: code
// 22 stands in for it (the test's link wraps the edit-quota handler).
extern "C" Errno __wrap__Z14runVREditQuotaiiPPc(int fd, int, char**)
{
  char* desc = nullptr;
  Errno rc = getDiskDesc(fd, pidOfProgram(), &desc);
  cprintf(fd, 0, 0, "desc rc %d %s\n", rc, desc ? desc : "");
  free(desc);
  char edited[64];
  rc = cedits(edited, sizeof edited, fd, "old text\n");
  if (rc == 0)
    cprintf(fd, 0, 0, "edited %s", edited);
  return rc;
}

namespace {

constexpr uint32_t SESSION = 0x5A5A0001;

class CmdChannel : public ::testing::Test {
 protected:
  static SharedSeg* seg;
  void SetUp() override
  {
    if (unshare(CLONE_NEWIPC) != 0)
      GTEST_SKIP() << "no IPC namespace of our own";
    *msgQueueSegFields() = MsgQueueSegFields{0, -1, MSG_QUEUE_KEY, -1, 0};
    CreateMsgQueue(SESSION);
    if (seg == nullptr)
      seg = static_cast<SharedSeg*>(calloc(1, sizeof(SharedSeg)));
    seg->ready = 1;
    SharedSegmentBase = seg;
    managerQueries = 0;
    forwards = 0;
    dfRuns = 0;
    dfResult = 0;
    managerIsRemote = false;
    cfgMgrIsHere = true;
    clientAcceptWaitSeconds = 2;
    // As the daemon does at start.
    cmdOutputStart();
    setMsgCommandHandlers({HandleCmdMsg, CmdNoCortn});
  }
  void TearDown() override
  {
    RemoveMsgQueue();
    SharedSegmentBase = nullptr;
  }

  // The daemon: takes one request off the queue and serves it like the
  // queue worker and its command thread.
  static void serveOne(bool throughHandleMessage)
  {
    alignas(MessageHeader) unsigned char buf[MSG_MAX_SIZE] = {};
    int len = 0;
    auto* msg = reinterpret_cast<MessageHeader*>(buf);
    if (GetMessage(msg, sizeof buf, 1, &len) != 0)
      return;
    if (throughHandleMessage) {
      HandleMessage(msg, len);
      return;
    }
    void* copy = calloc(1, MSG_MAX_SIZE);
    memcpy(copy, buf, len);
    HandleCmdMsg(copy);
  }

  struct Run {
    int rc;
    std::string out, err;
  };
  // Runs one command with stdin fed from `input`.
  static Run run(int code, const char* device, std::vector<const char*> words,
                 const char* input = "", bool throughHandleMessage = false)
  {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(write(in[1], input, strlen(input)), (ssize_t)strlen(input));
    close(in[1]);
    int savedIn = dup(0);
    dup2(in[0], 0);
    close(in[0]);
    clearerr(stdin);
    std::thread daemon(serveOne, throughHandleMessage);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ClientConnection conn;
    Run r;
    r.rc = runCommand(&conn, code, device, (int)words.size(), const_cast<char**>(words.data()),
                      nullptr);
    fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    daemon.join();
    dup2(savedIn, 0);
    close(savedIn);
    clearerr(stdin);
    return r;
  }
};
SharedSeg* CmdChannel::seg = nullptr;

TEST_F(CmdChannel, RecordsCarryPrintsQuestionsLinesAndTexts)
{
  Run r = run(17, "", {"/usr/bin/vrdf", "fs9"}, "\nmaybe\ny\nabcdefghijklmnop\n");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(dfRuns, 1);
  // Our own formatter, with %ld at its full 64 bits.
  EXPECT_NE(r.out.find("-7 -5000000000 abc  3.14 % Z 1234567890123 ff|\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("args 2 vrdf fs9\n"), std::string::npos) << r.err;
  // The empty line asks again, "maybe" gets the incorrect-response line.
  EXPECT_NE(r.err.find("Incorrect response.  Valid responses are"), std::string::npos);
  EXPECT_NE(r.out.find("answer 1\n"), std::string::npos) << r.out;
  // A line longer than the maximum is cut by the program to maximum - 1.
  EXPECT_NE(r.out.find("line rc 0 'abcdefghi'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("catalogue rc 0 null"), std::string::npos) << r.out;
}

TEST_F(CmdChannel, DescriptorFileAndEditSession)
{
  std::string dir = "/tmp/karv_cmd_test." + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string descFile = dir + "/disks", editor = dir + "/ed";
  FILE* f = fopen(descFile.c_str(), "w");
  fputs("# comment\n\nd1:::\nd2 rest\n", f);
  fclose(f);
  f = fopen(editor.c_str(), "w");
  fputs("#!/bin/sh\necho 'new text' > \"$1\"\n", f);
  fclose(f);
  chmod(editor.c_str(), 0700);

  setenv("EDITOR", editor.c_str(), 1);
  Run r = run(22, nullptr, {"vredquota", "x", "-F", descFile.c_str()});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("desc rc 0 d1:::;d2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("edited new text\n"), std::string::npos) << r.out;

  setenv("EDITOR", "ed", 1);
  r = run(22, nullptr, {"vredquota", "x", "-F", descFile.c_str()});
  EXPECT_EQ(r.rc, 710);
  EXPECT_NE(r.err.find("EDITOR environment variable must be full pathname.\n"), std::string::npos);
  unsetenv("EDITOR");
  unlink(descFile.c_str());
  unlink(editor.c_str());
  rmdir(dir.c_str());
}

TEST_F(CmdChannel, QuotaCommandsFirstGiveEveryQuotaFileSystemAManager)
{
  std::string dir = "/tmp/karv_quota_test." + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0700), 0);
  std::string script = dir + "/bin/qxcommon";
  FILE* f = fopen(script.c_str(), "w");
  fputs("#!/bin/sh\n[ \"$1\" = getQuotaEnabledFS ] && printf 'fsA\\nfsB\\n'\n", f);
  fclose(f);
  chmod(script.c_str(), 0700);
  cmdInstallDir = dir.c_str();
  cmdTmpDir = dir.c_str();
  SCN.classInit();
  Run r = run(18, "", {"vrquotaon", "-a"});
  EXPECT_EQ(managerQueries, 2);
  EXPECT_EQ(r.rc, 0);   // no file system is configured here: nothing to switch
  cmdInstallDir = "/usr/ovk/karv";
  cmdTmpDir = "/var/karv/tmp";
  unlink(script.c_str());
  rmdir((dir + "/bin").c_str());
  rmdir(dir.c_str());
}

TEST_F(CmdChannel, BeforeReadyOnlyConsoleAndControlRun)
{
  seg->ready = 0;
  Run r = run(17, "", {"vrdf"});
  EXPECT_EQ(r.rc, 11);
  EXPECT_EQ(r.err, "The karvd daemon is not ready to handle commands yet.\n");
  EXPECT_EQ(dfRuns, 0);
  // The console's verbs still run: an unknown dump word is reported.
  r = run(14, nullptr, {"dump", "bogus"});
  EXPECT_EQ(r.out, "Unrecognized command: dump bogus\n");
  EXPECT_EQ(r.rc, 22);
}

TEST_F(CmdChannel, UnknownCodeAndWrongSessionAreRefused)
{
  Run r = run(40, nullptr, {"prog"});
  EXPECT_EQ(r.rc, 22);
  // A request of another session is answered with 12: SendMessage stamps
  // the session it finds, and the worker knows another one.
  msgQueueSegFields()->sessionId = SESSION + 1;
  std::thread worker([] {
    alignas(MessageHeader) unsigned char buf[MSG_MAX_SIZE] = {};
    int len = 0;
    auto* msg = reinterpret_cast<MessageHeader*>(buf);
    if (GetMessage(msg, sizeof buf, 1, &len) == 0) {
      msgQueueSegFields()->sessionId = SESSION;
      EXPECT_EQ(HandleMessage(msg, len), msgCommandRefused);
    }
  });
  ClientConnection conn;
  const char* words[] = {"vrdf"};
  testing::internal::CaptureStderr();
  int rc = runCommand(&conn, 17, "", 1, const_cast<char**>(words), nullptr);
  testing::internal::GetCapturedStderr();
  worker.join();
  EXPECT_EQ(rc, 12);
}

TEST_F(CmdChannel, ACommandThatRanHereAndFailedIsNotRunAgain)
{
  dfResult = 231;   // an error the manager query would take as worth a retry
  Run r = run(17, "/dev/fs1", {"vrdf", "fs1"});
  EXPECT_EQ(r.rc, PelorToOruErrno(231));
  EXPECT_EQ(dfRuns, 1);
  EXPECT_EQ(managerQueries, 1);
}

TEST_F(CmdChannel, OnlyFailedForwardsStartAnotherAttempt)
{
  managerIsRemote = true;
  clientAcceptWaitSeconds = 1;
  Run r = run(17, "fs1", {"vrdf", "fs1"});
  // Ten forwards to a failing manager, each ended with a forwarded record,
  // after which the program waits for a call-back that never comes.
  EXPECT_EQ(forwards, 10);
  EXPECT_EQ(dfRuns, 0);
  EXPECT_EQ(r.rc, 110);
}

// A manager command whose forward to the configuration manager fails: the
// program gets the error at once instead of waiting for a call-back.
TEST_F(CmdChannel, FailedForwardToTheConfigurationManagerEndsTheCommand)
{
  cfgMgrIsHere = false;
  clientAcceptWaitSeconds = 30;
  Run r = run(30, "", {"vrlsmgr"});
  EXPECT_EQ(forwards, 1);
  EXPECT_EQ(r.rc, PelorToOruErrno(233));
  EXPECT_FALSE(r.err.empty());
}

// True when the program closed the connection s without a word (a reset
// when it closed with our bytes unread).
static bool closedByProgram(int s)
{
  char c;
  ssize_t n = recv(s, &c, 1, 0);
  bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
  close(s);
  return closed;
}

// The daemon's side: the program's request off the queue, with the
// call-back address the program listens on here.
static bool takeRequest(InitMessage* m)
{
  alignas(MessageHeader) unsigned char buf[MSG_MAX_SIZE] = {};
  int len = 0;
  if (GetMessage(reinterpret_cast<MessageHeader*>(buf), sizeof buf, 1, &len) != 0 ||
      !decodeInitMessage(buf, sizeof buf, m))
    return false;
  m->callback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return true;
}

// Call-backs that are not the daemon's are closed and the program waits on:
// one from a port that anyone may bind, one for another program, one that
// never says hello.  The daemon's own, after them, ends the command.
TEST_F(CmdChannel, CallBacksThatAreNotTheDaemonsAreRefused)
{
  clientAcceptWaitSeconds = 1;
  std::atomic<int> refused{0};
  std::thread daemon([&refused] {
    InitMessage m;
    if (!takeRequest(&m))
      return;
    unsigned char hello[CMD_HEADER_SIZE];
    encodeCmdHeader(CmdHeader{cmdHello, 0, m.pid}, hello);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(s, (sockaddr*)&m.callback, sizeof m.callback) == 0 &&
        write(s, hello, sizeof hello) == (ssize_t)sizeof hello)
      refused += closedByProgram(s);
    int fd = -1;
    if (socketConnect(m.callback, m.pid + 1, &fd) == 0)
      refused += closedByProgram(fd);
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bindReservedPort(s) == 0 && connect(s, (sockaddr*)&m.callback, sizeof m.callback) == 0)
      refused += closedByProgram(s);
    if (socketConnect(m.callback, m.pid, &fd) == 0)
      resetConnection(fd, m.pid, cmdFinalResult, 7);
  });
  ClientConnection conn;
  const char* words[] = {"vrdf"};
  int rc = runCommand(&conn, 17, "", 1, const_cast<char**>(words), nullptr);
  daemon.join();
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(conn.sock, -1);
}

// A daemon that ends after its call-back and before its final record (it
// stopped in the middle of the command) leaves the program a lost
// connection, which the one-command programs then say; when the command was
// forwarded, the daemon lost is the manager's on another node, not this
// node's, and the program says so.  Closed plainly or reset (a killed
// daemon's socket lingers 0 s), the end is the same.
TEST_F(CmdChannel, ADaemonEndingBeforeItsResultIsALostConnection)
{
  struct Case {
    bool forwarded, reset;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    std::thread daemon([c] {
      InitMessage m;
      if (!takeRequest(&m))
        return;
      int fd = -1;
      if (c.forwarded) {
        if (socketConnect(m.callback, m.pid, &fd) != 0)
          return;
        resetConnection(fd, m.pid, cmdForwarded, 0);
      }
      if (socketConnect(m.callback, m.pid, &fd) != 0)
        return;
      if (!c.reset) {
        linger l{0, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      close(fd);
    });
    ClientConnection conn;
    const char* words[] = {"vrrestripefs", "fs1", "-b"};
    testing::internal::CaptureStderr();
    int rc = runCommand(&conn, 13, "fs1", 3, const_cast<char**>(words), nullptr);
    sayLostManager(&conn);
    std::string said = testing::internal::GetCapturedStderr();
    daemon.join();
    SCOPED_TRACE(std::string(c.forwarded ? "forwarded" : "local") + (c.reset ? ", reset" : ", closed"));
    EXPECT_EQ(rc, CMD_E_LOST);
    EXPECT_EQ(conn.endedEarly, 1);
    EXPECT_EQ(conn.lostRemote, c.forwarded ? 1 : 0);
    EXPECT_EQ(said.find("The command was running on the file system manager at 127.0.0.1,") != std::string::npos,
              c.forwarded)
        << said;
    EXPECT_EQ(conn.sock, -1);
  }
}

// A daemon that was killed leaves its segment and queue behind: the
// program says so at once, whether the daemon was gone before the request
// was posted or ended while the program waited for its call-back.  A
// forwarded command is still called back by the manager.
TEST_F(CmdChannel, ADaemonThatEndedIsToldAtOnce)
{
  enum When { retired, beforePosting, afterTakingIt, afterForwarding };
  struct Case {
    const char* what;
    When when;
    int rc;
    const char* said;
  } cases[] = {
      {"retired", retired, CMD_E_NODAEMON, "Failed to connect to file system daemon: Connection refused"},
      {"gone before posting", beforePosting, CMD_E_NODAEMON,
       "Failed to connect to file system daemon: Connection refused"},
      {"ended after taking it", afterTakingIt, ECONNREFUSED,
       "Could not connect to file system daemon: Connection refused"},
      {"ended after forwarding", afterForwarding, 0, ""},
  };
  // Long enough that a wait which misses the daemon's end runs out only
  // after the test's own time.
  clientAcceptWaitSeconds = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t daemonPid = fork();
    if (daemonPid == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(daemonPid, 0);
    auto endDaemon = [daemonPid] {
      kill(daemonPid, SIGKILL);
      waitpid(daemonPid, nullptr, 0);
    };
    seg->daemonPid = c.when == retired ? SegDaemonRetired : daemonPid;
    if (c.when == beforePosting)
      endDaemon();
    std::atomic<bool> posted{false};
    std::thread daemon([&] {
      if (c.when == retired || c.when == beforePosting)
        return;
      InitMessage m;
      if (!takeRequest(&m))
        return;
      posted = true;
      int fd = -1;
      if (c.when == afterForwarding && socketConnect(m.callback, m.pid, &fd) == 0)
        resetConnection(fd, m.pid, cmdForwarded, 0);
      endDaemon();
      if (c.when == afterForwarding && socketConnect(m.callback, m.pid, &fd) == 0)
        resetConnection(fd, m.pid, cmdFinalResult, 0);
    });
    ClientConnection conn;
    const char* words[] = {"vrlsmgr", "fs1"};
    testing::internal::CaptureStderr();
    int rc = runCommand(&conn, 30, "", 2, const_cast<char**>(words), nullptr);
    std::string said = testing::internal::GetCapturedStderr();
    daemon.join();
    if (c.when == retired)
      endDaemon();
    EXPECT_EQ(rc, c.rc);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(posted.load(), c.when == afterTakingIt || c.when == afterForwarding);
    EXPECT_EQ(conn.daemonWatch, -1);
  }
  seg->daemonPid = 0;
}

TEST_F(CmdChannel, NoDaemonExitsWith127)
{
  setenv("KARV_QD_PATH", "/nonexistent/qd0", 1);
  EXPECT_EXIT(connectToDaemon(), ::testing::ExitedWithCode(127),
              "Failed to connect to file system daemon: Connection refused");
}

// A program of the test's own making, for answers the real client never
// sends: the daemon side runs RunClientCmd against it.
struct FakeProgram {
  int listenFd = -1, fd = -1;
  sockaddr_in addr{};
  FakeProgram()
  {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listenFd, (sockaddr*)&addr, sizeof addr);
    getsockname(listenFd, (sockaddr*)&addr, &len);
    listen(listenFd, 1);
  }
  ~FakeProgram()
  {
    close(fd);
    close(listenFd);
  }
  void accept() { fd = ::accept(listenFd, nullptr, nullptr); }
  CmdHeader header()
  {
    unsigned char h[CMD_HEADER_SIZE];
    EXPECT_TRUE(cmdReadAll(fd, h, sizeof h));
    return decodeCmdHeader(h);
  }
};

TEST_F(CmdChannel, ArgumentBlocksAreBoundedAndMustHoldTheirWords)
{
  struct Case {
    int argc, length;
    std::string words;
    Errno rc;
  } cases[] = {
      {3, 4, std::string("a\0b\0", 4), 22},               // says 3 words, holds 2
      {1, 1 << 30, "x", CMD_E_MSGSIZE},                  // an unbounded allocation
      {2, 6, std::string("ab\0c\0\0", 6), 22},           // not a code this table knows
  };
  for (const Case& c : cases) {
    FakeProgram prog;
    InitMessage m{};
    m.code = c.rc == 22 && c.argc == 2 ? 40 : 17;
    m.pid = getpid();   // the fake program is this process, which answers
    m.callback = prog.addr;
    Errno result = -1;
    std::thread daemon([&] { result = RunClientCmd(&m, -1, nullptr); });
    prog.accept();
    EXPECT_EQ(prog.header().type, cmdHello);
    EXPECT_EQ(prog.header().type, cmdSendArgs);
    unsigned char head[CMD_BLOCK_HEAD_SIZE];
    encodeCmdBlockHead(CmdBlockHead{17, c.argc, c.length, m.pid}, head);
    cmdWriteAll(prog.fd, head, sizeof head);
    cmdWriteAll(prog.fd, c.words.data(), (int)c.words.size());
    if (c.length > (int)c.words.size() && c.length < (1 << 20))
      shutdown(prog.fd, SHUT_WR);
    CmdHeader fin = prog.header();
    shutdown(prog.fd, SHUT_WR);
    daemon.join();
    EXPECT_EQ(fin.type, cmdFinalResult);
    EXPECT_EQ(fin.value, c.rc) << c.argc;
    EXPECT_EQ(result, c.rc);
    EXPECT_EQ(dfRuns, 0);
  }
}

}  // namespace
