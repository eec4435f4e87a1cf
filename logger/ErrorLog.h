// The error log: entries to syslog (LOG_ERR, identity "karv") in the fixed
// formats that site tools parse.  Generic errors and assertions, the logged
// shutdown of an unrecoverable error, specific errors by 32-bit error id,
// and more-information lines tied to an event by its tag.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum ELogKind : int16_t {
  ELOG_SPECIFIC = 1,
  ELOG_GENERIC = 2,
  ELOG_MORE_INFO = 3,
  ELOG_SHUTDOWN = 4,
  ELOG_TRACEBACK = 5,
  ELOG_KERNEL_SPECIFIC = 6,
};

// Error ids of specific and fixed entries.
constexpr uint32_t KARV_LONGDISKIO = 0x1AE6D59C;
constexpr uint32_t KARV_SYSTEM_WARNING = 0x4DC797C6;
constexpr uint32_t KARV_RECOVERY = 0x9206143D;
constexpr uint32_t KARV_FSSTRUCT = 0x94B1F045;
constexpr uint32_t KARV_DISKFAIL = 0x9C6C05FA;
constexpr uint32_t KARV_QUINTAL = 0xAB429E38;
constexpr uint32_t KARV_QUOTA = 0xB628743B;
constexpr uint32_t KARV_SYSTEM_UNMOUNT = 0xC954F85D;
constexpr uint32_t KARV_ENVIRON = 0xE699CB8A;
constexpr uint32_t KARV_GENERIC = 0x30D9195E;
constexpr uint32_t KARV_ABNORMAL_SHUTDOWN = 0x1FB9260D;
constexpr uint32_t KARV_TRACEBACK = 0x144C1DCE;

// Flags of logGenIF and logAssertFailed: take a new tag and fill the dump
// banner.
constexpr unsigned ELOG_FATAL = 0x2;

constexpr int ELOG_MSG_MAX = 1024;       // a specific message, with NUL
constexpr int ELOG_LINE_MAX = 511;       // a more-information line
constexpr int ASSERT_DATA_SIZE = 452;

// One error-log entry, built on the caller's stack.
struct cxiErrorLogEntry_t {
  int16_t kind = 0;
  uint32_t tag = 0;
  const char* componentName = "karv";
  const char* componentId = "karv";
  const char* build = "";
  const char* file = nullptr;
  int line = 0;
  int returnCode = 0;
  int reasonCode = 0;
  const char* extraText = nullptr;
  const char* mainText = nullptr;
  uint32_t errorId = 0;
  const char* format = nullptr;
  va_list* args = nullptr;                 // kind 1
  const unsigned char* argBlock = nullptr; // kind 6: packed argument bytes
  int argBlockLen = 0;
};

uint32_t logGetTag();
int LogError(unsigned flags, cxiErrorLogEntry_t* entry);
void doSyslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

int logGenIF(unsigned flags, const char* file, int line, int returnCode, int reasonCode,
             const char* extraText, const char* mainText, uint32_t tag);
int LOGSPECIFIC(unsigned flags, uint32_t id, uint32_t tag, const char* format, ...);
// A specific entry sent by the kernel module: its arguments packed in block.
int logSpecificFromKernel(uint32_t id, uint32_t tag, const unsigned char* block, int len);
int logMoreInfo(uint32_t tag, const char* text);
int logTraceback(uint32_t tag);
void logShutdownIF(unsigned flags, const char* file, int line, int returnCode, int reasonCode,
                   uint32_t tag);
// The shutdown's two stages, set by the daemon's cleanup code when the
// program has it (null otherwise: the logged shutdown then only exits).
extern void (*LogShutdownPreCleanP)(unsigned int orderly);
extern void (*LogShutdownCleanupP)(const char* reason);
[[noreturn]] void logShutdownCalled(unsigned flags, const char* file, int line, int returnCode,
                                    int reasonCode, uint32_t tag);
// Set where the daemon's signal handlers are installed: a failed assertion
// then ends through the logged shutdown with the assertion's exit code once
// its traceback is printed, raising no SIGABRT of its own, and so does a
// kernel call that finds the control device gone (with exit 116).
extern bool DaemonEndsByLoggedShutdown;
[[noreturn]] void logShutdownForAssertion(unsigned flags, const char* file, int line,
                                          int returnCode, int reasonCode, uint32_t tag);

// Formats the extra text of an assertion into the caller's buffer of
// ASSERT_DATA_SIZE bytes (one buffer per call: threads may assert at once).
char* logAssertData(char* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Label and default text of an error id; returns its message class.
int GetDefFormatStr(const char** defaultText, uint32_t id, const char** label);
int loc_atoi(const char* text);

// Formats a specific message (kind 1 from args, kind 6 from the packed
// block) into msg of ELOG_MSG_MAX bytes.
void formatSpecificMessage(const cxiErrorLogEntry_t* entry, const char* format, char* msg);

#define LOGSHUTDOWN(rc, reason)                                                \
  logShutdownCalled(0, __FILE__, __LINE__, (rc), (reason), 0)
