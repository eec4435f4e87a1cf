// Pending requests: one MsgRecord per request from its send until every
// destination has answered, failed or been found unreachable, kept in the
// table `pending` by message id, with a free list of at most 21 records.
#pragma once

#include "classes/vrcomm/Vrc.h"
#include "classes/vrcomm/VrcThreads.h"

constexpr int MSG_SEND_BUF = 1024;
constexpr int MSG_ROOM = MSG_SEND_BUF - VrcMsgHeader::SIZE;   // 992
constexpr int MAX_MSG_ITEMS = 10;
constexpr int MAX_FREE_MSG_RECORDS = 21;
constexpr int PEND_BUCKETS = 64;

class MsgRecord {
 public:
  uint32_t msg_id = 0;
  MsgRecord* chainP = nullptr;
  VrcMsgHeader hdr;
  uint8_t sendBuf[MSG_SEND_BUF];
  struct iovec iov[MAX_MSG_ITEMS + 1];
  int niov = 0;
  int nDest = 0;
  const int32_t* dests = nullptr;
  VrcReply* replies = nullptr;
  bool replyIntoBuf = false;
  uint32_t lowVer = 0;
  uint32_t bound = VRC_MAX_VERSION;
  int outstanding = 0;
  int nGetData = 0;
  int nPinned = 0;                 // received messages writing into reply buffers
  const void* srcAddrP = nullptr;
  uint32_t srcLen = 0;
  void* copyBufP = nullptr;
  ThMutex mx{mtxMsgRecord};
  ThCond cv{&mx, cvMsgRecord};
  const char* senderWait = "";
  MsgRecord* freeNextP = nullptr;

  // Sends to every destination; called and returns with mx held.
  void send();
  // Counts a slot off; signals the sender at 0.
  void countOff();
};

class PendMsgTab {
 public:
  ThMutex mx{mtxPendMsgTab};
  MsgRecord* buckets[PEND_BUCKETS] = {};
  uint32_t nextMsgId = 0;
  MsgRecord* freeListP = nullptr;
  int nFree = 0;

  ~PendMsgTab();
  void insert(MsgRecord* r);
  void remove(MsgRecord* r);
  // With mx held: the record of the id locked, and the slot of the node's
  // pending reply; null when none is pending.
  MsgRecord* find(uint32_t msgId, int32_t node, int* slot);
  MsgRecord* getRecord();
  void putRecord(MsgRecord* r);
};
extern PendMsgTab* pending;

// The failure count of a finished send.
int vrcFailureCount(int n, const VrcReply* replies);
