// Registration of a kernel mailbox handler, declared here until the
// daemon side of the mailboxes arrives.
#pragma once

typedef void (*MailboxHandlerFn)(void* parameterBlock);

// Registers the handler of one message type with its allocation class,
// maximum message size, thread name while serving and disposition after
// return.  Interim (weak): records nothing and returns 0.
int mailboxRegisterHandler(int msgType, int allocClass, int maxSize, int threadName,
                           int disposition, MailboxHandlerFn handler);

// The mailbox system's start-up and end, declared here until the daemon
// side of the mailboxes arrives.  Interim (weak): phases 1 and 2 and the
// handler threads succeed with nothing to set up, termination has nothing
// to end.  startMsgQueueThread is the mailbox layer's own: it starts the
// "Msg queue worker".
#include "classes/basic/Errno.h"
Errno MailboxInitializePhase1();
Errno MailboxInitializePhase2();
bool MailboxStartThreads();
void MailboxTerminateAll();
void MailboxWaitForTermination();
void MailboxStartMsgQueueThread();
