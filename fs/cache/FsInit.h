// Entry points of the file-system layer and of data shipping that the
// daemon's start-up and shutdown call.  Their bodies come with the file
// system; until then each is the least that succeeds or does nothing.
#pragma once

#include "classes/basic/Errno.h"

// Registers the handlers of the kernel's file requests (KernelRequests.cpp).
void RegisterTARNMailboxes();
// Starts the file-system layer (GlobalFS.cpp).
void KVLInit();
// Tells the kernel module the session id; the kernel call's result.
Errno createTARNsessionId();

class DataShipBuffer {
 public:
  // Registers the data-shipping mailbox handlers.  Interim: none.
  static void registerMBHandlers();
  // Data-shipping buffers.  Interim: nothing.
  static void classInit();
};
