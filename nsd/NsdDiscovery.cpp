// Finding the local devices of network shared disks (see NsdDevices.h):
// the candidate devices, the hint file "nsdmap" of devices and their ids,
// the search for the device of an id and the listing of all of them, and
// the phases of disk opens whose finds reach the hint file together.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/MutexNames.h"
#include "nsd/NsdConfig.h"
#include "nsd/NsdDevices.h"
#include "tasking/ThMutex.h"

const char* nsdHintsPath = "/var/karv/gen/nsdmap";
const char* nsdPartitionsPath = "/proc/partitions";
const char* nsdDevicesExit = "/var/karv/etc/nsddevices";

namespace {

// The type names of the table, for the hint file's lines and the exit's.
UDT typeOfField(const char* field)
{
  if (field == nullptr || *field == '\0')
    return UDT_GENERIC;
  if (isdigit((unsigned char)field[0]))
    return (UDT)(atoi(field) >= 0 && atoi(field) <= UDT_UNKNOWN ? atoi(field) : UDT_UNKNOWN);
  UDT t = ldevType2val(field);
  return t == UDT_RDRUM ? UDT_GENERIC : t;
}

// The exit's lines "name [type]"; blank lines and "#" comments skipped.
bool readExit(std::vector<NsdCandidate>* out)
{
  FILE* f = popen(nsdDevicesExit, "r");
  if (f == nullptr)
    return false;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    char name[NSD_DEVNAME_LEN + 1], type[32] = "";
    if (line[0] == '#' || sscanf(line, "%64s %31s", name, type) < 1)
      continue;
    if (nsdDevNameAcceptable(name))
      out->push_back({name, typeOfField(type)});
  }
  return pclose(f) == 0;
}

// The names of /proc/partitions: "major minor #blocks name" after a header.
bool readPartitions(std::vector<NsdCandidate>* out)
{
  FILE* f = fopen(nsdPartitionsPath, "r");
  if (f == nullptr)
    return false;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned major, minor;
    unsigned long long blocks;
    char name[NSD_DEVNAME_LEN + 1];
    if (sscanf(line, "%u %u %llu %64s", &major, &minor, &blocks, name) == 4 &&
        nsdDevNameAcceptable(name))
      out->push_back({name, UDT_GENERIC});
  }
  fclose(f);
  return true;
}

std::vector<HintsFileEntry> readHints()
{
  std::vector<HintsFileEntry> hints;
  FILE* f = fopen(nsdHintsPath, "r");
  if (f == nullptr)
    return hints;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    char name[NSD_DEVNAME_LEN + 1], idText[40], type[32];
    HintsFileEntry e;
    if (sscanf(line, "%64s %39s %31s", name, idText, type) != 3 || !nsdDevNameAcceptable(name) ||
        !nsdIdFromText(idText, &e.id))
      continue;
    snprintf(e.devName, sizeof e.devName, "%.*s", NSD_DEVNAME_LEN - 1, name);
    e.type = typeOfField(type);
    hints.push_back(e);
  }
  fclose(f);
  return hints;
}

bool typeMatches(UDT wanted, UDT have)
{
  if (wanted == UDT_RDRUM)
    wanted = UDT_GENERIC;
  return wanted == UDT_UNKNOWN || wanted == have;
}

// True when the device carries the id now; the read's error and reason
// go to eP and rsnP when given.
bool carries(const char* device, const NsdId& id, long* size, Errno* eP = nullptr,
             int* rsnP = nullptr)
{
  NsdId found;
  int rsn;
  Errno e = getPvidOnDev(device, &found, size, &rsn);
  if (eP != nullptr)
    *eP = e;
  if (rsnP != nullptr)
    *rsnP = rsn;
  return e == E_OK && found == id;
}

// A candidate that this user may not read could carry any id: a search or
// a list that passed over it would give a wrong answer, not a short one.
// Such a refusal is told on standard error and ends the search.
bool refusedToCaller(const char* device, Errno e)
{
  if (e != E_ACCES && e != E_PERM)
    return false;
  fprintf(stderr, "Cannot read device %s: %s\n", device, strerror(e));
  return true;
}

// The open phases and the devices found during them.  The mutex also
// serialises the rewrites of the hint file, whose temporary file has one
// name per process.
StaticThMutex hintsMutex;
int openPhases;
std::vector<HintsFileEntry> foundInPhase;

void lockHints()
{
  // Open threads of several file systems may be the first to get here.
  static const bool ready = (hintsMutex.init(mtxNSDConfigMutex), true);
  (void)ready;
  hintsMutex.acquire();
}

bool sameLine(const HintsFileEntry& line, const HintsFileEntry& entry)
{
  return strcmp(line.devName, entry.devName) == 0 || (!entry.id.isZero() && line.id == entry.id);
}

// Rewrites the hint file with the entries applied in order, each replacing
// the lines of its device and of its id; hintsMutex held.
void rewriteHints(const HintsFileEntry* entries, size_t n)
{
  std::vector<HintsFileEntry> hints = readHints();
  for (size_t i = 0; i < n; i++) {
    std::erase_if(hints, [&](const HintsFileEntry& h) { return sameLine(h, entries[i]); });
    hints.push_back(entries[i]);
  }
  char tmp[PATH_MAX];
  if (snprintf(tmp, sizeof tmp, "%s.%d", nsdHintsPath, (int)getpid()) >= (int)sizeof tmp)
    return;
  FILE* f = fopen(tmp, "w");
  if (f == nullptr)
    return;
  char idText[NSD_ID_TEXT_LEN];
  for (const HintsFileEntry& h : hints) {
    nsdIdToText(h.id, idText);
    fprintf(f, "%s %s %d\n", h.devName, idText, h.type);
  }
  bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (fclose(f) != 0 || !ok || rename(tmp, nsdHintsPath) != 0)
    unlink(tmp);
}

// A device found for its id: kept while a phase of opens runs, else
// recorded at once.
void recordFound(const HintsFileEntry& e)
{
  lockHints();
  if (openPhases > 0)
    foundInPhase.push_back(e);
  else
    rewriteHints(&e, 1);
  hintsMutex.release();
}

}  // namespace

bool nsdCandidateDevices(std::vector<NsdCandidate>* out)
{
  out->clear();
  if (access(nsdDevicesExit, X_OK) == 0)
    return readExit(out);
  return readPartitions(out);
}

void updateHints(const HintsFileEntry* entry)
{
  lockHints();
  rewriteHints(entry, 1);
  hintsMutex.release();
}

void NsdDiskConfig::beginOpen()
{
  lockHints();
  openPhases++;
  hintsMutex.release();
}

void NsdDiskConfig::endOpen()
{
  lockHints();
  if (openPhases > 0 && --openPhases == 0 && !foundInPhase.empty()) {
    rewriteHints(foundInPhase.data(), foundInPhase.size());
    foundInPhase.clear();
  }
  hintsMutex.release();
}

Errno findDiskForPvid(char* deviceOut, const NsdId* id, long* size, UDT type, int* reason)
{
  deviceOut[0] = '\0';
  if (id->isZero()) {
    *reason = 2204;
    return E_NODEV;
  }
  for (const HintsFileEntry& h : readHints())
    if (h.id == *id && typeMatches(type, (UDT)h.type) && carries(h.devName, *id, size)) {
      snprintf(deviceOut, NSD_DEVNAME_LEN, "%s", h.devName);
      *reason = 0;
      return E_OK;
    }

  std::vector<NsdCandidate> candidates;
  if (!nsdCandidateDevices(&candidates)) {
    *reason = NSD_RSN_LIST;
    return E_NOENT;
  }
  const NsdCandidate* found = nullptr;
  long foundSize = 0;
  for (const NsdCandidate& c : candidates) {
    if (!typeMatches(type, c.type))
      continue;
    long sz = 0;
    Errno e;
    int rsn;
    bool has = carries(c.name.c_str(), *id, &sz, &e, &rsn);
    if (refusedToCaller(c.name.c_str(), e)) {
      *reason = rsn;
      return e;
    }
    if (!has)
      continue;
    // A copied disk carries the same id: which one is the disk cannot be
    // told, so neither is taken.
    if (found != nullptr && found->name != c.name) {
      *reason = NSD_RSN_DUPLICATE;
      return E_EXIST;
    }
    found = &c;
    foundSize = sz;
  }
  if (found == nullptr) {
    *reason = 2204;
    return E_NODEV;
  }
  snprintf(deviceOut, NSD_DEVNAME_LEN, "%s", found->name.c_str());
  *size = foundSize;
  HintsFileEntry e{};
  snprintf(e.devName, sizeof e.devName, "%s", found->name.c_str());
  e.id = *id;
  e.type = found->type;
  recordFound(e);
  *reason = 0;
  return E_OK;
}

Errno listAllNsds(int* reason)
{
  std::vector<NsdCandidate> candidates;
  if (!nsdCandidateDevices(&candidates)) {
    *reason = NSD_RSN_LIST;
    return E_NOENT;
  }
  for (const NsdCandidate& c : candidates) {
    NsdId id;
    long size;
    int rsn;
    Errno e = getPvidOnDev(c.name.c_str(), &id, &size, &rsn);
    if (refusedToCaller(c.name.c_str(), e)) {
      *reason = rsn;
      return e;
    }
    if (e != E_OK || id.isZero())
      continue;
    char idText[NSD_ID_TEXT_LEN];
    nsdIdToText(id, idText);
    printf("%s %s\n", idText, c.name.c_str());
  }
  fflush(stdout);
  *reason = 0;
  return E_OK;
}
