// Start-up of the disk scheduler: registers its mailbox handlers.  The body
// comes with the disks; until then it registers none.
#pragma once

class DiskSched {
 public:
  // Interim: registers nothing.
  static void classInit();
  // Resets the per-disk I/O count detail.  Interim: no disks, nothing.
  static void resetIOCountDetail();
};
