// The kernel module's error log and assertions: entries reach the daemon by
// mailbox (types 10 and 19), a failed assertion asks the daemon to die
// (type 98) and then panics the node; the small formatter of assertion
// texts and the error-log tag.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "classes/basic/Errno.h"

struct cxiNode_t;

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

// The errno a program gets for rc of operation op on node (may be null):
// an internal code answered as EIO, or an EIO itself, is logged with the
// operation and inode, the first time for each operation and code.
int tracedErrno(Errno rc, const char* op, const cxiNode_t* node);
// The same for a call that knows its file only by number (-1: unknown).
int tracedErrnoOf(Errno rc, const char* op, long long ino);
