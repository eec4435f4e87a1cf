// The queue of allocation messages for a checking node: batches of 200,
// a change of destination sends what was queued for the old one, a flush
// for another node sends nothing, and what a failed delivery means.  This
// program plays the checking node.
#include "cfgmgr/AllocMsgQueues.h"

#include <gtest/gtest.h>

#include <vector>

#include "classes/vrcomm/Vrc.h"
#include "fs/ll/LLMsg.h"
#include "stripe/StripeGroup.h"

using llmsg::ld32;
using llmsg::ld64;

namespace {

// The body is copied, because FlushQueue builds it in a local array that is gone once the flush
// returns.
struct Batch {
  int32_t node;
  std::vector<uint8_t> body;
};

// Every batch gets the same answer until a test changes it; batches and panics are kept in the
// order they came.
struct Checker {
  std::vector<Batch> batches;
  VrcReply answer;
  std::vector<Errno> panics;
} checker;

}  // namespace

// Takes the place of the sending function at link time, so it must stand outside the unnamed
// namespace.
void allocMsgSendBatch(StripeGroup*, int32_t node, const uint8_t* body, int len, VrcReply* replyP)
{
  checker.batches.push_back({node, std::vector<uint8_t>(body, body + len)});
  *replyP = checker.answer;
}

void allocMsgPanic(StripeGroup*, Errno err) { checker.panics.push_back(err); }

namespace {

constexpr int32_t Self = 1, A = 4, B = 7;

// myNodeAddr is a global that the queue's assertions compare with the destination. It is saved
// when the fixture is built, set to Self for the test and restored in TearDown.
class AllocMsgQueuesTest : public ::testing::Test {
 protected:
  int32_t savedNode = myNodeAddr;
  StripeGroup sg;
  AllocMsgQueues q{&sg};
  void SetUp() override
  {
    myNodeAddr = Self;
    checker = Checker();
    checker.answer.status = VrcReply::success;
  }
  void TearDown() override { myNodeAddr = savedNode; }
  // Queues sectors 1000, 1001 and so on, all on disk 2 with 3 subblocks, so that a message's place
  // in a batch shows in its sector.
  void put(int32_t node, int n)
  {
    for (int i = 0; i < n; i++)
      ASSERT_EQ(q.PutInQueue(node, 2, 1000 + i, 3), E_OK);
  }
  static int32_t count(const Batch& b) { return ld32(b.body.data(), amq::count); }
};

TEST_F(AllocMsgQueuesTest, TwoHundredAllocationsGoAsOneBatchAndTheNextStartsAnother)
{
  put(A, 201);
  ASSERT_EQ(checker.batches.size(), 1u);
  const Batch& b = checker.batches[0];
  EXPECT_EQ(b.node, A);
  EXPECT_EQ(count(b), 200);
  ASSERT_EQ(b.body.size(), size_t(amq::hdrLen + 200 * amq::msgLen));
  // Index 199 is the 200th message, queued with sector 1000 + 199 = 1199.
  const uint8_t* last = b.body.data() + amq::hdrLen + 199 * amq::msgLen;
  EXPECT_EQ(ld64(last, amq::msgSector), 1199);
  EXPECT_EQ(ld32(last, amq::msgDisk), 2);
  EXPECT_EQ(last[amq::msgSubblocks], 3);
  // The 201st message found an empty queue and waits there until FlushAll sends it.
  EXPECT_EQ(q.queue.nMsgs, 1);
  EXPECT_EQ(q.FlushAll(), E_OK);
  ASSERT_EQ(checker.batches.size(), 2u);
  EXPECT_EQ(count(checker.batches[1]), 1);
}

TEST_F(AllocMsgQueuesTest, ANewDestinationSendsWhatWasQueuedForTheOldOneFirst)
{
  put(A, 5);
  EXPECT_EQ(q.Flush(B), E_OK);   // addressed to A: nothing goes
  EXPECT_TRUE(checker.batches.empty());
  // The one message for B pushes out the five for A and stays queued itself.
  put(B, 1);
  ASSERT_EQ(checker.batches.size(), 1u);
  EXPECT_EQ(checker.batches[0].node, A);
  EXPECT_EQ(count(checker.batches[0]), 5);
  EXPECT_EQ(q.queue.toNode, B);
  EXPECT_EQ(q.Flush(B), E_OK);
  ASSERT_EQ(checker.batches.size(), 2u);
  EXPECT_EQ(checker.batches[1].node, B);
  EXPECT_EQ(q.Flush(B), E_OK);   // empty: nothing more
  EXPECT_EQ(checker.batches.size(), 2u);
}

TEST_F(AllocMsgQueuesTest, AFailedDeliveryPanicsUnlessTheCheckIsGone)
{
  struct Case {
    VrcReply::VrcMsgStatus status;
    Errno err;
    Errno result;
    Errno panic;   // 0: none
  } cases[] = {
      {VrcReply::handler_error, E_NOT_MANAGER, E_OK, 0},
      {VrcReply::handler_error, E_NODEV, E_OK, 0},
      {VrcReply::handler_error, E_NOSPC, E_PANIC, E_NOSPC},
      {VrcReply::node_failed, E_NODE_FAILED, E_OK, 0},
      {VrcReply::send_failed, E_IO, E_PANIC, E_IO},
      {VrcReply::recv_failed, E_OK, E_PANIC, E_IO},
  };
  for (const Case& c : cases) {
    // Also forgets the panics of the case before, so each case sees just its own.
    checker = Checker();
    checker.answer.status = c.status;
    checker.answer.err = c.err;
    // A single message stays below the batch size, so the prepared answer is first met in
    // FlushAll.
    put(A, 1);
    EXPECT_EQ(q.FlushAll(), c.result) << c.status << "/" << c.err;
    EXPECT_EQ(q.queue.nMsgs, 0);   // dropped whatever the outcome
    if (c.panic == 0)
      EXPECT_TRUE(checker.panics.empty());
    else
      EXPECT_EQ(checker.panics, std::vector<Errno>{c.panic});
  }
}

TEST_F(AllocMsgQueuesTest, TheTableSerialisesAsItsCountAndParts)
{
  fspart parts[] = {{0, 3, A}, {4, 9, B}};
  Errno e = E_OK;
  AllocMsgDest d(2, parts, &e);
  ASSERT_EQ(e, E_OK);
  ASSERT_EQ(d.calcSize(), 4 + 2 * 12);
  std::vector<uint8_t> buf(size_t(d.calcSize()));
  d.copy(buf.data());
  EXPECT_EQ(ld32(buf.data(), 0), 2);
  // The second part starts at 4 + 12 = 16, after the count and the first part.
  EXPECT_EQ(ld32(buf.data(), 4 + 12 + amq::partFirst), 4);
  EXPECT_EQ(ld32(buf.data(), 4 + 12 + amq::partLast), 9);
  EXPECT_EQ(ld32(buf.data(), 4 + 12 + amq::partNode), B);
  // An empty table accepts a null parts pointer and serialises to its 4-byte count alone.
  AllocMsgDest none(0, nullptr, &e);
  EXPECT_EQ(none.calcSize(), 4);
}

}  // namespace
