// Interim body of mailboxRegisterHandler (MailboxInterim.h).
#include "tasking/MailboxInterim.h"

#include "tasking/Thread.h"
#include "tasking/linux/MsgQueue.h"

__attribute__((weak)) int mailboxRegisterHandler(int, int, int, int, int, MailboxHandlerFn)
{
  return 0;
}

__attribute__((weak)) Errno MailboxInitializePhase1() { return E_OK; }
__attribute__((weak)) Errno MailboxInitializePhase2() { return E_OK; }
__attribute__((weak)) bool MailboxStartThreads() { return true; }
__attribute__((weak)) void MailboxTerminateAll() {}
__attribute__((weak)) void MailboxWaitForTermination() {}

// The message-queue worker is started by the mailbox layer, last in start-up.
void MailboxStartMsgQueueThread()
{
  newThread(thnMsgQueueWorker, processMsgQBody, nullptr);
}
