// The send loop that whole-object and range tells share: recovery waits,
// the retries after answers 85, 242 and 301, and the re-aim at a new token
// server with raised sequence numbers.  The caller builds the request and
// interprets the final answer.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tm/TmMsgFormat.h"

class CacheObj;
class ClientToken;
class TokenClass;

struct TellExchange {
  // An exchange for the token of cP with the server *serverP, which a
  // re-aim updates; the rest is the caller's.
  TellExchange(CacheObj* cP, ClientToken* tokP, int* serverP, uint32_t flags, void* argP);

  CacheObj* cP;
  ClientToken* tokP;
  TokenClass* tcP;
  int* serverP;
  uint32_t changeCtr;
  const char* pauseText;
  // Raises the sequence numbers for a new attempt (object mutex held).
  void (*newAttempt)(TellExchange* xP);
  void* ownerArgP;        // the caller's state for newAttempt
  // Builds the request into buf (room for bufLen) and returns its length.
  int (*build)(TellExchange* xP, uint8_t* buf, int bufLen);
  int msgLen;             // upper bound of what build writes
  uint32_t flags;
  // The final answer: its head, and the reply bytes (owned; freed by done()).
  TmRetHead head;
  uint8_t* replyP = nullptr;
  int replyLen = 0;
  bool replyBig = false;

  // 0 with the final answer, 2 when the domain was disabled meanwhile, or a
  // send error.
  Errno run();
  void done();

 private:
  bool serverChanged() const;
  void reaim();
  bool awaitRecovery(bool* changedP);
};
