// The administrative programs and actions that ask a file system for
// permission to run, and the names its messages print for them.
#pragma once

enum RunRequester : int {
  RRMount = 0, RRChFS = 1, RRChDisk = 2, RRAddDisk = 3, RRDelDisk = 4, RRRplDisk = 5,
  RRRestripeFS = 6, RRDelFS = 7, RRFsck = 8, RRCrFS = 9, RRUnmount = 10, RRFsckOnline = 11,
  RRDf = 12, RRCheckQuota = 13, RRCheckQuotaOnline = 14, RRQuotaOn = 15, RRQuotaOff = 16,
  RRDefragFS = 17, RRSnapshot = 18, RRRestoreFS = 19, RRLsSnapshot = 20, RRDefQuotaOnOff = 21,
  RRDefEdQuota = 22, RRMevRepairFS = 23, RRFileID = 24, RRCtlFS = 25, RRMax = 26
};

// The program's name; "??" for any other value.
const char* runRequesterName(int req);
// The requester named, or -1.
int runRequesterByName(const char* name);
// The table's action for `req` while `running` runs: 0 run, 1 wait, 2 refuse.
int runAction(int req, int running);
