// What the disk commands share: the disk lists of their -d options, the
// worker nodes of the repair scans they run, and the steps of adding and
// removing disks.
#pragma once

#include "classes/basic/Errno.h"

class ParsedDiskDescEntryList;
class StripeGroup;

constexpr int MaxWorkerNodes = 1024;

// A ';'-separated list of disk names as a new array of disk indexes (the
// caller frees it), each unknown or repeated name reported; without a list
// every disk of the file system.  0, 22 or 12.
Errno ParseDiskList(int sock, StripeGroup* sg, char* list, int** idxP, int* nP);
// The -N value as a choice of worker nodes (WhichNodes of
// cfgmgr/InodeTraverse.h; a null value: all).
int whichNodesOf(const char* value);

// The steps of adding disks that the replace command shares: the new disks
// made, labelled and taken into the allocation maps (BeingAdded).
Errno addDisk(int sock, StripeGroup* sg, ParsedDiskDescEntryList* list, unsigned checkNotInUse);
// Every mounting node and this one ship their pending frees of the file
// system's blocks before disks leave it; 0 or the first node's error.
Errno sgShipDeallocations(StripeGroup* sg);
// The recovery logs on the leaving disks destroyed and the allocation maps
// rewritten without them on every node.
Errno sgDropLeavingDisksFromMaps(StripeGroup* sg, unsigned forceLog);
// The usage's own form of the disk commands: a third word that is no option
// stands for the value of their first option (-d); *valueP and *seenP take
// it.  The index of the first option word.
int diskCmdFirstWord(int argc, char** argv, char** valueP, unsigned* seenP);
// The -r of the add and delete commands: once the disks are in or out, the
// rebalancing scan of "vrrestripefs Device -b" on the nodes that -N named
// (all when null), under the restripe's own permission.
Errno rebalanceAfterDiskChange(int sock, StripeGroup* sg, char* program, const char* nodes);
