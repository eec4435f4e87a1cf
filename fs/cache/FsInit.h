// Entry points of the file-system layer and of data shipping that the
// daemon's start-up and shutdown call.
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
  // Registers the data-shipping kernel requests (before mailbox phase 2;
  // fs/mnode/DataShipKernel.cpp).
  static void registerMBHandlers();
  // Registers data shipping's RPC service and makes the node's byte budget
  // of transfer space (after mailbox phase 2).
  static void classInit();
};
