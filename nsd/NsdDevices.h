// The local devices of network shared disks: reading and writing the NSD
// descriptor and the volume-manager marker of a device in /dev, finding the
// device that carries a disk id (the hint file first, then the candidate
// devices of the site's nsddevices exit or /proc/partitions), listing them.
// Shared by the daemon and the disk-preparation tool.
#pragma once

#include <string>
#include <vector>

#include "classes/basic/Errno.h"
#include "nsd/NsdDescFormat.h"

// The local device types, by name: mirl 0, mpod 1, rdrum 2, lv 3, generic 4.
enum UDT { UDT_MIRL = 0, UDT_MPOD = 1, UDT_RDRUM = 2, UDT_LV = 3, UDT_GENERIC = 4, UDT_UNKNOWN = 5 };
// The type of the name; UDT_UNKNOWN for an unknown name or NULL.
UDT ldevType2val(const char* name);

// Device names are relative to nsdDevDir and at most 62 characters.
constexpr int NSD_DEVNAME_LEN = 64;

// One line of the hint file: "device id-text type".
struct HintsFileEntry {
  char devName[NSD_DEVNAME_LEN];
  NsdId id;
  int type;
};

// Where the routines look; tests point them elsewhere.
extern const char* nsdDevDir;          // "/dev"
extern const char* nsdHintsPath;       // "/var/karv/gen/nsdmap"
extern const char* nsdPartitionsPath;  // "/proc/partitions"
extern const char* nsdDevicesExit;     // "/var/karv/etc/nsddevices", run when executable

// Reason codes.  Reading the descriptor: 2201 name refused or open failed,
// 2202 neither a block device nor a disk file, or its size unknown, 2203
// read failed, 2204 no descriptor (also: no device carries the id), 2205 a
// descriptor whose checksum does not match.  Writing it: 2101 name refused
// or open failed, 2102 not a disk or size unknown, 2103 device smaller than
// 4096 bytes, 2104 write failed, 2105 short write, 2106 sync failed, 2107
// read back failed, 2108 read back differs, 2109 close failed.  The marker:
// 2401 name refused or open failed, 2402 not a disk or size unknown, 2403
// device too small, 2404 no valid descriptor to take the id from, 2405
// write failed, 2406 sync failed, 2407 read back failed or differs, 2408
// close failed.  Finding: 2301 no device list, 2302 the id on two devices.
constexpr int NSD_RSN_LIST = 2301;
constexpr int NSD_RSN_DUPLICATE = 2302;

// The id of the device's descriptor (zero and reason 2204, result 0, when
// it has none) and the device's size in kilobytes.
Errno getPvidOnDev(const char* device, NsdId* id, long* size, int* reason);
// Writes the encoded descriptor at byte 1024, syncs, reads it back and
// compares; *size as above.
Errno setDescOnDev(const char* device, const nsd_disk_desc_t* descriptor, long* size,
                   int* reason);
// clear 0 writes the marker with the id of the device's descriptor, 1
// writes a zero sector.
Errno setVMIDOnDev(const char* device, unsigned clear, int* reason);
// The local device carrying the id (deviceOut holds NSD_DEVNAME_LEN bytes):
// the hint file's device when it still carries it, else the one candidate
// of the type that does (UDT_UNKNOWN: of any type); E_NODEV when none does,
// E_EXIST when two do; a candidate of the type that the caller may not read
// ends the scan as in listAllNsds.  A device found by the scan is recorded
// in the hint file, at the end of the phase of disk opens when one runs
// (NsdDiskConfig::beginOpen).
Errno findDiskForPvid(char* deviceOut, const NsdId* id, long* size, UDT type, int* reason);
// Prints "id device" for every candidate device with a nonzero id; a
// candidate that the caller may not read ends it with that error and the
// reason of the read.
Errno listAllNsds(int* reason);
// Records the entry in the hint file, replacing the device's line and any
// other line of the same id.  A hint that cannot be written is no error.
void updateHints(const HintsFileEntry* entry);

// The candidate devices: the exit's lines "name [type]" when it is
// executable, else every name of /proc/partitions as generic.  false when
// neither can be read.
struct NsdCandidate {
  std::string name;
  UDT type;
};
bool nsdCandidateDevices(std::vector<NsdCandidate>* out);
// A name that stays inside nsdDevDir: not empty, at most 62 characters, not
// absolute, no ".." component.
bool nsdDevNameAcceptable(const char* name);
// The device's path, resolved, when it lies inside nsdDevDir: a name that
// leads out of it (through "..", an absolute name or a symbolic link) is
// refused as if the device did not exist (false, errno ENOENT).
bool nsdResolveDevice(const char* device, char path[4096]);
