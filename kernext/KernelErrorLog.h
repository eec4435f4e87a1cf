// The kernel module's error log and assertions: entries reach the daemon by
// mailbox (types 10 and 19), a failed assertion asks the daemon to die
// (type 98) and then panics the node; the small formatter of assertion
// texts and the error-log tag.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "classes/basic/Errno.h"

[[noreturn]] void logAssertFailed(unsigned flags, const char* file, int line, int rc, int reason,
                                  int tag, const char* data, const char* expr);
Errno logGenIF(unsigned flags, const char* file, int line, int rc, int reason, const char* data,
               const char* expr, unsigned tag);
Errno LOGSPECIFIC(unsigned flags, unsigned id, unsigned word, const char* format, ...);
struct MBELogSpecBody;
void FillMailboxLogSpec(MBELogSpecBody* parms, const char* format, va_list args);
Errno callDaemonToDie(const char* file, unsigned line, int rc, int reason, const char* data,
                      const char* expr);
[[noreturn]] void DoPanic(const char* expr, const char* file, int line, int rc, int reason,
                          const char* data);
char* logAssertData(const char* format, ...);
uint32_t logGetTag();
Errno kKVLReduceStorageUse();
// The module's minimal formatter into buf of size n (terminated).
int kvsnprintf(char* buf, int n, const char* format, va_list args);

extern int AssertedTh;
extern char PanicMsgBuf[2048];
