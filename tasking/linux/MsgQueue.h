// The daemon's System V message queue: command programs and the daemon's
// own signal handler post shutdown (type 2) and command (type 3) requests;
// the thread "Msg queue worker" receives and dispatches them.  The sender
// side (SendMessage) is shared by the daemon and the command programs.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

constexpr int32_t MSG_QUEUE_KEY = 0x3627F1A5;
constexpr int MSG_QUEUE_MODE = 0200;          // write for the owner (root) only
constexpr int MSG_HEADER_SIZE = 8;
constexpr int MSG_MAX_PAYLOAD = 256;
constexpr int MSG_MAX_SIZE = MSG_HEADER_SIZE + MSG_MAX_PAYLOAD;

enum : uint8_t {
  MsgShutdown = 2,   // subtype 0, no payload
  MsgCommand = 3,    // subtype: the command code; payload: the command request
};

// The 8-byte header of every queue message, in memory; the payload follows
// it directly.  On the queue the header's bytes follow the platform's long
// message type word (see MsgQueueFormat.h).
struct MessageHeader {
  uint8_t type;
  uint8_t subtype;
  uint16_t pid;        // low 16 bits of the sender's pid (set by SendMessage)
  uint32_t session;    // the daemon's session id (set by SendMessage)
};
static_assert(sizeof(MessageHeader) == MSG_HEADER_SIZE, "header is 8 bytes");

// The queue's words of the shared segment header (session id, process
// group, queue key and id) and the thread statistics' count of queue
// messages.  Until the segment header exists they are one record of this
// process, reached only through msgQueueSegFields(), so that the header
// takes them over.
struct MsgQueueSegFields {
  uint32_t sessionId;
  int32_t processGroup;
  int32_t msgQueueKey;
  int32_t msgQueueId;           // -1 when there is no queue
  uint64_t msgQueueMessages;
};
MsgQueueSegFields* msgQueueSegFields();

// Start-up: records the daemon's session id and process group, removes a
// queue left with the key, creates the daemon's own (exclusive, root-owned,
// write for the owner only) and tells the kernel module.  Ends the process
// with exit code 106 when no queue can be made.
void CreateMsgQueue(uint32_t sessionId);
// Cleanup: removes the queue when there is one; the worker then ends.
Errno RemoveMsgQueue();

// Posts one message of `length` bytes (header included, at most 264).
// Returns 0, EIDRM (43) when there is no queue, EACCES when the queue found
// is not the daemon's, or the send's error number.  Error numbers of the
// queue routines are the platform's (Linux).
Errno SendMessage(MessageHeader* msg, int length);

// Receives the first message into buffer (room for size bytes), blocking
// when wait is nonzero.  Returns 0 with the message length in *length, or
// the error number with *length 0.  Messages longer than the buffer are
// taken off the queue, traced and dropped.
Errno GetMessage(MessageHeader* buffer, int size, unsigned int wait, int* length);
Errno CallGetMessage(MessageHeader* buffer, int size, unsigned int wait, int* length);

// The command service's two entry points for command requests (type 3): the
// body of the thread that runs one (it frees the copy it is given), and the
// answer to one that cannot run.  The daemon fills them at start
// (karvd/karvd_main.cpp); until then a request is refused unanswered.
struct MsgCommandHandlers {
  void (*run)(void* request);
  void (*refuse)(void* request);
};
void setMsgCommandHandlers(const MsgCommandHandlers& handlers);

// What HandleMessage did with one message.
enum MsgDisposition {
  msgShutdownStarted,      // a "Daemon shutdown" thread runs the shutdown
  msgShutdownOnWorker,     // no thread: the worker ran the shutdown itself
  msgShutdownIgnored,      // another session's shutdown
  msgCommandStarted,       // a "Command msg handler" thread runs the command
  msgCommandRefused,       // answered as refused (old session, no memory, no thread)
  msgDropped,              // an unknown type
};
MsgDisposition HandleMessage(MessageHeader* msg, int length);

// Body of the thread "Msg queue worker": receives and dispatches until the
// queue is removed.
void processMsgQBody(void* arg);
