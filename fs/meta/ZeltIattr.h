// The full attribute record of a file (104 bytes, in the daemon's byte
// order): filled from a cached inode for a restore, and read back when an
// inode of a given number is created with those attributes.  The command
// side reads the same declaration.
#pragma once

#include <cstdint>

struct zelt_iattr {
  uint32_t ia_version;        // 1
  uint32_t ia_reclen;         // 104
  uint32_t ia_pad0;
  uint32_t ia_mode;
  uint32_t ia_uid;
  uint32_t ia_gid;
  uint32_t ia_inode;
  uint32_t ia_gen;            // host order (the inode keeps it in disk order)
  uint16_t ia_nlink;
  uint16_t ia_flags;
  uint32_t ia_pad1[2];
  uint32_t ia_pad2[4];
  uint32_t ia_atime[2];       // seconds, nanoseconds
  uint32_t ia_mtime[2];
  uint32_t ia_ctime[2];
  uint32_t ia_rdev;
  uint32_t ia_hasAcl;
  uint32_t ia_modsnapid;
  uint32_t ia_pad3[2];
};
static_assert(sizeof(zelt_iattr) == 104, "the record is 104 bytes");
