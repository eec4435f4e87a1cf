// Parsing of disk descriptor entries.  Numbers go through the command
// option validator (decimal, optional sign, no suffix, "-0" refused);
// messages are catalogue set 2, printed on the command program's standard
// error.
#include "stripe/DiskDescList.h"

#include <cstring>
#include <new>

#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/OptionValidate.h"
#include "classes/basic/ParseStr.h"
#include "disk/Disk.h"
#include "logger/Assert.h"
#include "nsd/NsdConfig.h"
#include "stripe/StripeGroup.h"

namespace {

// The numeric items: their range and their "out of range" and "invalid"
// messages (number and default text).
struct NumberItem {
  int min, max;
  int rangeMsg;
  const char* rangeText;
  int invalidMsg;
  const char* invalidText;
};

const NumberItem kSectorSize = {
    512, 8192,
    6, "Value '%s' for the 'sector size' option for disk '%s' is out of range.  "
       "Valid values are %d through %d.\n",
    7, "Value '%s' for the 'sector size' option for disk '%s' is invalid.\n"};
const NumberItem kFailureGroup = {
    -1, 2147483647,
    8, "Value '%s' for the 'failure group' option for disk '%s' is out of range.  "
       "Valid values are %d through %d.\n",
    9, "Value '%s' for the 'failure group' option for disk '%s' is invalid.\n"};
const NumberItem kHasMetadata = {
    0, 1,
    10, "Value '%s' for the 'has metadata' option for disk '%s' is out of range.  "
        "Valid values are %d through %d.\n",
    11, "Value '%s' for the 'has metadata' option for disk '%s' is invalid.\n"};
const NumberItem kHasData = {
    0, 1,
    12, "Value '%s' for the 'has data' option for disk '%s' is out of range.  "
        "Valid values are %d through %d.\n",
    13, "Value '%s' for the 'has data' option for disk '%s' is invalid.\n"};
// The order must match the fields array in parse, which uses one index for both; index 1 is also
// used directly for the failure group of the other format.
const NumberItem* const kNumberItems[] = {&kSectorSize, &kFailureGroup, &kHasMetadata,
                                          &kHasData};

// The disk code's states 1 and 9: such disks are passed over by the parser.
bool skippedDisk(const Disk* d)
{
  return d == nullptr || d->state == 1 || d->state == 9;
}

// Sets index only on a match. Without a file system nothing matches, so a look-up fails while a
// must-be-new check passes.
const Disk* diskNamed(StripeGroup* sg, const char* name, int* index)
{
  if (sg == nullptr)
    return nullptr;
  for (int i = 0; i < sg->getNDisks(); i++) {
    const Disk* d = sg->diskP[i];
    if (!skippedDisk(d) && d->name != nullptr && std::strcmp(d->name, name) == 0) {
      *index = i;
      return d;
    }
  }
  return nullptr;
}

}  // namespace

// The outcome goes to err, and the object exists even after a failure, when diskName may still be
// null. The text is kept by pointer and not freed here, so it belongs to the caller.
ParsedDiskDescEntry::ParsedDiskDescEntry(int fd, int entryIndex, StripeGroup* sg, char* text,
                                         unsigned int mustBeNew, unsigned int lookUp,
                                         Errno* err, int format)
  : text(text), workCopy(nullptr), diskName(nullptr), driverType(nullptr), sectorSize(512),
    failureGroup(-1), hasMetadata(1), hasData(1), diskIndex(-1)
{
  int diskDescFormat = format;
  ASSERT(diskDescFormat == VR_DISK_DESCRIPTOR || diskDescFormat == QX_DISK_DESCRIPTOR);
  *err = parse(fd, entryIndex, sg, mustBeNew, lookUp, format);
}

ParsedDiskDescEntry::~ParsedDiskDescEntry()
{
  // A driver type taken from the descriptor points into this copy and must not be used after the
  // entry is gone.
  delete[] workCopy;
}

Errno ParsedDiskDescEntry::parse(int fd, int entryIndex, StripeGroup* sg,
                                 unsigned int mustBeNew, unsigned int lookUp, int format)
{
  size_t len = text == nullptr ? 0 : std::strlen(text);
  // The splitting works on this copy, not on the caller's text. A null text is treated as an empty
  // one and refused below.
  workCopy = new (std::nothrow) char[len + 1];
  if (workCopy == nullptr) {
    printErrnoMsg(2, E_NOMEM, sg);
    return E_NOMEM;
  }
  std::memcpy(workCopy, text == nullptr ? "" : text, len + 1);
  if (len == 0 || text[0] == ':') {
    eprintf(fd, 2, 1, "Disk name missing from disk descriptor list entry %d.\n",
            entryIndex + 1);
    return E_INVAL;
  }

  // One slot more than the six items of the longer format, so that a surplus item can show in the
  // count.
  char* items[7];
  int n = parseList(workCopy, ':', 7, items);
  int maxItems = format == VR_DISK_DESCRIPTOR ? 6 : 5;
  if (n > maxItems) {
    eprintf(fd, 2, 2, "Too many items in disk descriptor list entry %d.\n", entryIndex + 1);
    return E_INVAL;
  }
  for (int i = n; i < 7; i++)
    items[i] = nullptr;
  // Takes item numbers from 1, and treats an empty item like an absent one. In the VR format
  // "sdb::4096:7" sets sector size 4096 and failure group 7, while both usage flags stay 1 and the
  // driver type is chosen at the end.
  auto given = [&](int item) { return items[item - 1] != nullptr && items[item - 1][0] != '\0'; };
  diskName = bypassDevPrefix(items[0]);

  Errno rc;
  // Runs before the other items are read, so that those given in the descriptor override the
  // values of the existing disk.
  if (lookUp && (rc = lookUpDisk(fd, sg)) != 0)
    return rc;

  if (format == VR_DISK_DESCRIPTOR) {
    if (given(2))
      driverType = items[1];
    int* fields[] = {&sectorSize, &failureGroup, &hasMetadata, &hasData};
    for (int k = 0; k < 4; k++) {
      if (given(3 + k) && (rc = parseNumber(fd, items[2 + k], k, fields[k])) != 0)
        return rc;
      // The range check alone would let 1000 through, which leaves 488 when divided by 512; 1536
      // passes both checks. A size copied from an existing disk is not checked again.
      if (k == 0 && given(3) && sectorSize % 512 != 0) {
        eprintf(fd, 2, 3,
                "Value '%s' for the 'sector size' option for disk '%s' is not a multiple "
                "of %d.\n",
                items[2], diskName, 512);
        return E_INVAL;
      }
    }
  } else {
    // Items 2 and 3 are not read in this format, so driver type and sector size come from the
    // look-up or the defaults.
    if (given(4)) {
      int usage;
      if (validate_and_cvt_str_choice(fd, nullptr, items[3], &usage, "dataAndMetadata",
                                      "dataOnly", "metaDataOnly", nullptr) != 0)
        return E_INVAL;
      // The choice is taken as a position counted from 0: dataOnly is 1 and clears hasMetadata,
      // metaDataOnly is 2 and clears hasData, and 0 leaves both set. Both flags are replaced,
      // including looked-up ones.
      hasMetadata = usage != 1;
      hasData = usage != 2;
    }
    if (given(5) && (rc = parseNumber(fd, items[4], 1, &failureGroup)) != 0)
      return rc;
  }

  // Tested once defaults, looked-up values and given items are merged, since either flag may come
  // from any of them. "sdb::::0:0" in the VR format ends here.
  if (hasData == 0 && hasMetadata == 0) {
    eprintf(fd, 2, 14,
            "Either the 'has data' option or the 'has metadata' option must be '1' for disk "
            "'%s'.\n",
            diskName);
    return E_INVAL;
  }
  int existing;
  // With lookUp also set no descriptor can pass: an unknown name has failed in the look-up, and a
  // known one fails here.
  if (mustBeNew && diskNamed(sg, diskName, &existing) != nullptr) {
    eprintf(fd, 2, 5, "Disk name %s already in file system.\n", diskName);
    return E_INVAL;
  }
  // Reached with null only if the type was neither given nor looked up. The pointer may now refer
  // to a literal, so it must never be freed.
  if (driverType == nullptr)
    driverType = nsdLookup(diskName) != nullptr ? "nsd" : "disk";
  return 0;
}

// Unspecified items keep the values of the file system's disk of that name.
Errno ParsedDiskDescEntry::lookUpDisk(int fd, StripeGroup* sg)
{
  int index;
  const Disk* d = diskNamed(sg, diskName, &index);
  if (d == nullptr) {
    printCLEM(fd, CLEM_BAD_DISK, diskName);
    return E_INVAL;
  }
  driverType = driverTypeName(d->driverType);
  sectorSize = d->sectorSize;
  failureGroup = d->failureGroup;
  hasMetadata = d->hasMetadata;
  hasData = d->hasData;
  // Set only by a look-up; otherwise the index stays -1, even for a name that exists.
  diskIndex = index;
  return 0;
}

Errno ParsedDiskDescEntry::parseNumber(int fd, const char* item, int what, int* out)
{
  const NumberItem& n = *kNumberItems[what];
  // The limits passed here are the ones printed in the range message, so the two cannot disagree.
  Errno rc = validate_and_cvt_int(fd, "-d", item, out, 0, 1, n.min, n.max, 0);
  // The texts come from the catalogue, so they cannot be checked at compile time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  if (rc == E_RANGE)
    eprintf(fd, 2, n.rangeMsg, n.rangeText, item, diskName, n.min, n.max);
  else if (rc != 0)
    eprintf(fd, 2, n.invalidMsg, n.invalidText, item, diskName);
#pragma GCC diagnostic pop
  return rc;
}

ParsedDiskDescEntryList::ParsedDiskDescEntryList(Errno* err)
  : nEntries(0), entries(new (std::nothrow) ParsedDiskDescEntry*[kMaxDiskDescEntries])
{
  // err is written only on failure, so the caller must clear it beforehand. nEntries is 0 then,
  // which keeps the destructor from touching the null array.
  if (entries == nullptr)
    *err = E_NOMEM;
}

ParsedDiskDescEntryList::~ParsedDiskDescEntryList()
{
  // The array is allocated without initial values; only the first nEntries pointers may be
  // followed.
  for (int i = 0; i < nEntries; i++)
    delete entries[i];
  delete[] entries;
}

// The list owns the entry only when err comes back 0; after a refusal the caller still has to
// delete it. The entry must have parsed far enough to have a diskName, as the comparison does not
// test for null.
void ParsedDiskDescEntryList::addtoList(int fd, ParsedDiskDescEntry* e, Errno* err)
{
  *err = 0;
  for (int i = 0; i < nEntries; i++) {
    if (std::strcmp(entries[i]->diskName, e->diskName) == 0) {
      eprintf(fd, 2, 4, "Disk name %s appears more than once.\n", e->diskName);
      *err = E_INVAL;
      return;
    }
  }
  // Comes after the duplicate test, so a repeated name is reported as such even when the list is
  // full.
  if (nEntries >= kMaxDiskDescEntries) {
    eprintf(fd, 2, 16, "Too many disks specified for file system. maximum = %d\n",
            kMaxDiskDescEntries);
    *err = E_INVAL;
    return;
  }
  entries[nEntries++] = e;
}
