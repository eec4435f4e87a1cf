// Disk descriptor entries in both formats, every refusal with its message,
// entries checked against a file system's disks, and the list's duplicate
// and size limits.
#include "stripe/DiskDescList.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "classes/basic/ParseStr.h"
#include "cfgmgr/CmdStreamTestSupport.h"
#include "disk/Disk.h"
#include "stripe/StripeGroup.h"

namespace {

// The outcome of one construction, with whatever the entry printed while it was parsed kept in
// message.
struct Parsed {
  Errno err;
  std::unique_ptr<ParsedDiskDescEntry> e;
  std::string message;
};

// Builds one entry against an ErrStream of its own, so that message holds the output of this entry
// alone. The defaults describe a new entry with no file system behind it.
Parsed parse(const char* text, int format = VR_DISK_DESCRIPTOR, StripeGroup* sg = nullptr,
             unsigned mustBeNew = 0, unsigned lookUp = 0, int index = 0)
{
  static std::vector<std::string> texts;   // the entry keeps the caller's text
  texts.push_back(text);
  ErrStream out;
  Parsed p;
  // -1 matches none of the results the tests expect, so a constructor that never set the error
  // would fail them.
  p.err = -1;
  p.e.reset(new ParsedDiskDescEntry(out.fd(), index, sg, texts.back().data(), mustBeNew,
                                    lookUp, &p.err, format));
  p.message = out.take();
  return p;
}

// A file system with disks in several states.
struct TestFS {
  char names[4][8] = {"sdb1", "gone", "old", "sdc"};
  Disk d[4]{};
  TestFS()
  {
    // state, driver type, sector size, failure group, has data, has metadata
    const int items[4][6] = {{0, dtDisk, 512, 1, 1, 1},
                             {1, dtDisk, 512, 2, 1, 1},
                             {9, dtDisk, 512, 3, 1, 1},
                             {0, dtNsd, 4096, 7, 1, 0}};   // data only
    // The columns follow the order given above, data before metadata: the last row makes sdc an
    // nsd disk of 4096-byte sectors in failure group 7, with data 1 and metadata 0.
    for (int i = 0; i < 4; i++) {
      const int* v = items[i];
      d[i].name = names[i];
      d[i].state = v[0], d[i].driverType = v[1], d[i].sectorSize = v[2];
      d[i].failureGroup = v[3], d[i].hasData = short(v[4]), d[i].hasMetadata = short(v[5]);
    }
    sg.sgDesc.nDiskDataItems = 4;
    // The group points at this struct's own disks, so a TestFS must stay where it was built. The
    // slot number is what an entry reports as diskIndex.
    for (int i = 0; i < 4; i++)
      sg.diskP[i] = &d[i];
  }
  // Declared after the names and disks and therefore destroyed before them, while what its table
  // points to still exists.
  StripeGroup sg;
};

}  // namespace

TEST(DiskDescEntry, AcceptedEntries)
{
  struct Case {
    int format;
    const char* text;
    const char* name;
    const char* driver;
    int sector, group, meta, data;
  };
  // Empty items take the defaults: disk, 512, -1, 1, 1. The prefix /dev/ is cut from sdb1, even
  // with a doubled slash, but /dev/nbd0 keeps its whole path. In format 2 the second and third
  // items have no effect, so d:a:b:DATAONLY:7 still gives driver disk and sector size 512, and its
  // keyword is matched in either case.
  Case cases[] = {
      {1, "/dev/sdb1", "sdb1", "disk", 512, -1, 1, 1},
      {1, "/dev//sdb1", "sdb1", "disk", 512, -1, 1, 1},
      {1, "/dev/nbd0", "/dev/nbd0", "disk", 512, -1, 1, 1},
      {1, "d::1024:4:0:1", "d", "disk", 1024, 4, 0, 1},
      {1, "d:::::", "d", "disk", 512, -1, 1, 1},
      {1, "d:vsd:+8192:-1:1:0", "d", "vsd", 8192, -1, 1, 0},
      {1, "d:::2147483647", "d", "disk", 512, 2147483647, 1, 1},
      {2, "d:a:b:DATAONLY:7", "d", "disk", 512, 7, 0, 1},
      {2, "d:::metadataonly", "d", "disk", 512, -1, 1, 0},
      {2, "d:::dataAndMetadata:", "d", "disk", 512, -1, 1, 1},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text, c.format);
    // A refused entry may only be destroyed, so the test has to stop here before it reads the
    // members.
    ASSERT_EQ(p.err, 0) << c.text << ": " << p.message;
    EXPECT_EQ(p.message, "") << c.text;
    EXPECT_STREQ(p.e->diskName, c.name) << c.text;
    EXPECT_STREQ(p.e->driverType, c.driver) << c.text;
    EXPECT_EQ(p.e->sectorSize, c.sector) << c.text;
    EXPECT_EQ(p.e->failureGroup, c.group) << c.text;
    EXPECT_EQ(p.e->hasMetadata, c.meta) << c.text;
    EXPECT_EQ(p.e->hasData, c.data) << c.text;
    EXPECT_EQ(p.e->diskIndex, -1) << c.text;
  }
}

TEST(DiskDescEntry, RefusedEntriesPrintTheirMessage)
{
  struct Case {
    int format;
    const char* text;
    Errno err;
    const char* message;
  };
  // Text that is no number gives 22 and a number outside its limits gives 34. The range is tested
  // before the multiple: 9000 is no multiple of 512 either, yet it is reported as out of range,
  // while 1000 lies within the limits and fails only the multiple. Format 1 allows six items and
  // format 2 five, so one more is refused in each.
  Case cases[] = {
      {1, "", 22, "Disk name missing from disk descriptor list entry 3.\n"},
      {1, ":disk", 22, "Disk name missing from disk descriptor list entry 3.\n"},
      {1, "a:b:c:d:e:f:g", 22, "Too many items in disk descriptor list entry 3.\n"},
      {2, "a:b:c:dataOnly:1:f", 22, "Too many items in disk descriptor list entry 3.\n"},
      {1, "d::1000", 22,
       "Value '1000' for the 'sector size' option for disk 'd' is not a multiple of 512.\n"},
      {1, "d::9000", 34,
       "Value '9000' for the 'sector size' option for disk 'd' is out of range.  "
       "Valid values are 512 through 8192.\n"},
      {1, "d::4k", 22, "Value '4k' for the 'sector size' option for disk 'd' is invalid.\n"},
      {1, "d:::2147483648", 34,
       "Value '2147483648' for the 'failure group' option for disk 'd' is out of range.  "
       "Valid values are -1 through 2147483647.\n"},
      {1, "d:::-0", 22, "Value '-0' for the 'failure group' option for disk 'd' is invalid.\n"},
      {1, "d:::-2", 34,
       "Value '-2' for the 'failure group' option for disk 'd' is out of range.  "
       "Valid values are -1 through 2147483647.\n"},
      {1, "d::::2", 34,
       "Value '2' for the 'has metadata' option for disk 'd' is out of range.  "
       "Valid values are 0 through 1.\n"},
      {1, "d::::yes", 22,
       "Value 'yes' for the 'has metadata' option for disk 'd' is invalid.\n"},
      {1, "d:::::-1", 34,
       "Value '-1' for the 'has data' option for disk 'd' is out of range.  "
       "Valid values are 0 through 1.\n"},
      {1, "d:::::1x", 22, "Value '1x' for the 'has data' option for disk 'd' is invalid.\n"},
      {1, "d::::0:0", 22,
       "Either the 'has data' option or the 'has metadata' option must be '1' for disk "
       "'d'.\n"},
      {2, "d:::both", 22,
       "Keyword 'both' is incorrect.  Valid values are dataAndMetadata, dataOnly, "
       "metaDataOnly.\n"},
      {2, "d::::x", 22, "Value 'x' for the 'failure group' option for disk 'd' is invalid.\n"},
  };
  for (const Case& c : cases) {
    // Index 2 is counted from 0, which is why the messages speak of entry 3.
    Parsed p = parse(c.text, c.format, nullptr, 0, 0, 2);
    EXPECT_EQ(p.err, c.err) << c.text;
    EXPECT_EQ(p.message, c.message) << c.text;
  }
}

TEST(DiskDescEntry, CheckedAgainstTheFileSystemsDisks)
{
  TestFS fs;
  // The path prefix is gone before names are compared, so /dev/sdb1 collides with the existing
  // sdb1.
  Parsed dup = parse("/dev/sdb1", 1, &fs.sg, 1, 0);
  EXPECT_EQ(dup.err, E_INVAL);
  EXPECT_EQ(dup.message, "Disk name sdb1 already in file system.\n");
  EXPECT_EQ(parse("gone", 1, &fs.sg, 1, 0).err, 0);   // disks in states 1 and 9 do not count
  EXPECT_EQ(parse("old", 1, &fs.sg, 1, 0).err, 0);

  // Only the name is given, so every other value must come from the disk in slot 3 rather than
  // from the defaults.
  Parsed kept = parse("sdc", 1, &fs.sg, 0, 1);
  ASSERT_EQ(kept.err, 0) << kept.message;
  EXPECT_STREQ(kept.e->driverType, "nsd");
  EXPECT_EQ(kept.e->sectorSize, 4096);
  EXPECT_EQ(kept.e->failureGroup, 7);
  EXPECT_EQ(kept.e->hasMetadata, 0);
  EXPECT_EQ(kept.e->hasData, 1);
  EXPECT_EQ(kept.e->diskIndex, 3);

  // The usage keyword replaces both flags, turning metadata from 0 to 1, while the absent failure
  // group keeps 7.
  Parsed changed = parse("sdc:::dataAndMetadata", 2, &fs.sg, 0, 1);
  ASSERT_EQ(changed.err, 0);
  EXPECT_EQ(changed.e->hasMetadata, 1);
  EXPECT_EQ(changed.e->failureGroup, 7);

  // The rule that a disk must hold data or metadata applies to the merged values, not just to the
  // items that were typed.
  Parsed dataless = parse("sdc:::::0", 1, &fs.sg, 0, 1);   // kept metadata 0, data now 0
  EXPECT_EQ(dataless.err, E_INVAL);

  // gone is in the table, but its state 1 makes a lookup treat it like a name that was never
  // there.
  for (const char* name : {"nope", "gone"}) {
    Parsed missing = parse(name, 1, &fs.sg, 0, 1);
    EXPECT_EQ(missing.err, E_INVAL);
    EXPECT_EQ(missing.message, std::string("Disk '") + name + "' is incorrect.\n");
  }
  EXPECT_EQ(parse("sdc", 1, nullptr, 0, 1).err, E_INVAL);   // no file system, no disks
}

TEST(DiskDescEntryList, RefusesDuplicatesAndTheEntryBeyondTheLimit)
{
  Errno err = -1;
  ParsedDiskDescEntryList list(&err);
  EXPECT_EQ(err, -1);   // unchanged on success
  ErrStream out;
  std::vector<std::string> names;
  // Makes 2049 names, disk0 through disk2048, one more than the list takes. They are all made
  // before the first entry, because a later push_back could move the strings whose text the
  // entries keep.
  for (int i = 0; i <= kMaxDiskDescEntries; i++)
    names.push_back("disk" + std::to_string(i));
  auto add = [&](std::string& text) {
    Errno perr;
    auto* e = new ParsedDiskDescEntry(out.fd(), 0, nullptr, text.data(), 1, 0, &perr, 1);
    EXPECT_EQ(perr, 0);
    Errno aerr = -1;
    list.addtoList(out.fd(), e, &aerr);
    // A refused entry still belongs to the caller and must be freed here; an accepted one is the
    // list's and must not be.
    if (aerr != 0)
      delete e;
    return aerr;
  };
  EXPECT_EQ(add(names[0]), 0);
  std::string again = "/dev/disk0";
  EXPECT_EQ(add(again), E_INVAL);
  EXPECT_EQ(out.take(), "Disk name disk0 appears more than once.\n");
  // disk0 is already in the list, so 2047 more names fill it exactly.
  for (int i = 1; i < kMaxDiskDescEntries; i++)
    ASSERT_EQ(add(names[i]), 0);
  EXPECT_EQ(list.nEntries, 2048);
  // disk2048 is a new name, so only the size limit can refuse it.
  EXPECT_EQ(add(names[kMaxDiskDescEntries]), E_INVAL);
  EXPECT_EQ(out.take(), "Too many disks specified for file system. maximum = 2048\n");
  EXPECT_EQ(list.nEntries, 2048);
}
