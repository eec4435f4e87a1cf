// Tests of the daemon's message queue.  Every test runs in an IPC namespace
// of its own, so the real key never meets queues of other processes on this
// machine.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>

#include "tasking/linux/MsgQueue.h"
#include "tasking/linux/MsgQueueFormat.h"

namespace {

constexpr uint32_t SESSION = 0x4321ABCD;

class MsgQueueTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    if (unshare(CLONE_NEWIPC) != 0)
      GTEST_SKIP() << "no IPC namespace of our own: " << std::strerror(errno);
    *msgQueueSegFields() = MsgQueueSegFields{0, -1, MSG_QUEUE_KEY, -1, 0};
  }

  static msqid_ds stat(int id)
  {
    msqid_ds ds{};
    EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0) << std::strerror(errno);
    return ds;
  }

  // A message with the given header and payload, as sent by someone else.
  static void postRaw(int id, uint8_t type, uint32_t session, int payload)
  {
    struct {
      long mtype;
      unsigned char text[2 * MSG_MAX_SIZE];
    } w{};
    ASSERT_LE(MSG_HEADER_SIZE + payload, (int)sizeof w.text);
    MessageHeader h{type, 0, 1, session};
    w.mtype = msgTypeWord(h);
    encodeMessageHeader(h, w.text);
    ASSERT_EQ(msgsnd(id, &w, (size_t)(MSG_HEADER_SIZE + payload), 0), 0);
  }

  struct Message {
    MessageHeader header;
    unsigned char payload[MSG_MAX_PAYLOAD];
  };
};

TEST_F(MsgQueueTest, CreatesOwnQueueWithTheKeyRootOwnedAndWriteOnly)
{
  CreateMsgQueue(SESSION);
  MsgQueueSegFields* f = msgQueueSegFields();
  ASSERT_GE(f->msgQueueId, 0);
  EXPECT_EQ(f->msgQueueKey, 0x3627F1A5);
  EXPECT_EQ(msgget(0x3627F1A5, 0), f->msgQueueId);
  msqid_ds ds = stat(f->msgQueueId);
  EXPECT_EQ(ds.msg_perm.uid, 0u);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0200u);
  EXPECT_EQ(f->sessionId, SESSION);
  EXPECT_EQ(RemoveMsgQueue(), 0);
  EXPECT_EQ(f->msgQueueId, -1);
  EXPECT_EQ(msgget(0x3627F1A5, 0), -1);
}

TEST_F(MsgQueueTest, QueueLeftByAnotherUserIsReplacedNotReused)
{
  // What a local user could leave: the key, world access, a forged request.
  int planted = msgget(MSG_QUEUE_KEY, IPC_CREAT | 0666);
  ASSERT_GE(planted, 0);
  msqid_ds ds = stat(planted);
  ds.msg_perm.uid = 65534;
  ASSERT_EQ(msgctl(planted, IPC_SET, &ds), 0);
  postRaw(planted, MsgShutdown, SESSION, 0);

  CreateMsgQueue(SESSION);
  int id = msgQueueSegFields()->msgQueueId;
  EXPECT_NE(id, planted);
  EXPECT_EQ(msgctl(planted, IPC_STAT, &ds), -1);
  ds = stat(id);
  EXPECT_EQ(ds.msg_qnum, 0u);
  EXPECT_EQ(ds.msg_perm.uid, 0u);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0200u);
}

TEST_F(MsgQueueTest, FullMessageRoundTripsAndIsByteExactOnTheQueue)
{
  CreateMsgQueue(SESSION);
  Message m{};
  m.header.type = MsgCommand;
  m.header.subtype = 24;
  for (int i = 0; i < MSG_MAX_PAYLOAD; i++)
    m.payload[i] = (unsigned char)i;
  ASSERT_EQ(SendMessage(&m.header, MSG_MAX_SIZE), 0);

  Message r{};
  int length = -1;
  ASSERT_EQ(GetMessage(&r.header, MSG_MAX_SIZE, 0, &length), 0);
  EXPECT_EQ(length, 264);
  EXPECT_EQ(r.header.type, MsgCommand);
  EXPECT_EQ(r.header.subtype, 24);
  EXPECT_EQ(r.header.pid, (uint16_t)getpid());
  EXPECT_EQ(r.header.session, SESSION);
  EXPECT_EQ(std::memcmp(r.payload, m.payload, MSG_MAX_PAYLOAD), 0);

  // On the queue: the long type word, then the 8 header bytes.
  MessageHeader s{MsgShutdown, 0, 0, 0};
  ASSERT_EQ(SendMessage(&s, MSG_HEADER_SIZE), 0);
  MsgQueueWire w{};
  ASSERT_EQ(msgrcv(msgQueueSegFields()->msgQueueId, &w, MSG_MAX_SIZE, 0, IPC_NOWAIT), 8);
  uint16_t pid = (uint16_t)getpid();
  EXPECT_EQ(w.mtype, (long)(2u | (uint32_t)pid << 16));
  const unsigned char want[8] = {2, 0, (unsigned char)pid, (unsigned char)(pid >> 8),
                                 0xCD, 0xAB, 0x21, 0x43};
  EXPECT_EQ(std::memcmp(w.text, want, 8), 0);

  EXPECT_EQ(GetMessage(&r.header, MSG_MAX_SIZE, 0, &length), ENOMSG);
  EXPECT_EQ(length, 0);
}

TEST_F(MsgQueueTest, SendErrors)
{
  MessageHeader h{MsgShutdown, 0, 0, 0};
  EXPECT_EQ(SendMessage(&h, MSG_HEADER_SIZE), 43);   // no queue

  CreateMsgQueue(SESSION);
  msqid_ds ds = stat(msgQueueSegFields()->msgQueueId);
  ds.msg_perm.mode = 0622;
  ASSERT_EQ(msgctl(msgQueueSegFields()->msgQueueId, IPC_SET, &ds), 0);
  EXPECT_EQ(SendMessage(&h, MSG_HEADER_SIZE), 13);    // not the daemon's queue any more
}

TEST_F(MsgQueueTest, OversizeOrUndersizeSendIsAnAssertion)
{
  CreateMsgQueue(SESSION);
  Message m{};
  m.header.type = MsgCommand;
  EXPECT_DEATH(SendMessage(&m.header, MSG_MAX_SIZE + 1), "Assert exp");
  EXPECT_DEATH(SendMessage(&m.header, MSG_HEADER_SIZE - 1), "Assert exp");
}

TEST_F(MsgQueueTest, NoQueueEndsTheProcessWith106)
{
  EXPECT_EXIT(
      {
        FILE* f = std::fopen("/proc/sys/kernel/msgmni", "w");
        if (f) {
          std::fputs("0\n", f);
          std::fclose(f);
        }
        CreateMsgQueue(SESSION);
      },
      ::testing::ExitedWithCode(106), "Could not create message queue for main process: ");
}

TEST_F(MsgQueueTest, RequestsOfAnotherSessionAreNotRun)
{
  CreateMsgQueue(SESSION);
  Message m{};
  m.header = MessageHeader{MsgShutdown, 0, 1, SESSION + 1};
  EXPECT_EQ(HandleMessage(&m.header, MSG_HEADER_SIZE), msgShutdownIgnored);
  m.header = MessageHeader{MsgCommand, 24, 1, SESSION + 1};
  EXPECT_EQ(HandleMessage(&m.header, MSG_HEADER_SIZE + 40), msgCommandRefused);
  m.header = MessageHeader{7, 0, 1, SESSION};
  EXPECT_EQ(HandleMessage(&m.header, MSG_HEADER_SIZE + 20), msgDropped);
}

// Command requests reach the command service only through the entry points
// that the start-up filled: without them a request is refused; with them a
// request of another session goes to the refusal.
TEST_F(MsgQueueTest, CommandRequestsGoToTheFilledHandlers)
{
  CreateMsgQueue(SESSION);
  static int refused;
  refused = 0;
  Message m{};
  m.header = MessageHeader{MsgCommand, 24, 1, SESSION};
  setMsgCommandHandlers({});
  EXPECT_EQ(HandleMessage(&m.header, MSG_HEADER_SIZE + 40), msgCommandRefused);
  setMsgCommandHandlers({[](void* copy) { std::free(copy); }, [](void*) { refused++; }});
  m.header.session = SESSION + 1;
  EXPECT_EQ(HandleMessage(&m.header, MSG_HEADER_SIZE + 40), msgCommandRefused);
  EXPECT_EQ(refused, 1);
  setMsgCommandHandlers({});
}

TEST_F(MsgQueueTest, WorkerServesMessagesOfAnyLengthUntilRemoved)
{
  CreateMsgQueue(SESSION);
  int id = msgQueueSegFields()->msgQueueId;
  // Texts after the type word as any local process may post them: none, a
  // byte, part of a header, and the largest the worker takes.
  for (int text : {0, 1, MSG_HEADER_SIZE - 1, MSG_MAX_SIZE}) {
    struct {
      long mtype;
      unsigned char text[MSG_MAX_SIZE];
    } w{};
    w.mtype = 7;
    w.text[0] = 7;
    ASSERT_EQ(msgsnd(id, &w, (size_t)text, 0), 0) << text;
  }
  postRaw(id, 7, SESSION, 20);
  postRaw(id, 9, SESSION, MSG_MAX_PAYLOAD + 40);    // too long for the worker
  postRaw(id, MsgShutdown, SESSION + 1, 0);          // an earlier daemon's shutdown
  postRaw(id, 7, SESSION, 0);

  std::thread worker(processMsgQBody, nullptr);
  while (stat(id).msg_qnum != 0)
    usleep(1000);
  ASSERT_EQ(RemoveMsgQueue(), 0);
  worker.join();
  EXPECT_EQ(msgQueueSegFields()->msgQueueMessages, 7u);
}

}  // namespace
