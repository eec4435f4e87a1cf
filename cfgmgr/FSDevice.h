// The device special file /dev/NAME that every node needs before it opens
// the file system NAME: made on every node when the file system is created,
// removed again when it is deleted.
#pragma once

#include "classes/basic/Errno.h"

// Runs the remote administration script's "mkdevice NAME" (make) or
// "rmdevice NAME" on every node; the nodes that fail are listed on sock.
// The sum of the nodes' statuses; 0 without a cluster configuration.
Errno fsDeviceOnAllNodes(int sock, const char* name, bool make);
