// What the configuration manager asks of the command service to run a
// forwarded command request.  Interim until the command service runs
// forwarded requests: nothing runs and the result is 0.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

// Runs the command request (the InitMessage bytes) in this daemon; the
// command connects back to the program itself.
Errno RunClientCmd(const void* initMessage, uint32_t len, int fd, void* sg);
