// vrpreparedisk (see PrepareDisk.h): its options, the disk-id counter, the
// operations on one device and the output line.
#include "nsd/PrepareDisk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "classes/basic/ErrnoMap.h"
#include "nsd/NsdDevices.h"
#include "quintal/FenceDescFormat.h"

const char* nsdLockFilePath = "/var/karv/tmp/.nsdLockFile";

namespace {

constexpr int DEVNAME_MAX = 62;
constexpr int IDTEXT_MAX = 18;

// The fields of the output line.
struct Report {
  Errno result = E_OK;
  char idText[IDTEXT_MAX + 1] = "";
  char device[NSD_DEVNAME_LEN] = "";
  const char* status = "";
  long size = 0;
  int reason = 0;
  char hint[IDTEXT_MAX + 1] = "";
};

Errno lastError()
{
  return LinuxToOruErrno(errno != 0 ? errno : EIO);
}

void nowText(char* buf, int len)
{
  time_t now = time(nullptr);
  char t[32];
  if (ctime_r(&now, t) == nullptr)
    t[0] = '\0';
  t[strcspn(t, "\n")] = '\0';
  snprintf(buf, len, "%s", t);
}

// The counter file's steps, each with its reason.
Errno counterStep(bool ok, int rsn, int* reason)
{
  if (ok)
    return E_OK;
  *reason = rsn;
  return lastError();
}

Errno bumpCounter(int fd, uint32_t* counter, int* reason)
{
  uint32_t stored = 0;
  ssize_t got = read(fd, &stored, sizeof stored);
  if (got < 0)
    return counterStep(false, 1103, reason);
  if (got != (ssize_t)sizeof stored)
    stored = 0;
  uint32_t now = (uint32_t)time(nullptr);
  *counter = now > stored ? now : stored + 1;
  Errno err = counterStep(lseek(fd, 0, SEEK_SET) == 0, 1104, reason);
  if (err == E_OK)
    err = counterStep(write(fd, counter, sizeof *counter) == (ssize_t)sizeof *counter, 1105,
                      reason);
  return err;
}

void writeLine(FILE* out, const Report& r)
{
  fprintf(out, "vrpreparedisk:%d:%s:%s:%s:%ld:%d:%s:\n", r.result, r.idText, r.device, r.status,
          r.size, r.reason, r.hint);
  fflush(out);
}

int finish(FILE* out, const Report& r)
{
  writeLine(out, r);
  return r.result == E_OK ? 0 : PelorToOruErrno(r.result);
}

void usage(const char* prog)
{
  static const char* const lines[] = {
      "-n device_name   - write new PVID",
      "-N device_name   - force new PVID and return old",
      "-p pvid_string -t devType  - find dev with PVID",
      "-z pvid_string -t devType - clear PVID on matching dev",
      "-s               - list local disks with valid PVID",
      "-c pvid_string -t devType  - clear fence descriptor on matching pvid device",
      "-m device_name   - migrate SGDesc if necessary",
  };
  for (const char* l : lines)
    fprintf(stderr, "Usage: %s %s\n", prog, l);
}

// The descriptor of the device, or its cleared form.
nsd_disk_desc_t newDesc(const char* device, const NsdId* id)
{
  nsd_disk_desc_t d{};
  char when[64];
  nowText(when, sizeof when);
  if (id != nullptr) {
    d.magic = NSD_DESC_MAGIC;
    d.version = NSD_DESC_VERSION;
    d.length = NSD_DESC_LEN;
    d.id = *id;
    snprintf(d.text, sizeof d.text, "NSD descriptor for %s created by ZELT %s", device, when);
    sealNsdDesc(&d);
  } else {
    snprintf(d.text, sizeof d.text, "NSD descriptor for %s cleared by ZELT %s", device, when);
  }
  return d;
}

void recordHint(const char* device, const NsdId& id, int type)
{
  HintsFileEntry e{};
  snprintf(e.devName, sizeof e.devName, "%s", device);
  e.id = id;
  e.type = type;
  updateHints(&e);
}

// -n: the id the device carries ("old"), or a new one written ("new"):
// the premade one when given.
Errno giveNsdId(Report* r, const NsdId* premade = nullptr)
{
  NsdId id;
  Errno err = getPvidOnDev(r->device, &id, &r->size, &r->reason);
  if (err != E_OK)
    return err;
  if (!id.isZero()) {
    r->status = "old";
  } else {
    if (premade != nullptr)
      id = *premade;
    else if ((err = makeNsdId(&id, &r->reason)) != E_OK)
      return err;
    nsd_disk_desc_t d = newDesc(r->device, &id);
    if ((err = setDescOnDev(r->device, &d, &r->size, &r->reason)) != E_OK ||
        (err = setVMIDOnDev(r->device, 0, &r->reason)) != E_OK)
      return err;
    recordHint(r->device, id, UDT_GENERIC);
    r->status = "new";
  }
  nsdIdToText(id, r->idText);
  snprintf(r->hint, sizeof r->hint, "%s", r->idText);
  return E_OK;
}

// -z and -N: the marker cleared, the descriptor replaced by its cleared
// form, the device's hint without an id.
Errno clearNsd(Report* r)
{
  Errno err = setVMIDOnDev(r->device, 1, &r->reason);
  if (err != E_OK)
    return err;
  nsd_disk_desc_t d = newDesc(r->device, nullptr);
  if ((err = setDescOnDev(r->device, &d, &r->size, &r->reason)) != E_OK)
    return err;
  recordHint(r->device, NsdId{{0, 0}}, UDT_UNKNOWN);
  return E_OK;
}

Errno forceNewId(Report* r)
{
  Errno err = giveNsdId(r);
  if (err != E_OK || strcmp(r->status, "new") == 0)
    return err;
  char previous[IDTEXT_MAX + 1];
  snprintf(previous, sizeof previous, "%s", r->idText);
  // The new id is made before the old one is cleared, so that a counter
  // file that cannot be used leaves the device with its id.
  NsdId fresh;
  if ((err = makeNsdId(&fresh, &r->reason)) != E_OK || (err = clearNsd(r)) != E_OK ||
      (err = giveNsdId(r, &fresh)) != E_OK)
    return err;
  if (strcmp(r->status, "new") != 0) {
    // A device that still shows an id after it was cleared was not
    // changed: that is a failure, never a result of 0.
    r->reason = 1009;
    return E_IO;
  }
  snprintf(r->hint, sizeof r->hint, "%s", previous);
  r->status = "old";
  return E_OK;
}

// -p, -z, -c: the device that carries the id.
Errno findNsdDevice(Report* r, UDT type)
{
  NsdId id;
  if (!nsdIdFromText(r->idText, &id)) {
    r->reason = 2204;
    return E_INVAL;
  }
  Errno err = findDiskForPvid(r->device, &id, &r->size, type, &r->reason);
  if (err == E_OK) {
    r->status = "old";
    snprintf(r->hint, sizeof r->hint, "%s", r->idText);
  }
  return err;
}

Errno clearFenceDesc(Report* r)
{
  char path[PATH_MAX];
  int fd = -1;
  if (!nsdResolveDevice(r->device, path) || (fd = open(path, O_RDWR | O_CLOEXEC)) < 0) {
    r->reason = 3501;
    return lastError();
  }
  unsigned char raw[FENCE_DESC_LEN] = {};
  char when[64];
  nowText(when, sizeof when);
  snprintf((char*)raw + FENCE_DESC_TEXT_OFF, FENCE_DESC_TEXT_LEN,
           "FENCE descriptor cleared by qx cmd %s", when);
  Errno err = E_OK;
  if (lseek(fd, FENCE_DESC_OFFSET, SEEK_SET) != FENCE_DESC_OFFSET) {
    r->reason = 3502;
    err = lastError();
  } else if (write(fd, raw, sizeof raw) != (ssize_t)sizeof raw) {
    r->reason = 3503;
    err = lastError();
  }
  if (close(fd) != 0 && err == E_OK) {
    r->reason = 3504;
    err = lastError();
  }
  return err;
}

// The options, checked as they come: which operation, its operand, the
// device type and the listing.
struct Options {
  char op = 0;
  const char* operand = nullptr;
  bool typeGiven = false;
  UDT type = UDT_UNKNOWN;
  const char* migrate = nullptr;
  int target = NSD_FIRST_AREA_SECTOR;
};

// The one operation and its operand (optarg): refused with the first
// reason after another operation, with the second when the operand is
// longer than maxLen.
bool takeOperation(Options* o, char op, int afterOther, size_t maxLen, int tooLong, Report* r)
{
  if (o->op != 0 || strlen(optarg) > maxLen) {
    r->reason = o->op != 0 ? afterOther : tooLong;
    return false;
  }
  o->op = op;
  o->operand = optarg;
  return true;
}

Errno parseOptions(int argc, char** argv, Options* o, Report* r)
{
  optind = 0;
  opterr = 0;
  int c;
  // getopt answers '?' both for -? and for an unknown option; only the
  // latter sets optopt.
  while ((optopt = 0, c = getopt(argc, argv, "h?sn:p:z:c:t:N:v:m:d:")) != -1) {
    switch (c) {
      case 'h':
        usage(argv[0]);
        r->reason = 1002;
        return E_INVAL;
      case 's':
        if ((r->result = listAllNsds(&r->reason)) != E_OK)
          return r->result;
        break;
      case 'n':
      case 'N':
        if (!takeOperation(o, (char)c, 1003, DEVNAME_MAX, 1004, r))
          return E_INVAL;
        break;
      case 'p':
      case 'z':
      case 'c':
        if (!takeOperation(o, (char)c, 1005, IDTEXT_MAX, 1006, r))
          return E_INVAL;
        break;
      case 't':
        o->typeGiven = true;
        o->type = ldevType2val(optarg);
        if (o->type == UDT_RDRUM)
          o->type = UDT_GENERIC;
        break;
      case 'm':
        if (strlen(optarg) > DEVNAME_MAX) {
          r->reason = 1007;
          return E_INVAL;
        }
        o->migrate = optarg;
        break;
      case 'd': {
        // Sectors before the first area sector hold the disk's own
        // records: a target there is refused, not written.
        char* end;
        long n = strtol(optarg, &end, 10);
        if (*end != '\0' || n > INT_MAX || (n > 0 && n < NSD_FIRST_AREA_SECTOR)) {
          r->reason = 1007;
          return E_INVAL;
        }
        if (n > 0)
          o->target = (int)n;
        break;
      }
      case '?':
        if (optopt == 0 || optopt == '?') {
          usage(argv[0]);
          r->reason = 1002;
        } else {
          r->reason = 1007;
        }
        return E_INVAL;
      default:   // -v and an option without its argument
        r->reason = 1007;
        return E_INVAL;
    }
  }
  if (optind < argc) {
    r->reason = 1008;
    return E_INVAL;
  }
  return E_OK;
}

Errno checkCombination(const Options& o, Report* r)
{
  bool needsType = o.op == 'p' || o.op == 'z' || o.op == 'c';
  if (needsType != o.typeGiven) {
    r->reason = 1008;
    return E_INVAL;
  }
  return E_OK;
}

Errno runOperation(const Options& o, Report* r)
{
  if (o.op == 0)
    return E_OK;
  if (o.op == 'n' || o.op == 'N')
    snprintf(r->device, sizeof r->device, "%s", o.operand);
  else
    snprintf(r->idText, sizeof r->idText, "%s", o.operand);
  switch (o.op) {
    case 'n':
      return giveNsdId(r);
    case 'N':
      return forceNewId(r);
    case 'p':
      return findNsdDevice(r, o.type);
    case 'c': {
      Errno err = findNsdDevice(r, o.type);
      return err != E_OK ? err : clearFenceDesc(r);
    }
    case 'z': {
      Errno err = findNsdDevice(r, o.type);
      if (err == E_OK && (err = clearNsd(r)) == E_OK)
        r->status = "";
      return err;
    }
  }
  return E_OK;
}

}  // namespace

Errno makeNsdId(NsdId* id, int* reason)
{
  int fd = open(nsdLockFilePath, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
  if (fd < 0)
    return counterStep(false, 1101, reason);
  Errno err = counterStep(flock(fd, LOCK_EX) == 0, 1102, reason);
  uint32_t counter = 0;
  if (err == E_OK)
    err = bumpCounter(fd, &counter, reason);
  if (err == E_OK)
    err = counterStep(flock(fd, LOCK_UN) == 0, 1106, reason);
  if (close(fd) != 0 && err == E_OK)
    err = counterStep(false, 1107, reason);
  if (err != E_OK)
    return err;
  uint32_t host = (uint32_t)gethostid();
  id->word[0] = host << 16 | host >> 16;
  id->word[1] = htonl(counter);
  return E_OK;
}

int vrpreparedisk(int argc, char** argv, FILE* out)
{
  Report r;
  Options o;
  if ((r.result = parseOptions(argc, argv, &o, &r)) != E_OK)
    return finish(out, r);
  if (o.migrate != nullptr &&
      (r.result = migrateDescArea(o.migrate, o.target, &r.reason)) != E_OK) {
    snprintf(r.device, sizeof r.device, "%s", o.migrate);
    return finish(out, r);
  }
  if ((r.result = checkCombination(o, &r)) != E_OK)
    return finish(out, r);
  r.result = runOperation(o, &r);
  return finish(out, r);
}
