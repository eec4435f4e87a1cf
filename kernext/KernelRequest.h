// The common pattern of the kernel's requests to the daemon: a worker-class
// mailbox, the caller's credentials inline or in a shared buffer, the send
// and the handler's result word.
#pragma once

#include "classes/basic/Errno.h"
#include "tasking/Mailbox.h"

class KernelOperation;

// Copies the credential into the request: inline when it fits the 140-byte
// area, else into a "credBufP" buffer (*bufPP, freed by freeCredentials).
Errno packCredentials(const ext_cred_t* cred, MBCredArea* area, void** bufPP);
void freeCredentials(void* bufP);

// A request whose body is one word and the result word.
Errno sendWordRequest(KernelOperation* kop, MailboxMsgType type, int word);
// Type 7: the daemon answers 0.
Errno kKVLNull(KernelOperation* kop, int word);
