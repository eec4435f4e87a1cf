// Registration of a kernel mailbox handler through a plain entry point, for
// handlers that take only the parameter block after the mailbox header.
#pragma once

#include "tasking/Mailbox.h"

// Registers the handler of one message type with its allocation class,
// maximum message size, thread name while serving and disposition after
// return (Mailbox::registerHandler); returns 0.
int mailboxRegisterHandler(int msgType, int allocClass, int maxSize, int threadName,
                           int disposition, MailboxHandlerFn handler);

