// Test helper: attaches the shared segment the way a command program does
// and prints the daemon's state words, or "no segment".
#include <cstdio>

#include "tasking/SharedSeg.h"
#include "tasking/linux/KernelCalls.h"

int main()
{
  if (cxiMapShSeg() != 0) {
    std::puts("no segment");
    return 1;
  }
  const SharedSeg* seg = SharedSegmentBase;
  std::printf("magic=%08X ready=%d starting=%d readyseq=%d pid=%d pgrp=%d queue=%d"
              " maxblocksize=%d\n",
              seg->magic, seg->ready, seg->starting, seg->readySeqEntered, seg->daemonPid,
              seg->processGroup, seg->queueId, seg->maxblocksize);
  cxiUnmapShSeg();
  return 0;
}
