// The network shared disks configured for this node: the table that the
// administration script's "getNsdData" lines fill (name, disk id, server
// nodes), each entry with the local device that carries its id, when this
// node sees one.  The table is re-read on demand; entries in use by an open
// client stay until their last client closes.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "nsd/NsdDevices.h"

constexpr int NSD_NAME_LEN = 64;
constexpr int NSD_MAX_SERVERS = 2;
// A server address of all ones: no server.
constexpr int32_t NSD_NO_SERVER = -1;

// The local device types as the configuration keeps them: 0 a cluster
// virtual disk, 1 a multipath device, 3 a logical volume, 4 generic
// (operating-system disks and unknown types are stored as generic).
enum NsdLocalDevType { NSD_DEV_CVD = 0, NSD_DEV_MPOD = 1, NSD_DEV_LV = 3, NSD_DEV_GENERIC = 4 };

class NsdDiskConfig {
 public:
  char name[NSD_NAME_LEN] = "";
  NsdId id{};
  int nServers = 0;
  int32_t serverAddr[NSD_MAX_SERVERS] = {NSD_NO_SERVER, NSD_NO_SERVER};
  int serverNodeNo[NSD_MAX_SERVERS] = {-1, -1};
  char localDev[NSD_DEVNAME_LEN] = "";   // relative to nsdDevDir, empty when none
  int localDevType = NSD_DEV_GENERIC;
  long sizeKB = 0;                       // of the local device
  int openCount = 0;                     // clients using the entry
  bool stale = false;                    // dropped by a re-read, freed at last close

  // Re-reads the table from the script: adds new disks, drops the stale
  // ones, finds the local devices and starts or stops serving.
  static Errno reReadConfig();
  static void cfgAllDump();
  // Bracket a phase of disk opens.  The local devices found during it are
  // kept and written to the hint file in one rewrite by the last endOpen;
  // phases nest and may overlap.  Outside a phase a find is recorded at
  // once.
  static void beginOpen();
  static void endOpen();
  // Whether this node serves the disk: it is named a server and sees the
  // device.
  bool servedHere() const;
};

// The configured network shared disk of that name, or null.
NsdDiskConfig* nsdLookup(const char* name);
// The entry of that name with its use counted (nsdConfigRelease ends it), or
// null.
NsdDiskConfig* nsdConfigAcquire(const char* name);
void nsdConfigRelease(NsdDiskConfig* cfgP);
// The entry as it stands, copied under the configuration lock.  A re-read
// rewrites a kept entry in place (its servers and local device), so a user
// of the entry reads those fields only from such a copy; its name and id
// never change.
NsdDiskConfig nsdConfigCopy(const NsdDiskConfig* cfgP);
// Calls fn for every configured disk under the configuration lock.
void nsdConfigForEach(void (*fn)(NsdDiskConfig* cfgP, void* arg), void* arg);
// Frees the table at shutdown.
void nsdConfigTerm();

// The parsing of one "getNsdData" line: "NAME ID-TEXT [SERVER [SERVER]]",
// the servers node numbers ("-" for none).  false for a line that does not
// hold a valid name, id or server.
bool nsdParseConfigLine(const char* line, NsdDiskConfig* out);

// The administration script and its request word; tests point it elsewhere.
extern const char* nsdConfigScript;
// The node address of a node number (-1 when not in the cluster); set by the
// daemon, replaceable in tests.
extern int32_t (*nsdNodeAddrOf)(int nodeNo);
