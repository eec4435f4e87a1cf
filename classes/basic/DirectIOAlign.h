// The alignment that direct I/O asks of a transfer's memory, for the file
// disks that the daemon reads and writes and the block devices of the host:
// memory that is not so aligned goes through a bounce buffer that is.
#pragma once

#include <cstddef>

constexpr size_t DIRECT_IO_ALIGN = 4096;
