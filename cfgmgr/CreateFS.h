// The create-file-system command on the daemon: its parsing, usage text and
// the list of disks to be formatted, which vradddisk prints too.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;
class ParsedDiskDescEntryList;

void usageVRCRFS(int sock, char* program);
void PrintDiskFormatMsg(StripeGroup* sg, ParsedDiskDescEntryList* disks, int sock);
// Options, permission, descriptor defaults, disk list, disk set-up and
// geometry; on success the permission to run and the file system's
// mount/unmount mutex are still held.
Errno parseCreateFSParams(int argc, char** argv, int sock, StripeGroup* sg,
                          ParsedDiskDescEntryList* disks, int pid);
// The descriptor read from the disks that the file system's options name,
// for a command on an object that an earlier use left without one (the
// manager's takeover does not read it for vrdelfs yet).
Errno readDescIfNone(StripeGroup* sg, int sock);
