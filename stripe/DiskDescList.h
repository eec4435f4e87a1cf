// Disk descriptors of the commands that create a file system or add,
// replace or change its disks: one text entry of colon-separated items per
// disk, parsed and checked against its limits and the file system's
// existing disks; every refusal is reported to the command program.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

// Entry formats: name:driver type:sector size:failure group:has metadata:
// has data, or name:(ignored):(ignored):usage:failure group.
const int VR_DISK_DESCRIPTOR = 1;
const int QX_DISK_DESCRIPTOR = 2;

const int kMaxDiskDescEntries = 2048;

class ParsedDiskDescEntry {
 public:
  // entryIndex is the entry's place in the command's list, counted from 0.
  // With lookUp the unspecified items keep the values of the file system's
  // disk of that name; with mustBeNew the name must not be one of its
  // disks.  On a non-zero *err only the destructor may be used.
  ParsedDiskDescEntry(int fd, int entryIndex, StripeGroup* sg, char* text,
                      unsigned int mustBeNew, unsigned int lookUp, Errno* err, int format);
  ~ParsedDiskDescEntry();
  ParsedDiskDescEntry(const ParsedDiskDescEntry&) = delete;
  ParsedDiskDescEntry& operator=(const ParsedDiskDescEntry&) = delete;

  const char* text;          // the caller's text, not owned
  char* workCopy;            // owned copy, cut into items in place
  char* diskName;            // into workCopy
  const char* driverType;    // into workCopy, "nsd", "disk" or the existing disk's
  int sectorSize;
  int failureGroup;          // -1 = none
  int hasMetadata;
  int hasData;
  int diskIndex;             // the same-named disk of the file system, else -1

 private:
  Errno parse(int fd, int entryIndex, StripeGroup* sg, unsigned int mustBeNew,
              unsigned int lookUp, int format);
  Errno lookUpDisk(int fd, StripeGroup* sg);
  Errno parseNumber(int fd, const char* item, int what, int* out);
};

class ParsedDiskDescEntryList {
 public:
  explicit ParsedDiskDescEntryList(Errno* err);
  ~ParsedDiskDescEntryList();
  ParsedDiskDescEntryList(const ParsedDiskDescEntryList&) = delete;
  ParsedDiskDescEntryList& operator=(const ParsedDiskDescEntryList&) = delete;

  // Appends e, which the list then owns.  A name already in the list or a
  // list that is full is refused (22) and e stays the caller's.
  void addtoList(int fd, ParsedDiskDescEntry* e, Errno* err);

  int nEntries;
  ParsedDiskDescEntry** entries;   // kMaxDiskDescEntries slots
};
