// Error-log entries that the kernel module sends to the daemon by mailbox:
// type 10 (generic) and type 19 (specific).  The records below are the
// parameter blocks after the mailbox header; the kernel module fills them
// in the shared segment.
#pragma once

#include <cstdint>

constexpr int MB_ELOG_GEN = 10;
constexpr int MB_ELOG_SPEC = 19;
constexpr int MB_ELOG_GEN_SIZE = 560;
constexpr int MB_ELOG_SPEC_SIZE = 1088;
constexpr int ELOG_KERNEL_ARGS = 1024;
constexpr int32_t ELOG_MB_FAILED = 5;

struct MBELogGenBody {
  int32_t senderFlags;      // not used by the daemon
  char file[36];            // the last 32 characters of the path, NUL-terminated
  int32_t line;
  int32_t returnCode;
  int32_t reasonCode;
  int32_t tag;
  char extraText[227];
  char mainText[229];
  int32_t result;           // 5 when the entry could not be written
};
static_assert(sizeof(MBELogGenBody) == MB_ELOG_GEN_SIZE - 44);

struct MBELogSpecBody {
  int32_t unused;
  uint32_t errorId;
  int32_t tag;
  int32_t argLength;
  unsigned char args[ELOG_KERNEL_ARGS];
  int32_t result;
};
static_assert(sizeof(MBELogSpecBody) == MB_ELOG_SPEC_SIZE - 44);

void HandleELogGenMB(MBELogGenBody* p);
void HandleELogSpecMB(MBELogSpecBody* p);
// Clears the dump banner and registers the two handlers (class 4, thread
// names 107 and 108, disposition 1).
void registerELogMBHandlers();
