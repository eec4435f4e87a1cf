// Registration of a kernel mailbox handler, declared here until the
// daemon side of the mailboxes arrives.
#pragma once

typedef void (*MailboxHandlerFn)(void* parameterBlock);

// Registers the handler of one message type with its allocation class,
// maximum message size, thread name while serving and disposition after
// return.  Interim (weak): records nothing and returns 0.
int mailboxRegisterHandler(int msgType, int allocClass, int maxSize, int threadName,
                           int disposition, MailboxHandlerFn handler);
