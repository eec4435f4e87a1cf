// vrcheckquota: the quota check of each file system named (or of all),
// run by the file system's quota manager, which prints its progress to the
// program itself; this handler then prints the differences it found.  The
// second form asks the manager to take given files as the quota files.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/QuotaCommands.h"
#include "classes/basic/ParseStr.h"
#include "fs/quota/QuotaClient.h"
#include "fs/quota/QuotaMsgFormat.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

constexpr int FILE_NAME_MAX = 255;
constexpr int USER_ARGS = 3;   // after the program name, call-back address and pid

void usageCheck(int fd, const char* prog)
{
  eprintf(fd, 1, 149,
          "Usage: %s [-v] {Device[ Device...] | -a}\n            or\n       %s {[-u "
          "UserQuotaFilename] | [-g GroupQuotaFilename]} Device\n",
          prog, prog);
}

void checkFailed(int fd, const char* dev, Errno e)
{
  if (e == E_QUOTA_NOT_ENABLED) {
    eprintf(fd, 1, 92, "%s: no quota management enabled\n", dev);
  } else if (e == 125) {
    printCLEM(fd, CLEM_NOT_READY);
  } else {
    eprintf(fd, 1, 163, "An error occurred while executing command for %s:\n", dev);
    printErrnoMsg(fd, e, nullptr);
  }
}

// The check's reply: {node failures, report complete, count, differences}.
Errno printCheckReply(int fd, const char* dev, int verbose, const VrcReply& r)
{
  auto* p = static_cast<const uint8_t*>(r.reply_data);
  int32_t failures, count;
  uint32_t complete;
  std::memcpy(&failures, p, 4);
  std::memcpy(&complete, p + 4, 4);
  std::memcpy(&count, p + 8, 4);
  if (failures > 0)
    cprintf(fd, 1, 194, "%s: There have been %d node failure(s).\nIt is recommended to repeat quotacheck.\n",
            dev, failures);
  if (!verbose)
    return E_OK;
  if (count == 0)
    cprintf(fd, 1, 122, "%s: quota check found no differences.\n%s", dev, "");
  else
    cprintf(fd, 1, 121, "%s: quota check found the following differences:\n%s", dev, "");
  for (int i = 0; i < count; i++) {
    QCheckDiff d;
    std::memcpy(&d, p + 12 + 32 * i, sizeof d);
    cprintf(fd, 1, 123, "%s %d: %lld subblocks counted (was %lld);  %d inodes counted (was %d)\n",
            quotaTypeWord(d.type == 0 ? 0 : 1), d.quoId, (long long)d.blocksCounted,
            (long long)d.blocksRecorded, d.inodesCounted, d.inodesRecorded);
  }
  if (!complete) {
    cprintf(fd, 1, 124, "%s: There was not enough space for the report.\n Please repeat quota check!\n",
            dev);
    return E_NOMEM;
  }
  return E_OK;
}

// One device checked: the program's connection is handed to the manager
// for the check's progress and taken back for the result.
Errno checkDevice(int* fd, const sockaddr_in& client, int pid, const char* dev, int verbose)
{
  StripeGroup* sg = nullptr;
  Errno e = StripeGroupCfg::useAndVerifyStripeGroup(&sg, dev, *fd, 2);
  if (e != E_OK)
    return e;
  if (*fd != -1) {
    resetConnection(*fd, pid, cmdForwarded, 0);
    *fd = -1;
  }
  struct {
    int32_t pid;
    sockaddr_in address;
    int32_t verbose;
  } __attribute__((packed)) body{pid, client, verbose};
  static_assert(sizeof body == 24);
  VrcReply r;
  e = callQuotaMgr(sg, quotaMsgSGCheck, &body, (int)sizeof body, nullptr, 0, &r);
  if (e == E_OK) {
    auto* p = static_cast<uint8_t*>(r.reply_data);
    if (p == nullptr || cnvQuotaReply(quotaMsgSGCheck, p, r.reply_len, r.nodeCharP) != E_OK) {
      vrcFreeReplyData(1, &r);
      e = E_VALIDATE;
    }
  }
  sg->EndUse();
  Errno c = socketConnect(client, pid, fd);
  if (c != E_OK) {
    if (e == E_OK)
      vrcFreeReplyData(1, &r);
    return c;
  }
  if (e != E_OK) {
    checkFailed(*fd, dev, e);
    return e;
  }
  e = printCheckReply(*fd, dev, verbose, r);
  vrcFreeReplyData(1, &r);
  return e;
}

// -u and -g with file names, then exactly one device.
Errno replaceFiles(int fd, int argc, char** argv, const char* prog)
{
  int32_t flags[2] = {0, 0};
  char names[2][FILE_NAME_MAX + 1] = {};
  int i = USER_ARGS;
  while (i + 1 < argc && (!std::strcmp(argv[i], "-u") || !std::strcmp(argv[i], "-g"))) {
    int t = argv[i][1] == 'u' ? 0 : 1;
    // A name longer than the buffer is refused, not cut.
    if (std::strlen(argv[i + 1]) > FILE_NAME_MAX)
      return usageCheck(fd, prog), E_INVAL;
    std::strcpy(names[t], argv[i + 1]);
    flags[t]++;
    i += 2;
  }
  if (i != argc - 1 || !std::strcmp(argv[i], "-") || argv[i][0] == '-')
    return usageCheck(fd, prog), E_INVAL;
  char* dev = bypassDevPrefix(argv[i]);
  VrcReply r;
  bool pinned;
  // The names follow the two flags, each with its terminating zero.
  char body[8 + 2 * (FILE_NAME_MAX + 1)];
  std::memcpy(body, flags, 8);
  size_t l0 = std::strlen(names[0]) + 1, l1 = std::strlen(names[1]) + 1;
  std::memcpy(body + 8, names[0], l0);
  std::memcpy(body + 8 + l0, names[1], l1);
  Errno e = quotaMgrExchange(fd, dev, quotaMsgSGReplaceInodes, body, (int)(8 + l0 + l1), nullptr, 0,
                             &r, nullptr, &pinned);
  if (e == E_OK) {
    Errno code;
    std::memcpy(&code, r.reply_data, 4);
    e = quotaReplyErrno(r, code);
    vrcFreeReplyData(1, &r);
  }
  if (e != E_OK && pinned)
    checkFailed(fd, dev, e);
  return e;
}

}  // namespace

Errno runVRCheckQuota(int* fd, int argc, char** argv)
{
  const char* prog = quotaProgramName(argv[0]);
  if (argc <= USER_ARGS) {
    printCLEM(*fd, CLEM_TOO_FEW_ARGS);
    return usageCheck(*fd, prog), E_INVAL;
  }
  if (isQuotaHelpWord(argv[USER_ARGS]))
    return usageCheck(*fd, prog), E_INVAL;
  if (!std::strcmp(argv[USER_ARGS], "-u") || !std::strcmp(argv[USER_ARGS], "-g"))
    return replaceFiles(*fd, argc, argv, prog);
  sockaddr_in client;
  int32_t pid;
  std::memcpy(&client, argv[1], sizeof client);
  std::memcpy(&pid, argv[2], sizeof pid);
  int verbose = 0, all = 0, i = USER_ARGS;
  for (; i < argc; i++) {
    if (!std::strcmp(argv[i], "-v"))
      verbose++;
    else if (!std::strcmp(argv[i], "-a"))
      all++;
    else
      break;
  }
  for (int j = i; j < argc; j++)
    if (!std::strcmp(argv[j], "-"))
      return usageCheck(*fd, prog), E_INVAL;
  if (i >= argc && !all)
    return usageCheck(*fd, prog), E_INVAL;
  QuotaDevices devs;
  quotaDevices(all > 0, argv + i, argc - i, &devs);
  // The last failure is the result: a later success does not hide it.
  Errno result = E_OK;
  for (int k = 0; k < devs.n; k++) {
    Errno e = checkDevice(fd, client, pid, bypassDevPrefix(devs.names[k]), verbose);
    if (e != E_OK)
      result = e;
    if (*fd == -1)
      break;   // the program is gone
  }
  freeQuotaDevices(&devs);
  return result;
}
