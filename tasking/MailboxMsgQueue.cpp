// The mailbox layer starts the daemon's message-queue worker, last in
// start-up, so that messages posted before then wait in the queue.
#include "tasking/Mailbox.h"
#include "tasking/Thread.h"
#include "tasking/linux/MsgQueue.h"

void Mailbox::startMsgQueueThread()
{
  newThread(thnMsgQueueWorker, processMsgQBody, nullptr);
}
