// A mount that the mount helper asked for and the kernel's mount request
// has yet to complete: at most one per file system, made by the daemon's
// mount command and watched by a thread that ends it when the helper goes
// away or its kernel request does not come in time.
#pragma once

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"

class StripeGroup;

class PendingVfsMount {
 public:
  PendingVfsMount(StripeGroup* sg, int socket, int pid);
  void beginUse();
  void endUse();
  // Registers the mount, starts the watcher, tells the helper to go on and
  // waits until the mount ends; its result.
  Errno run();
  // The helper's command connection, once the kernel's request found its
  // pending mount; -1 when there is none running.
  static int getMsgSock(StripeGroup* sg, int pid);
  // Whether the helper's pending mount is gone (or ends now because the
  // helper went away).
  static bool killed(StripeGroup* sg, int pid);
  // Ends the helper's running pending mount with err.
  static void done(StripeGroup* sg, int pid, Errno err);
  void doneInternal(Errno err);
  void dump() const;
  static void SocketWatcherThread(void* arg);

  // Checks of the helper's connection before its kernel request is given
  // up (one a second); tests shorten it.
  static int maxChecks;

  StripeGroup* sgP;
  int socket;
  int mountHelperPid;
  ThCond condition;
  int refCount;
  int running;
  int mbMountMsg;
  Errno err;
};
