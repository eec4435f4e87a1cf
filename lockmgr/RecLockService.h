// The record locks' message service: how daemons tell a waiting lock
// request on another node's kernel of the lock that conflicts with it, or
// that it should try again.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

struct RpcContext;

constexpr int RECLOCK_SERVICE = 10;
enum RecLockMsgType { rlmPing = 0, rlmFlock = 1, rlmRetry = 2, rlmMsgTypes = 3 };
constexpr uint32_t RECLOCK_FLOCK_BYTES = 64;
constexpr uint32_t RECLOCK_RETRY_BYTES = 16;

// The lock description of the kernel calls (36 bytes).
struct __attribute__((packed, aligned(4))) RecLockDesc {
  uint16_t type;         // 0 read, 1 write, 2 unlock or none found
  uint16_t whence;
  uint32_t sysid;
  uint32_t pid;
  uint32_t reserved1;
  uint64_t start;
  uint64_t length;       // 0: to the end of the file
  uint32_t reserved2;
};
static_assert(sizeof(RecLockDesc) == 36);

// A "RecLockFlock" or "RecLockRetry" as it arrived, in this node's order.
struct RecLockMsg {
  uint64_t cookie;       // the waiting request's sleeper on this node
  int32_t seq;           // its attempt
  int32_t result;
  RecLockDesc lock;      // "RecLockFlock" only
};

// Decodes a body of type 1 or 2 sent in the sender's order; false when it
// is shorter than its type's.
bool recLockDecode(int type, const void* body, uint32_t len, bool big, RecLockMsg* m);

Errno RecLockInit();
Errno RecLockMessageHandler(RpcContext* ctx, void* body);

// A kernel request of this node that another node's lock holds back waits
// for that node's "RecLockRetry" or "RecLockFlock"; a node that fails sends
// neither.  The daemon notes each such wait (the token request's data:
// cookie and attempt) when its acquire is answered busy, forgets it when
// the answer comes, and after a node failure's recovery tells every wait
// still noted to try again: a holder that still lives answers busy anew.
void recLockNoteRemoteWait(const uint8_t* acquireData);
void recLockRetryRemoteWaits();
