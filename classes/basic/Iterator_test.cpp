// Iterators over a locked list: removal of the element an iterator stands
// on and of its neighbours, several iterators at once, and walkers that
// drop the mutex between elements while another thread removes elements.
#include "classes/basic/Iterator.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "classes/basic/MutexNames.h"
#include "tasking/Cleanup.h"
#include "tasking/Thread.h"

namespace {

// A plain lock that knows its holder, standing for the list's mutex.
struct PthreadLock {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<bool> held{false};
  pthread_t owner{};
  void lock()
  {
    pthread_mutex_lock(&m);
    owner = pthread_self();
    held = true;
  }
  void unlock()
  {
    held = false;
    pthread_mutex_unlock(&m);
  }
};

bool lockHeldByCaller(const PthreadLock& l)
{
  return l.held && pthread_equal(l.owner, pthread_self());
}

struct Node {
  int value;
  Node* next;
  Node* prev;
  bool removed;
};

void* successorOf(void* e)
{
  return static_cast<Node*>(e)->next;
}

// A doubly linked list whose owner follows the removal protocol.
struct List {
  PthreadLock lock;
  IteratorAnchorT<PthreadLock> anchor{&lock, successorOf};
  std::vector<Node> nodes;
  Node* head = nullptr;

  explicit List(int n) : nodes(n)
  {
    for (int i = n - 1; i >= 0; i--) {
      nodes[i] = Node{i, head, nullptr, false};
      if (head != nullptr)
        head->prev = &nodes[i];
      head = &nodes[i];
    }
  }
  // Caller holds the lock.
  void remove(int i)
  {
    Node* e = &nodes[i];
    anchor.fix(e, e->next);
    if (e->prev != nullptr)
      e->prev->next = e->next;
    else
      head = e->next;
    if (e->next != nullptr)
      e->next->prev = e->prev;
    e->removed = true;
  }
};

int valueOf(void* e)
{
  return e == nullptr ? -1 : static_cast<Node*>(e)->value;
}

using It = IteratorT<PthreadLock>;

}  // namespace

TEST(Iterator, RemovalAroundTheIteratorsPosition)
{
  List l(6);
  l.lock.lock();
  It* a = l.anchor.newIterator(l.head);
  It* b = l.anchor.newIterator(l.head);
  EXPECT_EQ(valueOf(a->getNext()), 0);
  EXPECT_EQ(valueOf(b->getNext()), 0);   // both now stand on 1

  l.remove(0);   // the element just returned: no effect
  l.remove(1);   // the element both stand on: both move to 2
  EXPECT_EQ(valueOf(a->getNext()), 2);
  l.remove(4);   // a neighbour ahead of a (a stands on 3)
  EXPECT_EQ(valueOf(a->getNext()), 3);
  EXPECT_EQ(valueOf(a->getNext()), 5);
  EXPECT_EQ(a->getNext(), nullptr);
  EXPECT_EQ(a->getNext(), nullptr);   // stays at the end
  EXPECT_EQ(valueOf(b->getNext()), 2);
  l.remove(3);   // b stands on 3
  l.remove(5);   // ... and then on 5, which goes too
  EXPECT_EQ(b->getNext(), nullptr);
  a->end();
  b->end();
  l.lock.unlock();
}

TEST(Iterator, EndUnlinksAnyOpenIterator)
{
  List l(3);
  l.lock.lock();
  It* its[3];
  for (auto& it : its)
    it = l.anchor.newIterator(l.head);
  its[1]->end();   // from the middle of the anchor's list
  l.remove(0);
  EXPECT_EQ(valueOf(its[0]->getNext()), 1);
  EXPECT_EQ(valueOf(its[2]->getNext()), 1);
  its[2]->end();
  its[0]->end();
  l.lock.unlock();
}

TEST(Iterator, WalkersThatDropTheMutexNeverSeeRemovedElements)
{
  const int n = 20000;
  List l(n);
  std::atomic<int> failures{0};
  auto walk = [&] {
    l.lock.lock();
    It* it = l.anchor.newIterator(l.head);
    int last = -1;
    for (;;) {
      void* e = it->getNext();
      if (e == nullptr)
        break;
      Node* node = static_cast<Node*>(e);
      if (node->removed || node->value <= last)
        failures++;
      last = node->value;
      l.lock.unlock();   // work on the element without the list's mutex
      std::this_thread::yield();
      l.lock.lock();
    }
    it->end();
    l.lock.unlock();
  };
  std::vector<std::thread> walkers;
  for (int i = 0; i < 4; i++)
    walkers.emplace_back(walk);
  std::thread remover([&] {
    unsigned seed = 1;
    for (int k = 0; k < n / 2; k++) {
      seed = seed * 1103515245u + 12345u;
      int i = (seed >> 8) % n;
      l.lock.lock();
      if (!l.nodes[i].removed)
        l.remove(i);
      l.lock.unlock();
    }
  });
  for (auto& w : walkers)
    w.join();
  remover.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(IteratorDeathTest, MisuseIsAnAssertion)
{
  List l(2);
  l.lock.lock();
  It* it = l.anchor.newIterator(l.head);
  l.lock.unlock();
  EXPECT_DEATH(it->getNext(), "lockHeldByCaller");

  l.lock.lock();
  It* stray = new It(&l.anchor, l.head, nullptr);   // never linked to the anchor
  EXPECT_DEATH(stray->end(), "\\*iterPP != NULL");
  EXPECT_DEATH(delete it, "anchorP == NULL");
  it->end();
  EXPECT_DEATH(It().end(), "anchorP != __null");
  l.lock.unlock();
}

// The daemon's anchors over a ThMutex: a registered thread must hold the
// mutex, a thread without a record is not checked, and nothing is checked
// once the daemon shuts down.
TEST(IteratorDeathTest, ThMutexAnchorChecksRegisteredThreadsOnly)
{
  Node n{0, nullptr, nullptr, false};
  ThMutex m(mtxUnknown);
  IteratorAnchor anchor(&m, successorOf);
  Iterator* it = anchor.newIterator(&n);   // this thread has no record
  EXPECT_EQ(valueOf(it->getNext()), 0);
  EXPECT_DEATH(
      {
        ThreadRegisterMain();
        ThreadsInitialized = 1;
        m.acquire();
        it->getNext();
        m.release();
        DaemonShuttingDown = 1;
        it->getNext();
        DaemonShuttingDown = 0;
        std::fprintf(stderr, "checked only when it counts\n");
        it->getNext();
      },
      "checked only when it counts.*lockHeldByCaller");
  it->end();
}
