// The receiver thread that reads every connection's messages with one poll,
// and the receive pool that runs each message in the receiver thread or on a
// receive worker, at least one worker for every class with waiting messages.
#pragma once

#include <poll.h>

#include "classes/vrcomm/TcpConn.h"

constexpr int MAX_POLLFD_NUM = 8192;

struct RcvMsg {
  TcpConn* conn;
  int rcvClass = -1;
  VrcMsgHeader hdr;
  uint8_t rawHdr[VrcMsgHeader::SIZE];
  MsgDataBuf data;
  NodeIncarnation inc;
  RcvMsg* nextP = nullptr;      // waiting list
};

enum ReceiverLevel { rmAuto = 0, rmPoll = 2 };

struct SockRecord {
  int sock;
  TcpConn* conn;
  int fdListIndex;
  SockRecord* chainP;
};

class TcpConnReceiver {
 public:
  ThMutex mx{mtxTcpReceiver};
  ThCond readyCond{&mx, cvReceiverThreadReady};
  SockRecord* buckets[256] = {};
  int receiveEnabled = 0;
  int rcvWaiting = 0, nHoles = 0, stalePoll = 0, nFDs = 0;
  ReceiverLevel level = rmAuto;
  int rmWaiters = 0;
  struct pollfd fds[MAX_POLLFD_NUM + 1];
  uint32_t histogram[MAX_POLLFD_NUM + 1] = {};
  int wakeFd = -1;

  static Errno startReceive();
  static void enableReceive();
  static void waitForRcvEnable();
  static void receiverThreadWait();
  static void addConn(int sock, TcpConn* c);
  static void delConn(int sock);
  void receiver();
  void dump();

 private:
  void wake();
  SockRecord* findRec(int sock);
  void compact();
};
extern TcpConnReceiver* theReceiver;

class RcvWorker;
class RcvPool {
 public:
  ThMutex mx{mtxRcvPool};
  RcvMsg* waitHead = nullptr;
  RcvMsg* waitTail = nullptr;
  int n_workers = 0;
  int n_active[N_RCV_CLASSES] = {};
  int n_queued[N_RCV_CLASSES] = {};
  bool assigned[N_RCV_CLASSES] = {};
  int max_workers = 10;
  RcvWorker* idleP = nullptr;
  // Creates a worker; interim threads make it a plain thread.
  bool (*startWorker)(RcvWorker* w) = nullptr;

  void service_message(RcvMsg* m);
  RcvMsg* get_next_waiting_message(RcvWorker* w);
  int message_finished(int cls);
  void put_on_idle_list(RcvWorker* w);
  void workerNotStarted(RcvWorker* w);
  void dump();
  // Queues under mx (step 4 of service_message); true: a new worker is due.
  bool queueLocked(RcvMsg* m, RcvWorker** idle);
};
extern RcvPool* theRcvPool;

class RcvWorker {
 public:
  ThMutex mx{mtxRcvWorker};
  ThCond cv{&mx, cvRcvWorker};
  RcvPool* pool;
  RcvWorker* idleNextP = nullptr;
  RcvMsg* current = nullptr;
  explicit RcvWorker(RcvPool* p) : pool(p) {}
  void activate(RcvMsg* m);
  void run();
};

// Frees a received message (its payload and pin with it).
void freeRcvMsg(RcvMsg* m);
