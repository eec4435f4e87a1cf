// One disk: a disk of a file system or a device that a command works on.
// It knows its device and geometry, its unique id and descriptor area, its
// lease and its scheduler (disk/DiskSched.h).  Disk objects of a file system
// lie in the shared segment, where the kernel module's direct-I/O path reads
// them, so one declaration serves the daemon and the module.
#pragma once

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "disk/DiskIOParms.h"

class Buffer;
class DiskSched;
class NsdClientDisk;
class StripeGroup;
class TriggerPoint;
struct PerfMonEntry;

// Driver types ("disk" 1, "file" 2, "nsd" 3); 0 for any other name.
enum DriverTypeVal : int32_t { dtUnknown = 0, dtDisk = 1, dtFile = 2, dtNsd = 3 };
int driverType2val(const char* name);
// The name of a driver-type value ("unknown" for 0, "?" outside the table).
const char* driverTypeName(int val);

enum leaseVal : int32_t { leaseInitial = 0, leaseValid = 1, leaseInvalid = 2 };

// Flags of Disk::devOpen.
constexpr int DEVOPEN_HAS_LABEL = 1;   // read and check the disk's label
constexpr int DEVOPEN_QUIET = 2;
constexpr int DEVOPEN_KEEP_DISK = 4;   // keep the "disk" driver in an LC cluster

constexpr int32_t DISK_SIZE_UNSET = 0x7FFFFFFF;
constexpr uint32_t DEV_ID_NONE = 0xFFFFFFFF;
constexpr int DEFAULT_SECTOR_SIZE = 512;
constexpr int64_t DESC_AREA_START = 8;      // standard first sector of the descriptor area
constexpr int TRACK_SIZE = 0x20000;         // 128 KiB tracks

class Disk {
 public:
  char* name;
  int32_t size;                // usable sectors; DISK_SIZE_UNSET while unknown
  int32_t fd;
  int64_t descAreaStart;
  int32_t descAreaSectors;
  StripeGroup* sgP;
  int32_t diskNum;
  uint32_t devId;
  uint32_t devIdHigh;
  DiskUID uid;
  int32_t isOpen;
  int32_t notFormatted;
  int32_t devOpenErr;
  DiskSched* schedP;
  int32_t sectorSize;          // -1 while not yet set
  int32_t totalSectors;
  int32_t maxRequestSectors;
  int32_t hasTrackBoundaries;
  int32_t startPhysicalSector;
  char devType;                // 'Z' transfers by the daemon, 'x' through the kernel
  char devSubT;                // 'Z' file, 'N' nsd through a server, 'y' kernel device
  int32_t driverType;
  int32_t viaServer;
  NsdClientDisk* nsdClientP;
  TriggerPoint* diskErrorTP;
  char* diskErrorName;
  TriggerPoint* diskSpecErrorTP;
  char* diskSpecErrorName;
  TriggerPoint* diskSlowdownTP;
  char* diskSlowdownName;
  PerfMonEntry* numReadOpsP;
  PerfMonEntry* numWriteOpsP;
  PerfMonEntry* bytesReadP;
  PerfMonEntry* bytesWrittenP;
  HiResTime readServiceTime;
  HiResTime writeServiceTime;
  HiResTime readTotalTime;
  HiResTime writeTotalTime;
  int32_t validLease;          // leaseVal
  int32_t fenceVerified;

  // The disk's item in its file system's descriptor as the disk-descriptor
  // parser and fencing read it (status, failure group, what it holds).
  int32_t state;
  int32_t failureGroup;
  int16_t hasData;
  int16_t hasMetadata;
  int32_t fenced;              // fenced out by two-node fencing

#ifndef KARV_KERNEL
  // An empty record whose items its user fills (no device, no scheduler).
  Disk() = default;
  Disk(const char* name, const char* driverTypeName, int sectorSize, StripeGroup* sgP,
       int diskNum, int ioParallelism, Errno* errP, int cmdFd);
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  Errno devOpen(StripeGroup* sgP, int flags, Buffer* bufP);
  Errno devClose(unsigned int noWait, Errno reason);
  Errno calcDiskSize(int* sizeP);
  // Overwrites the descriptor sectors with the buffer's first sector; the
  // first write error.
  Errno invalidate(Buffer* bufP);

  // One synchronous transfer of nSectors sectors at `sector`, into or from
  // the buffer's data (bufP) or dataP, from ioBufOffset on.
  Errno doIO(DiskOperation op, int sector, int nSectors, Buffer* bufP, char* dataP,
             cxiXmem_t* xmemP, int ioBufOffset, int queueNum, unsigned int fsRequest);
  void calcPerMonStats(MBDoDiskIOParms* doioP, HiResTime& serviceTime, HiResTime& totalTime);

  bool isValidLease() const { return validLease != leaseInvalid; }
  leaseVal getValidLease() const { return leaseVal(validLease); }
  void setValidLease(leaseVal v);
  // Whether this node may do I/O on the disk now (its scheduler's answer;
  // always without a scheduler).
  int haveDiskLease() const;

  void setIOParallelism(int n);
  void redriveOnLease();
  void resetIOifQuiescing();
  void resetStats();
  void IOStats(long long* bytes, long long* reads, long long* writes);
  void updateIOTimeEstimatesAndClearStats(double* readSecs, double* writeSecs);
  void display() const;
  // The device path: the name when it begins with "/", else "/dev/<name>".
  void devicePath(char* buf, int len) const;

 private:
  Errno openDevice(const char* path, int quiet);
  Errno readDeviceInfo(const char* path, int* trackSize);
  Errno readLabel(StripeGroup* sgP, int flags, Buffer* bufP);
#endif
};

struct FenceList;
#ifndef KARV_KERNEL
// Geometry of a block device from the kernel module.
Errno getDiskInfo(int fd, const char* path, unsigned long long dev, int* totalSectors,
                  int* maxRequestSectors, unsigned int* hasTrackBoundaries,
                  int* startPhysicalSector, char* devType, char* devSubT, int* sectorSize,
                  int* trackSize);
// Runs the volume-group activation command for a device whose open failed.
void run_bindpool_cmd(const char* devicePath);
// The argument of that command for a device path.
const char* bindpoolArgument(const char* devicePath);
#endif
