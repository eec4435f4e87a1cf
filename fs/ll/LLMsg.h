// The wire formats of the metadata-file RPC service (service 5): the byte
// offsets of every message and reply, the converters that check a received
// payload's lengths and bring it into this node's byte order in place, and
// the encoders that senders use.  The handlers are in LLService.cpp and
// LLClusterLocks.cpp.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"
#include "diskaddr/DiskAddr.h"
#include "stripe/LLLockSync.h"

struct LLAddrUpdate;

constexpr int LL_SERVICE = 5;
constexpr uint32_t LL_SERVICE_WORD = LL_SERVICE << 16 | 1;
constexpr int LL_MAX_DESTS = MaxMountDests;   // destinations of one broadcast
constexpr int LL_MAX_IND_UPDATES = 16; // entries of one indirect-block update
// What a send's result counts for each destination that failed otherwise
// than as a node (a failed node counts 1).
constexpr int VRC_OTHER_FAILURE_UNIT = 65536;

enum LLMsgType {
  llMsgIndBlockUpdate = 0,
  llMsgInodeStatUpdate = 1,
  llMsgFailureUpdate = 2,
  llMsgLockRangeOrSet = 3,
  llMsgQueryLlLock = 4,
  llMsgCopyInodeBlock = 5,
  llMsgCheckInodeAddr = 6,
  llNMsgTypes = 7
};

namespace llmsg {

// The metadata-update header of types 0, 1, 2, 5 and 6.
constexpr int hdrUid = 0, hdrSnapId = 8, hdrInodeNum = 16, hdrLen = 24;
// Type 0, from the start of the payload.
constexpr int ibNFullBlocks = 24, ibIndirectionLevel = 32, ibIndLevel = 36, ibIndIndex = 40,
              ibNUpdates = 48, ibFixedLen = 52;
// One LLAddrUpdate96.
constexpr int auIndex = 0, auBroken = 4, auCount = 5, auAddr0 = 8, auAddr1 = 20, auLen = 32;
// Type 1.
constexpr int isFlags = 24, isMetaReplicas = 26, isDataReplicas = 28, isLen = 32;
constexpr uint8_t isExposed = 1, isIllReplicated = 2, isUnbalanced = 4;
// Type 2.
constexpr int fuIndIndex = 24, fuNUpdates = 32, fuInodeSize = 36, fuInode = 40;
// Types 5 and 6.
constexpr int ciInodeNum = 24, ciLen = 32;
// Type 3.
constexpr int lkUid = 0, lkINum = 8, lkSnapId = 16, lkNode = 20, lkOp = 24, lkSetSize = 28,
              lkMigrate = 32, lkOutOfBand = 36, lkRecords = 40;
constexpr int lkOpLock = 0, lkOpUnlock = 1;
// Type 4 and its reply.
constexpr int qlUid = 0, qlINum = 8, qlSnapId = 16, qlLen = 20;
constexpr int qrRangeNode = 0, qrSetNode = 4, qrSetSize = 8, qrFrom = 12, qrTo = 16, qrLen = 20;

// Words of a payload in this node's byte order (after conversion, or as a
// sender fills them).
inline int32_t ld32(const uint8_t* p, int off)
{
  int32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
inline int64_t ld64(const uint8_t* p, int off)
{
  int64_t v;
  std::memcpy(&v, p + off, 8);
  return v;
}
inline void st32(uint8_t* p, int off, int32_t v) { std::memcpy(p + off, &v, 4); }
inline void st64(uint8_t* p, int off, int64_t v) { std::memcpy(p + off, &v, 8); }
inline void st16(uint8_t* p, int off, uint16_t v) { std::memcpy(p + off, &v, 2); }
inline uint16_t ld16(const uint8_t* p, int off)
{
  uint16_t v;
  std::memcpy(&v, p + off, 2);
  return v;
}

// The header as a sender fills it; the unused word is zero.
void putHeader(uint8_t* p, const DiskUID& uid, int32_t snapId, int64_t inodeNum);
// One entry from an LLAddrUpdate and back; 22 for an entry whose count or
// addresses are not valid.
void putAddrUpdate(uint8_t* p, const LLAddrUpdate& u);
Errno getAddrUpdate(const uint8_t* p, LLAddrUpdate* u);

}  // namespace llmsg

// A received payload: the sender's characteristics, its length and bytes.
// Each converter checks the lengths its format needs, then swaps the fields
// in place when the sender's byte order is not this node's; 22 when the
// payload is short or a count does not fit in it.
struct LLMsgView {
  const NodeChar* nc;
  uint32_t len;
  uint8_t* p;
  bool swapped() const;
  void swap32(int off) const;
  void swap64(int off) const;
  void swap16(int off) const;
  // The view of the body after the metadata-update header.
  LLMsgView body() const { return {nc, len - llmsg::hdrLen, p + llmsg::hdrLen}; }
  // Whether n entries of size each fit after byte off (counts are signed).
  bool fits(int off, int32_t n, int each) const;
};

struct rpc_llMsgMetadataUpdate : LLMsgView { Errno cnvmsg(); };
struct rpc_llMsgIndBlockUpdate : LLMsgView { Errno cnvmsg(); };
struct rpc_llMsgInodeStatUpdate : LLMsgView { Errno cnvmsg(); };
struct rpc_llMsgFailureUpdate : LLMsgView { Errno cnvmsg(); };
struct rpc_llMsgCopyInodeBlock : LLMsgView { Errno cnvmsg(); };
struct rpc_llMsgCheckInodeAddr : LLMsgView { Errno cnvmsg(); };
struct rpc_llMsgLockRangeOrSet : LLMsgView { Errno cnvmsg(); };
struct rpc_llMsgQueryLlLock : LLMsgView { Errno cnvmsg(); };
struct rpc_llReplyQueryLlLock : LLMsgView { Errno cnvmsg(); };
// One LLAddrUpdate96: only its index is swapped.
void cnvLLAddrUpdate96(const LLMsgView& v, int off);

// The destination list and reply records of one broadcast, allocated for
// each send; ok() false when they could not be had.
struct LLSendLists {
  int32_t* dests = static_cast<int32_t*>(std::calloc(LL_MAX_DESTS, sizeof(int32_t)));
  VrcReply* replies = new (std::nothrow) VrcReply[LL_MAX_DESTS];
  LLSendLists() = default;
  ~LLSendLists()
  {
    delete[] replies;
    std::free(dests);
  }
  LLSendLists(const LLSendLists&) = delete;
  LLSendLists& operator=(const LLSendLists&) = delete;
  bool ok() const { return dests != nullptr && replies != nullptr; }
};
