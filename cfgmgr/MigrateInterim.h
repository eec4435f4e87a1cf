// The manager change command's migration (built with the manager list and
// change commands).  Interim until then: a best node that already manages
// the file system, or any other, changes nothing and the result is 0.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

Errno migrateMgrCmd(int fd, const char* name, int32_t target);
