// The metanode requests that the kernel-request handlers forward (RPC
// service 7: truncate, clear and remove) as they travel: their 56-byte
// fixed parts in the sender's byte order, the remove's name part with the
// requester's credential after the name, and the 16-byte remove reply.
// Built by the forwarding handlers (KernelForwardRequests.cpp) and read by
// the metanode's receivers.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"
#include "tasking/Mailbox.h"

struct NodeChar;
class StripeGroup;

constexpr int MN_SERVICE = 7;
constexpr unsigned MN_SERVICE_VERSION = 1;
constexpr unsigned MN_SERVICE_WORD = MN_SERVICE << 16 | MN_SERVICE_VERSION;
constexpr unsigned short mnMsgFTrunc = 10, mnMsgFClear = 11, mnMsgRemoveFile = 12;
constexpr int MN_INFO_BYTES = 56;
constexpr int MN_REMOVE_REPLY_BYTES = 16;

// What a forwarded remove names.
struct MnRemoveRequest {
  uint8_t fsId[8];
  FileUID dirUID;
  FileUID targetUID;
  uint32_t context;
  int32_t smbMode;
  uint32_t noOplockCheck;
};

// The fixed part of a forwarded truncate or clear.
struct MnRangeRequest {
  uint8_t fsId[8];
  FileUID fileUID;
  int64_t first;           // truncate: new size; clear: start
  int64_t second;          // truncate: expected size; clear: length
  int32_t flags;
  uint32_t checkSize;      // truncate only
  uint32_t quotaFlags;
  uint32_t context;
};

// The file system's id as requests carry it (the unique id's two words).
void mnFsIdOf(StripeGroup* sgP, uint8_t out[8]);

void encodeRemoveInfo(const MnRemoveRequest& r, uint8_t out[MN_INFO_BYTES]);
// The second part: the name, its terminator, then the credential (user,
// group, group count, flags, groups) in this node's byte order.  Returns
// its length; out holds at least mnRemoveNamePartBytes bytes.
int mnRemoveNamePartBytes(const char* name, const ext_cred_t* credP);
int encodeRemoveNamePart(const char* name, const ext_cred_t* credP, uint8_t* out);
void encodeFTruncInfo(const MnRangeRequest& r, uint8_t out[MN_INFO_BYTES]);
void encodeFClearInfo(const MnRangeRequest& r, uint8_t out[MN_INFO_BYTES]);

// The metanode's reading of a forwarded remove: the fixed part, the name
// and the credential, each checked against the message's length (22 for a
// short fixed part, a name without end or empty or longer than a
// directory entry's, or a credential whose group count does not match its
// bytes or does not fit credBuf; 1 when no credential is carried).
Errno decodeRemoveRequest(const uint8_t* msg, uint32_t msgLen, bool bigEndian,
                          MnRemoveRequest* rP, const char** nameP, ext_cred_t* credBuf,
                          uint32_t credBufBytes);

// The reply as the metanode sends it, and as the requester reads it: the
// error in this node's numbering (22 when the reply is short).
void encodeRemoveReply(int64_t inodeNum, Errno err, uint8_t out[MN_REMOVE_REPLY_BYTES]);
Errno decodeRemoveReply(const void* data, uint32_t len, const NodeChar* ncP, int64_t* inodeNumP,
                        Errno* errP);

// The metanode's reading of a forwarded truncate (exactly the fixed part)
// or clear (at least it): 22 for another length, or for an operation
// context of 0, which no sender has.  The privilege word is read into quotaFlags.
Errno decodeFTruncInfo(const uint8_t* msg, uint32_t msgLen, bool bigEndian, MnRangeRequest* rP);
Errno decodeFClearInfo(const uint8_t* msg, uint32_t msgLen, bool bigEndian, MnRangeRequest* rP);

// A file-system id and a FileUID as the metanode's bodies carry them (the
// storage-network requests' mevFileId), read from r.
class ByteReader;
bool mnGetFileId(ByteReader& r, uint8_t fsId[8], FileUID* uidP);
