// What the kernel module and the daemon share of data shipping: the
// parameter blocks of its five kernel requests, the layout of a transfer
// buffer, and the node's byte budget of transfer space (dsBufferQ), which
// the daemon creates in the shared segment and the module draws from.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/Mailbox.h"
#include "tasking/ThMutex.h"

class OpenFile;
class OpenInstance;
class BufferDesc;

constexpr MailboxMsgType MBDataShipPrefetch = 46, MBDataShipXfer = 47,
                         MBDataShipStartHint = 91, MBDataShipStopHint = 92,
                         MBDataShipAbort = 93;

struct MBDataShipStartHintParms {
  OpenFile* ofP;
  uint32_t openFlags;
  int32_t nInstances;
  int32_t partitionSize;      // 0 without an agent list
  int32_t nAgents;            // 0 without a list
  int32_t* agentListP;        // node numbers, in the shared segment
  Errno result;
  uint64_t dsId;              // the episode, on success
};

struct MBDataShipStopHintParms {
  OpenFile* ofP;
  uint64_t dsId;
  int32_t coordinator;
  Errno result;
};

struct MBDataShipAbortParms {
  OpenFile* ofP;
  uint64_t dsId;
  int32_t unused;
};

// A transfer buffer: 8 bytes of the kernel's, the 104-byte request header
// (this node's byte order) and the data; bytes 4-7 hold the chunk length.
struct MBDataShipXferParms {
  int32_t agent;
  char* bufP;
  Errno result;
  uint8_t reply[24];          // the agent's reply header
};

struct MBDataShipPrefetchParms {
  OpenInstance* oiP;
  OpenInstance* agentOiP;
  BufferDesc* bdP;
  int32_t agent;
  uint8_t prefetch[40];
};

// The byte budget: grants strictly in arrival order (tickets), so a small
// request never overtakes a large one that waits.
struct DsBufferQ {
  ThMutex mutex;              // "Data Shipping buffer queue mutex"
  int32_t totalBytes;
  int32_t bytesAvail;
  int32_t nWaited;
  int32_t nGranted;
  uint32_t nextTicket;
  uint32_t serving;
  int32_t nWaiters;
  ThCond spaceCond;           // "Data Shipping buffer space waiters"
  DsBufferQ(int32_t total);
};

// The budget in the kernel: n bytes taken (waiting behind earlier
// requests) and given back; 307 when no daemon made the queue.
Errno requestDSBytes(int n);
Errno relinquishDSBytes(int n);
