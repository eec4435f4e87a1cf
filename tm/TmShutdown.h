// The logged shutdown path of the daemon (unrecoverable errors), as the
// token manager calls it.
#pragma once

#include "classes/basic/Errno.h"

[[noreturn]] void tmLogShutdownCalled(const char* file, int line, Errno err, long v1, long v2);
#define TM_LOG_SHUTDOWN(err, v1, v2) tmLogShutdownCalled(__FILE__, __LINE__, (err), (v1), (v2))
