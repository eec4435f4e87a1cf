// The daemon's message queue: creation at start-up, the shared sender, the
// receiver and the worker's dispatch (see MsgQueue.h).
//
// Only root may write the queue: it is created exclusively, owned by root,
// with write permission for the owner alone, and senders check that the
// queue they found is still that one.  The session id in each message only
// tells requests of this daemon from those of an earlier one; it is not a
// credential.
#include "tasking/linux/MsgQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "logger/Assert.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/Cleanup.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/linux/MsgQueueFormat.h"

namespace {

MsgQueueSegFields ownFields = {0, -1, MSG_QUEUE_KEY, -1, 0};

constexpr int CREATE_ATTEMPTS = 3;

// Is the queue owned and created by root, with write for the owner only?
bool isDaemonQueue(int id)
{
  struct msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) != 0)
    return false;
  return ds.msg_perm.uid == 0 && ds.msg_perm.cuid == 0 &&
         (ds.msg_perm.mode & 0777) == MSG_QUEUE_MODE;
}

// Removes whatever queue has the key, then creates the daemon's own.
// Returns the id, or -1 with errno set.
int makeOwnQueue(key_t key)
{
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; attempt++) {
    int old = msgget(key, 0);
    if (old >= 0) {
      TRACE_X(TRACE_MSG, 0, 0x30C00001,
              "CreateMsgQueue: removing queue id %d left with the key (%s)", old,
              isDaemonQueue(old) ? "an earlier daemon's" : "not the daemon's");
      msgctl(old, IPC_RMID, nullptr);
    }
    int id = msgget(key, IPC_CREAT | IPC_EXCL | MSG_QUEUE_MODE);
    if (id >= 0) {
      if (isDaemonQueue(id))
        return id;
      msgctl(id, IPC_RMID, nullptr);
      errno = EACCES;
      return -1;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1;
}

}  // namespace

MsgQueueSegFields* msgQueueSegFields()
{
  return &ownFields;
}

void CreateMsgQueue(uint32_t sessionId)
{
  MsgQueueSegFields* f = msgQueueSegFields();
  f->sessionId = sessionId;
  f->processGroup = getpgrp();
  f->msgQueueKey = MSG_QUEUE_KEY;
  f->msgQueueId = makeOwnQueue(f->msgQueueKey);
  if (f->msgQueueId == -1) {
    int err = errno;
    consprintf(stderr, "%s: %s\n",
               CatGets(18, 16, "Could not create message queue for main process"),
               std::strerror(err));
    DaemonShuttingDown = 1;
    std::exit(106);
  }
  TRACE_X(TRACE_TASKING, 0, 0x30C00002, "CreateMsgQueue: id %d", f->msgQueueId);
  kxSetCommState(1);
}

Errno RemoveMsgQueue()
{
  MsgQueueSegFields* f = msgQueueSegFields();
  if (f->msgQueueId == -1)
    return E_OK;
  int rc = msgctl(f->msgQueueId, IPC_RMID, nullptr) == 0 ? 0 : errno;
  TRACE_X(TRACE_TASKING, 0, 0x30C00003, "RemoveMsgQueue: id %d rc %d", f->msgQueueId, rc);
  if (rc == 0)
    f->msgQueueId = -1;
  return rc;
}

Errno SendMessage(MessageHeader* msg, int length)
{
  ASSERT((unsigned)(length - MSG_HEADER_SIZE) <= MSG_MAX_PAYLOAD);
  MsgQueueSegFields* f = msgQueueSegFields();
  int id = f->msgQueueId;
  if (id == -1)
    return EIDRM;
  if (!isDaemonQueue(id))
    return EACCES;
  msg->pid = (uint16_t)getpid();
  msg->session = f->sessionId;

  MsgQueueWire wire;
  wire.mtype = msgTypeWord(*msg);
  encodeMessageHeader(*msg, wire.text);
  std::memcpy(wire.text + MSG_HEADER_SIZE, msg + 1, (size_t)(length - MSG_HEADER_SIZE));
  while (msgsnd(id, &wire, (size_t)length, 0) != 0)
    if (errno != EINTR)
      return errno;
  sched_yield();
  return E_OK;
}

Errno GetMessage(MessageHeader* buffer, int size, unsigned int wait, int* length)
{
  MsgQueueSegFields* f = msgQueueSegFields();
  ASSERT(getpgrp() == f->processGroup);
  int room = size < MSG_MAX_SIZE ? size : MSG_MAX_SIZE;
  int flags = wait ? 0 : IPC_NOWAIT;
  MsgQueueWire wire;
  for (;;) {
    TRACE_X(TRACE_MSG, 1, 0x30C00004, "GetMessage: receiving on queue id %d", f->msgQueueId);
    ssize_t n = msgrcv(f->msgQueueId, &wire, (size_t)room, 0, flags);
    if (n >= 0) {
      *buffer = decodeMessageHeader(wire.text, (int)n);
      if (n > MSG_HEADER_SIZE)
        std::memcpy(buffer + 1, wire.text + MSG_HEADER_SIZE, (size_t)n - MSG_HEADER_SIZE);
      *length = (int)n;
      TRACE_X(TRACE_MSG, 1, 0x30C00005, "GetMessage: type %d subtype %d pid %d length %d",
              buffer->type, buffer->subtype, buffer->pid, *length);
      return E_OK;
    }
    int err = errno;
    if (err == EINTR)
      continue;
    if (err == E2BIG) {
      // Too long for the buffer: take it off the queue cut short and drop
      // it, so that the messages behind it are served.
      msgrcv(f->msgQueueId, &wire, (size_t)room, 0, flags | MSG_NOERROR);
      TRACE_X(TRACE_MSG, 0, 0x30C00006, "GetMessage: dropped a message longer than %d bytes",
              room);
      continue;
    }
    TRACE_X(TRACE_MSG, 1, 0x30C00007, "GetMessage: error %d", err);
    *length = 0;
    return err;
  }
}

Errno CallGetMessage(MessageHeader* buffer, int size, unsigned int wait, int* length)
{
  return GetMessage(buffer, size, wait, length);
}

// The daemon's orderly shutdown, null in programs without it.
#pragma weak CloseFS

namespace {
MsgCommandHandlers commandHandlers;
}

void setMsgCommandHandlers(const MsgCommandHandlers& handlers)
{
  commandHandlers = handlers;
}

// A command request that cannot run is answered as refused, when the command
// service is there to answer.
static void refuseCommand(MessageHeader* msg)
{
  if (commandHandlers.refuse != nullptr)
    commandHandlers.refuse(msg);
}

MsgDisposition HandleMessage(MessageHeader* msg, int length)
{
  uint32_t session = msgQueueSegFields()->sessionId;
  switch (msg->type) {
    case MsgShutdown:
      if (msg->session != session || CloseFS == nullptr)
        return msgShutdownIgnored;
      if (newThread(thnDaemonShutdown, CloseFS, nullptr, ThPoolNone))
        return msgShutdownStarted;
      Thread::changeName(thnDaemonShutdown);
      CloseFS(nullptr);
      return msgShutdownOnWorker;

    case MsgCommand: {
      if (msg->session != session || commandHandlers.run == nullptr) {
        refuseCommand(msg);
        return msgCommandRefused;
      }
      // The copy has the queue's whole payload room, zero beyond the
      // message, so that the command thread never reads past it.
      void* copy = std::calloc(1, MSG_MAX_SIZE);
      if (copy) {
        std::memcpy(copy, msg, (size_t)length);
        if (newThread(thnCommandMsgHandler, commandHandlers.run, copy, ThPoolNone))
          return msgCommandStarted;
      }
      std::free(copy);
      refuseCommand(msg);
      return msgCommandRefused;
    }

    default: {
      unsigned int w[5] = {};
      if (length > MSG_HEADER_SIZE)
        std::memcpy(w, msg + 1,
                    std::min((size_t)(length - MSG_HEADER_SIZE), sizeof w));
      TRACE_X(TRACE_MSG, 0, 0x30C00008, "HandleMessage: unknown type %d: %08X %08X %08X %08X %08X",
              msg->type, w[0], w[1], w[2], w[3], w[4]);
      return msgDropped;
    }
  }
}

// The worker's status shows in thread dumps while it waits for a message.
static void setWorkerStatus(ThreadStatus st)
{
  if (Thread* t = Thread::currentThP())
    t->status = st;
}

void processMsgQBody(void* arg)
{
  alignas(MessageHeader) unsigned char buffer[MSG_MAX_SIZE] = {};
  MessageHeader* msg = reinterpret_cast<MessageHeader*>(buffer);
  int length = 0;
  Errno rc;
  for (;;) {
    setWorkerStatus(statIdle);
    rc = GetMessage(msg, MSG_MAX_SIZE, 1, &length);
    setWorkerStatus(statRunning);
    // Only a receive error ends the worker: any local process can post a
    // message with nothing after its type word, and that reads as length 0.
    if (rc != 0)
      break;
    msgQueueSegFields()->msgQueueMessages++;
    HandleMessage(msg, length);
  }
  TRACE_X(TRACE_MSG, 0, 0x30C00009, "processMsgQBody: ends, error %d length %d", rc, length);
}
