// The command programs' client library: attach to the daemon through the
// control device and its shared segment, post the command request on the
// daemon's message queue, accept the daemon's call-back and serve its
// records until the final result, which becomes the program's exit status.
#pragma once

#include <netinet/in.h>

#include "classes/basic/Errno.h"

struct ClientConnection {
  sockaddr_in listenerAddress{};
  int sock = -1;
  int listenSock = -1;
  int pid = 0;
  int requestSent = 0;
  int forwarded = 0;     // the next call-back comes from the manager
  int answered = 0;      // the result is the daemon's own (its numbering),
                         // not an error of this side's calls
  int endedEarly = 0;    // the call-back ended before the daemon's final
                         // record (the daemon stopped in the command)
  int code = 0;          // the command's code
  sockaddr_in daemonAddr{};  // where the last call-back came from
  int lostRemote = 0;    // the lost call-back was another node's daemon
                         // (the manager that the command was forwarded to)
  int daemonWatch = -1;  // a pidfd of the daemon the request went to, -1
                         // when its pid is unknown
};

// After "Lost connection to file system daemon.": when the daemon lost was
// the manager on another node, which one, and that the command may not have
// finished (this node's own daemon is not what ended).
void sayLostManager(const ClientConnection* conn);

// attachKernel, or "Failed to connect to file system daemon: ..." and exit
// status 127.
void connectToDaemon();
// 0, 2 when the daemon cannot be reached, or EPERM when the module refuses a
// caller without superuser rights.
int attachKernel();
void detachKernel();

// Runs one command: 0, the command's result, 127 when the request cannot be
// posted, or a local error number.  device may be null; callback (null: none)
// receives the values of call-back records, and a nonzero return ends the
// command with it.
int runCommand(ClientConnection* conn, int code, const char* device, int argc, char** argv,
               int (*callback)(int value));
int finishCommand(ClientConnection* conn, int status);
// The exit status of a command's result: the result when it fits in a
// status, else 1, so that no failure exits 0.
int exitStatusOf(int result);
// The whole of a test client for a command that no command program sends:
// root only (the daemon's segment is), command code for the file system
// named by argv[1] with argv as its command line, the dialogue relayed; the
// exit status of the daemon's result.
int runTestClient(int code, int argc, char** argv);
// True when argv[0]'s base name begins with "qx".
bool adminNameExitCode(ClientConnection* conn, char** argv);

int readFully(int fd, void* buffer, int n);
int sendAll(ClientConnection* conn, int sock, const void* buffer, int n);
int recvAll(ClientConnection* conn, int sock, void* buffer, int n);

// Seconds of one wait for the call-back (30; tests shorten it).
extern int clientAcceptWaitSeconds;
