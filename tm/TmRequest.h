// The parts of the token service's request records and wait queues that
// the server tokens use: a request's sequence number and flags, queued
// copies of requests on the transition wait queues, and the global wait
// queue from which they run again.  The message layer owns the full
// records, their conversion and the re-running.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"
#include "tm/AcquireFlags.h"
#include "tm/TokenID.h"

class Token;
struct SubToken;

struct Request {
  int mode;
  int16_t node;
  int flags;
  int64_t seqNum;
  TokenID_t tid;
  const uint8_t* bodyP = nullptr;   // the message as received, to be queued
  int bodyLen = 0;
};

struct tmMsgQElement_t {
  tmMsgQElement_t* nextP;
  Request* reqP;   // the element's own copy
  Token* tokP;
  SubToken* stP;
  VrcMsgHeader hdr;    // of the saved request: its sender and message id
  NodeChar nc;
  uint8_t* bodyP;      // heap copy of the body; reqP->bodyP points here
  ~tmMsgQElement_t();
};

class tmMsgQueue_t {
public:
  tmMsgQueue_t() : headP(nullptr), tailP(nullptr) {}
  void tmAppend(tmMsgQElement_t* eP);
  // Takes out the first element queued for this token and sub-token.
  tmMsgQElement_t* tmDequeueFirstMatch(Token* tokP, SubToken* stP);
  int tmCount() const;
  tmMsgQElement_t* headP;
  tmMsgQElement_t* tailP;
};

// Queues a copy of the request; 12 when no memory.  GlobalClassTableMutex held.
Errno EnqueueMsg(VrcMsgHeader* hdrP, NodeChar* ncP, Request* reqP, tmMsgQueue_t* qP, Token* tokP,
                 SubToken* stP);
// Takes out the first element; none when empty.
tmMsgQElement_t* tmDequeue(tmMsgQueue_t* qP);
// Frees an element and its copies.
void tmFreeElement(tmMsgQElement_t* eP);
// Moves an element to the global wait queue.  GlobalClassTableMutex held.
void AppendGlobalWaitQueue(tmMsgQElement_t* eP);
tmMsgQueue_t* GlobalWaitQueue();
