// DiskUID: the 8-byte unique id of a disk.  Word 0 is the node's host id
// with its 16-bit halves exchanged, in host byte order (for a host id made
// from the node's IPv4 address, the address bytes in network order); word 1
// is the creation time in seconds, big-endian, strictly increasing within
// one daemon.  Printed as "%08X:%08X" of the two words as held in memory.
#pragma once

#include "classes/basic/Errno.h"
#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"

struct DiskUID {
  unsigned int word[2];

  // The last creation time handed out, guarded by UIDLock.
  static unsigned int lastSeqNum;
  static StaticThMutex UIDLock;

  // Once at start-up, before any disk is created.
  static void DiskUIDInit();
  // A new unique id; ids made in a burst run ahead of the clock by one
  // second per id.  Returns 0.
  static Errno generate(DiskUID* id);

  // Return 1 without writing when the buffer is too small (27 and 50), else
  // 0.  info gives "node a.b.c.d, <creation time>".
  int asString(char* buf, int size) const;
  int info(char* buf, int size) const;

  // The id of the text of asString; *err is 0 on success and 1 for a text
  // that is not two hexadecimal 32-bit numbers joined by a colon.
  static DiskUID parse(const char* text, int* err);

  bool operator==(const DiskUID& o) const
  {
    return word[0] == o.word[0] && word[1] == o.word[1];
  }
};
static_assert(sizeof(DiskUID) == 8);
