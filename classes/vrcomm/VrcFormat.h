// The bytes that daemons exchange: the 32-byte message header (in the
// sender's byte order), the 4-byte error-reply payload, the get-data request,
// and the connection handshake (request, reply and extension items, always
// big-endian, IPv4 addresses in network order).  Every record is encoded and
// decoded here field by field; nothing else computes a wire offset.
#pragma once

#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"

constexpr uint32_t VRCOMM_MAGIC = 0xF3689038;
constexpr uint32_t MAX_MSG_LEN = 0x1000000;        // 16,777,216 payload bytes
constexpr int MAX_SERVICES = 18;
constexpr int MAX_MSG_TYPES = 32;
constexpr uint32_t DAEMON_VERSION_NO = 700;
constexpr uint32_t COMPATIBLE_DAEMON_VERSION_NO = 700;
constexpr uint32_t VRC_MAX_VERSION = 99999999;     // default version bound

// Message types above 31 belong to the RPC layer itself.
enum VrcMsgType : uint8_t {
  VRC_MAX_REQUEST_TYPE = 31,
  VRC_GET_DATA = 252,
  VRC_HANDLER_ERROR = 253,
  VRC_INTERNAL_ERROR = 254,
  VRC_REPLY = 255,
};
constexpr uint16_t VRC_REPLY_INTO_BUF = 1;         // reply-flags bit 0

// The message header in this node's byte order.
struct VrcMsgHeader {
  uint32_t magic = VRCOMM_MAGIC;
  uint16_t service = 0;
  uint16_t version = 0;
  uint32_t sourceNode = 0;
  uint32_t msg_id = 0;
  uint8_t zero = 0;
  uint8_t msg_type = 0;
  uint16_t replyFlags = 0;
  uint32_t msg_len = 0;

  static constexpr int SIZE = 32;

  // Wire offsets: magic 0, service 4, version 6, source 8, id 12, zero 16,
  // type 17, reply flags 18, length 20, 8 reserved zero bytes 24.
  void encode(uint8_t* p, bool big) const
  {
    memset(p, 0, SIZE);
    putOrdered32(p + 0, magic, big);
    putOrdered16(p + 4, service, big);
    putOrdered16(p + 6, version, big);
    putOrdered32(p + 8, sourceNode, big);
    putOrdered32(p + 12, msg_id, big);
    p[16] = zero;
    p[17] = msg_type;
    putOrdered16(p + 18, replyFlags, big);
    putOrdered32(p + 20, msg_len, big);
  }
  static VrcMsgHeader decode(const uint8_t* p, bool big)
  {
    VrcMsgHeader h;
    h.magic = getOrdered32(p + 0, big);
    h.service = getOrdered16(p + 4, big);
    h.version = getOrdered16(p + 6, big);
    h.sourceNode = getOrdered32(p + 8, big);
    h.msg_id = getOrdered32(p + 12, big);
    h.zero = p[16];
    h.msg_type = p[17];
    h.replyFlags = getOrdered16(p + 18, big);
    h.msg_len = getOrdered32(p + 20, big);
    return h;
  }
};

constexpr int VRC_ERROR_REPLY_LEN = 4;             // the error code
constexpr int VRC_GET_DATA_LEN = 16;               // msg_id, length, 8 zeros

// ---- The connection handshake ----------------------------------------------

constexpr uint32_t HS_ITEM_CHARACTERISTICS = 2;
constexpr uint32_t HS_CHAR_BIG_ENDIAN = 1u << 31;
constexpr uint32_t HS_CHAR_NOT_LINUX = 1u << 26;
constexpr uint32_t HS_CHAR_THIS_SYSTEM = 1u << 25;
constexpr uint32_t MY_CHARACTERISTICS = HS_CHAR_THIS_SYSTEM | 32;   // 0x02000020
constexpr uint32_t HS_MAX_ITEM_LEN = 16777216;
// The accepting side reads no more item bytes than this from a sender it
// does not know yet; our daemons send one 72-byte item.
constexpr uint32_t HS_ACCEPT_MAX_EXT = 4096;

// The 28-byte fixed part of the connection request.
struct ConnRequest {
  uint32_t magic = VRCOMM_MAGIC;
  uint8_t fromAddr[4] = {0, 0, 0, 0};   // network order, as in a socket address
  uint8_t toAddr[4] = {0, 0, 0, 0};
  uint32_t version = DAEMON_VERSION_NO;
  uint32_t compatVersion = COMPATIBLE_DAEMON_VERSION_NO;
  uint32_t extLen = 72;                 // the first extension item's length
  static constexpr int SIZE = 28;

  void encode(uint8_t* p) const
  {
    putOrdered32(p, magic, true);
    memcpy(p + 4, fromAddr, 4);
    memcpy(p + 8, toAddr, 4);
    putOrdered32(p + 12, version, true);
    putOrdered32(p + 16, compatVersion, true);
    putOrdered32(p + 20, extLen, true);
    putOrdered32(p + 24, 0, true);
  }
  static ConnRequest decode(const uint8_t* p)
  {
    ConnRequest r;
    r.magic = getOrdered32(p, true);
    memcpy(r.fromAddr, p + 4, 4);
    memcpy(r.toAddr, p + 8, 4);
    r.version = getOrdered32(p + 12, true);
    r.compatVersion = getOrdered32(p + 16, true);
    r.extLen = getOrdered32(p + 20, true);
    return r;
  }
};

// An extension item: its 8-byte head (type, length of the next item) and
// its body.  The characteristics item has a 64-byte body: flags (not read),
// 0, the characteristics word, 52 zero bytes.
struct HsItemHead {
  uint32_t type = 0;
  uint32_t nextLen = 0;
  static constexpr int SIZE = 8;
  void encode(uint8_t* p) const
  {
    putOrdered32(p, type, true);
    putOrdered32(p + 4, nextLen, true);
  }
  static HsItemHead decode(const uint8_t* p) { return {getOrdered32(p, true), getOrdered32(p + 4, true)}; }
};
constexpr int HS_CHAR_ITEM_LEN = 72;
constexpr int HS_CHAR_BODY_LEN = 64;
constexpr int HS_CHAR_WORD_OFFSET = 8;  // in the body

// The whole characteristics item (head and body) as this system sends it.
inline void encodeCharItem(uint8_t* p, uint32_t characteristics)
{
  memset(p, 0, HS_CHAR_ITEM_LEN);
  HsItemHead{HS_ITEM_CHARACTERISTICS, 0}.encode(p);
  putOrdered32(p + HsItemHead::SIZE + HS_CHAR_WORD_OFFSET, characteristics, true);
}

// The 20-byte connection reply.
struct ConnReply {
  uint32_t magic = VRCOMM_MAGIC;
  uint32_t code = 0;
  uint32_t my_version = DAEMON_VERSION_NO;
  uint32_t extLen = 0;
  static constexpr int SIZE = 20;

  void encode(uint8_t* p) const
  {
    putOrdered32(p, magic, true);
    putOrdered32(p + 4, code, true);
    putOrdered32(p + 8, my_version, true);
    putOrdered32(p + 12, extLen, true);
    putOrdered32(p + 16, 0, true);
  }
  static ConnReply decode(const uint8_t* p)
  {
    return {getOrdered32(p, true), getOrdered32(p + 4, true), getOrdered32(p + 8, true),
            getOrdered32(p + 12, true)};
  }
};

enum ConnReplyCode : uint32_t {
  CONN_ACCEPTED = 0,
  CONN_BAD_MAGIC = 1,
  CONN_WRONG_ADDR = 2,
  CONN_BAD_VERSION = 3,
  CONN_CROSSING = 4,
  CONN_NOT_IN_LIST = 5,
  CONN_DEADLINE = 6,
};
