// The records of the command channel: the command request that a command
// program posts on the daemon's message queue (host byte order, as the queue
// carries it) and the records of the call-back connection between the
// daemon and the program (big-endian).  Each record is encoded and decoded
// field by field.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"

// Result codes of the command channel.  Below 200 these are the Linux
// numbers that the channel's peers exchange.
enum : int {
  CMD_E_AGAIN = 11,        // not ready
  CMD_E_NOMEM = 12,
  CMD_E_INVAL = 22,
  CMD_E_RANGE = 34,
  CMD_E_NOSYS = 38,        // not served by this daemon
  CMD_E_COMM = 74,         // short or malformed record
  CMD_E_MSGSIZE = 90,      // a record or block beyond its bound
  CMD_E_ABORTED = 103,     // a call-back from another program's command
  CMD_E_LOST = 104,        // connection lost, or a pid mismatch
  CMD_E_TIMEDOUT = 110,
  CMD_E_NODAEMON = 127,    // the daemon cannot be reached, or the program went away
  CMD_E_EDITOR = 710,      // EDITOR is not a full path name
};

// Record types of the call-back connection.
enum inMsgType : uint8_t {
  cmdHello = 0,
  cmdPrintStdout = 1,
  cmdPrintStderr = 2,
  cmdYesNo = 3,
  cmdReadLine = 4,
  cmdLocaleText = 5,
  cmdCatalogText = 6,
  cmdErrorText = 7,
  cmdSendArgs = 8,
  cmdForwarded = 9,
  cmdEditText = 10,
  cmdFinalResult = 11,
  cmdSendDescFile = 12,
  cmdCallbackValue = 13,
};

constexpr int CMD_HEADER_SIZE = 16;
constexpr int CMD_PRINT_HEAD_SIZE = 40;     // header and the six print words
constexpr int CMD_ANSWER_SIZE = 12;
constexpr int CMD_BLOCK_HEAD_SIZE = 16;
constexpr int CMD_PRINT_BUF_SIZE = 4060;    // one print record, whole
constexpr uint8_t CMD_RECORD_CLASS = 3;
// Largest argument or descriptor block the daemon accepts from a program.
constexpr int CMD_MAX_BLOCK = 1 << 20;
constexpr int CMD_MAX_ARGC = 4096;
// Largest text of an answer (a line, an edited text, a locale text).
constexpr int CMD_MAX_ANSWER = 1 << 20;

// The 16-byte header of every record the daemon sends.
struct CmdHeader {
  uint8_t type;
  int32_t value;
  int32_t second;     // the program's pid in types 0, 8, 9, 11 and 12
};
inline void encodeCmdHeader(const CmdHeader& h, unsigned char* p)
{
  std::memset(p, 0, CMD_HEADER_SIZE);
  p[0] = CMD_RECORD_CLASS;
  p[1] = h.type;
  putBE32(p + 8, (uint32_t)h.value);
  putBE32(p + 12, (uint32_t)h.second);
}
inline CmdHeader decodeCmdHeader(const unsigned char* p)
{
  return CmdHeader{p[1], (int32_t)getBE32(p + 8), (int32_t)getBE32(p + 12)};
}

// The six words after the header of a print record (types 1-7) and of an
// edit record (type 10); the format or text follows at byte 40.
struct CmdPrintHead {
  int32_t set;
  int32_t number;
  int32_t formatLength;   // with the NUL
  int32_t argBytes;       // a string counts as its 4-byte length word
  int32_t stringBytes;    // every string with its NUL
  int32_t maxAnswer;      // type 4 and 10; else 0
};
inline void encodeCmdPrintHead(const CmdPrintHead& h, unsigned char* p)
{
  putBE32(p, (uint32_t)h.set);
  putBE32(p + 4, (uint32_t)h.number);
  putBE32(p + 8, (uint32_t)h.formatLength);
  putBE32(p + 12, (uint32_t)h.argBytes);
  putBE32(p + 16, (uint32_t)h.stringBytes);
  putBE32(p + 20, (uint32_t)h.maxAnswer);
}
inline CmdPrintHead decodeCmdPrintHead(const unsigned char* p)
{
  return CmdPrintHead{(int32_t)getBE32(p), (int32_t)getBE32(p + 4), (int32_t)getBE32(p + 8),
                      (int32_t)getBE32(p + 12), (int32_t)getBE32(p + 16),
                      (int32_t)getBE32(p + 20)};
}

// The program's 12-byte answer to types 3-7 and 10.
struct CmdAnswer {
  int32_t type;
  int32_t error;    // -1: input ended without an error number
  int32_t value;    // yes/no/noall for type 3, else the text length with NUL
};
inline void encodeCmdAnswer(const CmdAnswer& a, unsigned char* p)
{
  putBE32(p, (uint32_t)a.type);
  putBE32(p + 4, (uint32_t)a.error);
  putBE32(p + 8, (uint32_t)a.value);
}
inline CmdAnswer decodeCmdAnswer(const unsigned char* p)
{
  return CmdAnswer{(int32_t)getBE32(p), (int32_t)getBE32(p + 4), (int32_t)getBE32(p + 8)};
}

// The head of the argument block (answer to type 8) and of the descriptor
// block (answer to type 12).
struct CmdBlockHead {
  int32_t code;
  int32_t count;     // argc; 0 in the descriptor block
  int32_t length;    // bytes that follow
  int32_t pid;
};
inline void encodeCmdBlockHead(const CmdBlockHead& b, unsigned char* p)
{
  putBE32(p, (uint32_t)b.code);
  putBE32(p + 4, (uint32_t)b.count);
  putBE32(p + 8, (uint32_t)b.length);
  putBE32(p + 12, (uint32_t)b.pid);
}
inline CmdBlockHead decodeCmdBlockHead(const unsigned char* p)
{
  return CmdBlockHead{(int32_t)getBE32(p), (int32_t)getBE32(p + 4), (int32_t)getBE32(p + 8),
                      (int32_t)getBE32(p + 12)};
}

// The command request on the message queue, after the queue's 8-byte
// header (type 3, the code, the sender's pid as 16 bits and the session id,
// which SendMessage fills in).  The payload is 28 + name length + 4 bytes,
// the name at most 228 bytes, so that the whole request is 36 + n bytes.
constexpr int INIT_MSG_NAME_MAX = 228;
constexpr int INIT_MSG_FIXED = 36;    // header, fixed fields, NUL and padding
struct InitMessage {
  uint8_t type;
  uint8_t code;
  uint16_t senderPid;
  uint32_t session;
  int32_t replyQueue;          // -1: none
  sockaddr_in callback;        // family host order, port and address network order
  int32_t pid;
  char name[INIT_MSG_NAME_MAX + 1];
};

inline int initMessageLength(const InitMessage& m)
{
  return INIT_MSG_FIXED + (int)strnlen(m.name, INIT_MSG_NAME_MAX);
}

// Encodes m into p (room for 36 + 228 bytes); returns the length.
inline int encodeInitMessage(const InitMessage& m, unsigned char* p)
{
  int n = (int)strnlen(m.name, INIT_MSG_NAME_MAX);
  std::memset(p, 0, INIT_MSG_FIXED + n);
  p[0] = m.type;
  p[1] = m.code;
  putLE16(p + 2, m.senderPid);
  putLE32(p + 4, m.session);
  putLE32(p + 8, (uint32_t)m.replyQueue);
  putLE16(p + 12, (uint16_t)m.callback.sin_family);
  std::memcpy(p + 14, &m.callback.sin_port, 2);
  std::memcpy(p + 16, &m.callback.sin_addr.s_addr, 4);
  putLE32(p + 28, (uint32_t)m.pid);
  std::memcpy(p + 32, m.name, n);
  return INIT_MSG_FIXED + n;
}

// Decodes a request of `length` bytes; false when it is too short to hold
// the fixed fields.  A name without its NUL within the request is cut at
// the request's end.
inline bool decodeInitMessage(const unsigned char* p, int length, InitMessage* m)
{
  if (length < 33)
    return false;
  std::memset(m, 0, sizeof *m);
  m->type = p[0];
  m->code = p[1];
  m->senderPid = getLE16(p + 2);
  m->session = getLE32(p + 4);
  m->replyQueue = (int32_t)getLE32(p + 8);
  m->callback.sin_family = (sa_family_t)getLE16(p + 12);
  std::memcpy(&m->callback.sin_port, p + 14, 2);
  std::memcpy(&m->callback.sin_addr.s_addr, p + 16, 4);
  m->pid = (int32_t)getLE32(p + 28);
  int room = length - 32;
  if (room > INIT_MSG_NAME_MAX)
    room = INIT_MSG_NAME_MAX;
  std::memcpy(m->name, p + 32, (size_t)room);
  m->name[room] = '\0';
  return true;
}
