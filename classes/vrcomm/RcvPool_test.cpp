// The receive pool's choice of work: classes without an active message go
// first, every class with waiting messages gets a worker, surplus workers
// leave as their classes drain.
#include <gtest/gtest.h>

#include "classes/vrcomm/TcpConnReceiver.h"

namespace {

RcvMsg* msgOf(int cls)
{
  auto* m = new RcvMsg;
  m->rcvClass = cls;
  return m;
}

TEST(RcvPool, IdleClassGoesFirst)
{
  RcvPool pool;
  RcvWorker w(&pool);
  RcvWorker* idle = nullptr;
  pool.n_workers = 1;
  pool.n_active[5] = 1;                 // a class-A message is being handled
  RcvMsg* a2 = msgOf(5);
  RcvMsg* b = msgOf(6);
  pool.mx.acquire();
  pool.queueLocked(a2, &idle);
  pool.queueLocked(b, &idle);
  pool.mx.release();
  EXPECT_EQ(pool.get_next_waiting_message(&w), b);
  EXPECT_EQ(pool.get_next_waiting_message(&w), a2);
  EXPECT_EQ(pool.get_next_waiting_message(&w), nullptr);
  EXPECT_EQ(pool.idleP, &w);            // no work: the worker went idle
  delete a2;
  delete b;
}

TEST(RcvPool, EveryWaitingClassGetsAWorkerAndSurplusLeaves)
{
  RcvPool pool;
  pool.max_workers = 1;
  pool.n_workers = 1;
  pool.n_active[2] = 1;
  pool.assigned[2] = true;              // the one worker is busy
  RcvWorker* idle = nullptr;
  int due = 0;
  RcvMsg* msgs[10];
  pool.mx.acquire();
  for (int i = 0; i < 10; i++)
    due += pool.queueLocked(msgs[i] = msgOf(10 + i), &idle);
  // A second message of a class that has a worker assigned adds none.
  RcvMsg* again = msgOf(10);
  due += pool.queueLocked(again, &idle);
  pool.mx.release();
  EXPECT_EQ(due, 10);
  EXPECT_EQ(pool.n_workers, 11);
  RcvWorker w(&pool);
  // Class 10 has a message waiting behind the finished one: its worker stays.
  EXPECT_EQ(pool.get_next_waiting_message(&w), msgs[0]);
  EXPECT_EQ(pool.message_finished(10), 0);
  EXPECT_EQ(pool.n_workers, 11);
  for (int i = 1; i < 10; i++) {
    RcvMsg* m = pool.get_next_waiting_message(&w);
    EXPECT_EQ(pool.message_finished(m->rcvClass), 1);
  }
  EXPECT_EQ(pool.get_next_waiting_message(&w), again);
  EXPECT_EQ(pool.message_finished(10), 1);
  EXPECT_EQ(pool.n_workers, 1);
  EXPECT_FALSE(pool.assigned[10]);
  for (RcvMsg* m : msgs)
    delete m;
  delete again;
}

}  // namespace
