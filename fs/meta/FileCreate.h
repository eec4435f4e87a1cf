// What file creation adds to a cached file's metadata (the members are in
// FileMetadata: createFilePrepare, createFileFinish, createInodeFinish and
// createFileCancel, in fs/meta/FileCreate.cpp).
#pragma once

#include <cstdint>

#include "fs/meta/ZeltIattr.h"

// The inode's device word of a 16-bit device number (major in bits 8-15,
// minor in bits 0-7): major << 16 | minor.
uint32_t deviceNumberOf(uint16_t dev);
