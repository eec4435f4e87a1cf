// The disk descriptors of new disks, written on several threads: each names
// its disk by the disk's unique id and places the descriptor area, into
// which a copy of the file-system descriptor goes when one is given.
#pragma once

#include "tasking/MultiThreadWork.h"

class Buffer;
class ParsedDiskDescEntryList;

class WriteDiskDescWork : public MultiThreadWork {
 public:
  // sock: the command program for the messages of failed writes (-1: none);
  // descCopy of descLen bytes, or null.
  WriteDiskDescWork(StripeGroup* sg, ParsedDiskDescEntryList* list, int sock, Buffer* descCopy,
                    int descLen)
      : MultiThreadWork(sg, -1), listP(list), cmdFd(sock), copyP(descCopy), copyLen(descLen)
  {
  }
  Errno doOneStep(int i) override;

 private:
  ParsedDiskDescEntryList* listP;
  int cmdFd;
  Buffer* copyP;
  int copyLen;
};
