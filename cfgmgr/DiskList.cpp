// The disk lists of the disk commands (names to disk indexes) and the
// list-disks command (command 10): one row per disk of the file system with
// its roles, status and availability, and the attention lines of the
// conditions that a configuration change left behind.
#include <langinfo.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/DiskCommands.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGCmdTextCalls.h"
#include "karvd/ConfigSettings.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 1;
// Bounds both arrays that ParseDiskList allocates for a named list, so splitNames must stop at
// this count to stay inside them.
constexpr int MaxListNames = 2048;
constexpr int ClusterTypeLC = 3;

void usageVRLSDSK(int sock, char* program)
{
  eprintf(sock, MsgSet, 33, "Usage: %s Device [-d \"DiskName[;DiskName]\" ] [-e] [-i]\n",
          usageProgramName(program));
}

// Cuts list at each ';' into at most MaxListNames names (in place).
int splitNames(char* list, char** names)
{
  // Empty pieces are skipped, so "a;;b;" gives the two names a and b, and ";" gives none. The
  // names point into list, which must outlive them.
  int n = 0;
  for (char* p = list; p != nullptr && n < MaxListNames;) {
    char* semi = std::strchr(p, ';');
    if (semi != nullptr)
      *semi = '\0';
    if (*p != '\0')
      names[n++] = p;
    p = semi != nullptr ? semi + 1 : nullptr;
  }
  return n;
}

// list points into argv and is not owned; null means that no -d was given, which ParseDiskList
// takes as every disk.
struct ListOptions {
  unsigned showId = 0, exceptions = 0, noSummary = 0;
  char* list = nullptr;
};

// Scanning starts at 2 because argv[1] is the device. The first bad word ends the parse, and
// whatever error the option check returns becomes E_INVAL.
Errno parseListOptions(int sock, int argc, char** argv, ListOptions* o)
{
  unsigned seenI = 0, seenE = 0, seenD = 0;
  for (int a = 2; a < argc; a++) {
    const char* w = argv[a];
    Errno e = E_OK;
    if (std::strcmp(w, "-i") == 0) {
      e = dup_opt_chk(sock, &seenI, w, usageVRLSDSK, argv[0], -1);
      o->showId = 1;
    } else if (std::strcmp(w, "-e") == 0) {
      e = dup_opt_chk(sock, &seenE, w, usageVRLSDSK, argv[0], -1);
      o->exceptions = 1;
    } else if (std::strcmp(w, "-x") == 0) {
      // Acts as -e but also drops the closing "All disks up and ready" or "No disks" line. It has
      // no seen flag, so it may be repeated or combined with -e.
      o->exceptions = o->noSummary = 1;
    } else if (std::strcmp(w, "-d") == 0) {
      // The last argument counts the words from -d to the end: with argc 4 and -d at index 3 it is
      // 1, so no value follows. Taking argv[++a] below relies on this check having refused that
      // case.
      e = dup_opt_chk(sock, &seenD, w, usageVRLSDSK, argv[0], argc - a);
      if (e == E_OK)
        o->list = argv[++a];
    } else {
      printCLEM(sock, CLEM_BAD_PARAMETER, w);
      usageVRLSDSK(sock, argv[0]);
      return E_INVAL;
    }
    if (e != E_OK)
      return E_INVAL;
  }
  return E_OK;
}

const char* statusText(int s, int* num)
{
  static const struct {
    int status, num;
    const char* text;
  } texts[] = {
      {DiskInUse, 35, "ready         "},         {DiskSuspended, 36, "suspended     "},
      {DiskBeingFormatted, 34, "formatting    "}, {DiskBeingAdded, 39, "allocmap add  "},
      {DiskBeingEmptied, 37, "being emptied "},   {DiskBeingDeleted, 40, "allocmap del  "},
      {DiskBeingDeletedP, 41, "allocmap delp "},  {DiskReferencesBeingRemoved, 42, "removing refs "},
      {DiskBeingReplaced, 73, "replacing     "},  {DiskReplacement, 74, "replacement   "},
  };
  for (const auto& t : texts)
    if (t.status == s) {
      *num = t.num;
      return t.text;
    }
  *num = 38;
  return "??            ";
}

const char* availText(const StripeGroup* sg, int diskIndex, int a, int* num)
{
  switch (a) {
    case DiskOK: *num = 189; return "up           ";
    case DiskUnavailable: *num = 190; return "down         ";
    case DiskRecovering:
      // One availability value has two texts: a nonzero recovery version for this disk means
      // recovering, while a zero entry or no version array at all means unrecovered.
      if (const int32_t* v = SGMgrData::of(const_cast<StripeGroup*>(sg))->recoveryVersionsP;
          v != nullptr && v[diskIndex] != 0) {
        *num = 191;
        return "recovering   ";
      }
      *num = 193;
      return "unrecovered  ";
    default: *num = 192; return "??           ";
  }
}

void printHeader(int sock, unsigned showId)
{
  if (showId)
    cprintf(sock, MsgSet, 152,
            "disk         driver   sector failure holds    holds\n"
            "name         type       size   group metadata data  status        availability "
            "disk id\n"
            "------------ -------- ------ ------- -------- ----- ------------- ------------ "
            "-------\n");
  else
    cprintf(sock, MsgSet, 78,
            "disk         driver   sector failure holds    holds\n"
            "name         type       size   group metadata data  status        availability\n"
            "------------ -------- ------ ------- -------- ----- ------------- ------------\n");
}

void printRow(int sock, StripeGroup* sg, int i, unsigned showId, const char* yes, const char* no)
{
  const SGDiskData* x = sg->sgDesc.diskDataPP[i];
  const char* driver = x->driverTypeP != nullptr ? x->driverTypeP : "";
  // Only the displayed name changes here; the descriptor keeps its driver type.
  if (clusterType == ClusterTypeLC && std::strcmp(driver, "disk") == 0)
    driver = "nsd";
  cprintf(sock, MsgSet, 79, "%-12s %-8s %6d %7d %-8s %-5s ",
          x->devNameHintP != nullptr ? x->devNameHintP : "", driver, x->pSectorSize,
          x->failureGroupId, x->holdsMetadata ? yes : no, x->holdsData ? yes : no);
  int sn = 0, an = 0;
  const char* st = statusText(x->status, &sn);
  const char* av = availText(sg, i, x->availability, &an);
  cprintf(sock, MsgSet, sn, "%s", st);
  cprintf(sock, MsgSet, an, "%s", av);
  // The row is printed in pieces, so this last one must end the line in both cases. Disk ids count
  // from 1: index 0 is shown as 1.
  if (showId)
    cprintf(sock, MsgSet, 0, "%7d\n", i + 1);
  else
    cprintf(sock, MsgSet, 0, "\n");
}

// Steps 6 and 7: what the user must know beside the rows.
void printAttention(int sock, StripeGroup* sg)
{
  if (sgMountedHere(sg) && sg->isPanicked()) {
    cprintf(sock, MsgSet, 0, "\n");
    eprintf(sock, MsgSet, 57,
            "Attention:\nDue to an earlier error normal access to this file system has been "
            "disabled.\nCheck error log for additional information.\nAfter correcting the "
            "problem, the file system must be unmounted and then\nmounted again to restore "
            "normal data access.\n");
  }
  const StripeGroupDesc& d = sg->sgDesc;
  // At most one of these three is printed, the gravest first: if files are both exposed and
  // unbalanced, only the risk of loss is reported. Data and metadata count alike.
  if (d.userFilesExposed == 2 || d.metaFilesExposed == 2)
    eprintf(sock, MsgSet, 162,
            "Attention: Due to an earlier configuration change the file system\nmay contain "
            "data that is at risk of being lost.\n");
  else if (d.userFilesIllReplicated == 2 || d.metaFilesIllReplicated == 2)
    eprintf(sock, MsgSet, 161,
            "Attention: Due to an earlier configuration change the file system\nis no longer "
            "properly replicated.\n");
  else if (d.userFilesUnbalanced == 2 || d.metaFilesUnbalanced == 2)
    eprintf(sock, MsgSet, 160,
            "Attention: Due to an earlier configuration change the file system\nis no longer "
            "properly balanced.\n");
}

}  // namespace

// The outputs stay null and 0 unless the result is E_OK, so a caller has nothing to free after an
// error.
Errno ParseDiskList(int sock, StripeGroup* sg, char* list, int** idxP, int* nP)
{
  *idxP = nullptr;
  *nP = 0;
  int nItems = sg->getNDisks();
  if (list == nullptr) {
    // At least one element is allocated, so a file system without disks still yields a valid array
    // with count 0 and E_OK, unlike a given list that names nothing.
    int* idx = new (std::nothrow) int[nItems > 0 ? nItems : 1];
    if (idx == nullptr)
      return E_NOMEM;
    int n = 0;
    for (int i = 0; i < nItems; i++)
      if (sg->sgDesc.diskDataPP[i]->status != DiskNotInUse)
        idx[n++] = i;
    *idxP = idx;
    *nP = n;
    return E_OK;
  }
  // splitNames writes terminators into its input, so it works on a copy and the caller's string
  // stays whole for the message about a bad value.
  char* copy = strdup(list);
  char** names = new (std::nothrow) char*[MaxListNames];
  int* idx = new (std::nothrow) int[MaxListNames];
  if (copy == nullptr || names == nullptr || idx == nullptr) {
    std::free(copy);
    delete[] names;
    delete[] idx;
    return E_NOMEM;
  }
  int n = splitNames(copy, names);
  Errno e = E_OK;
  for (int k = 0; k < n; k++) {
    idx[k] = sg->getDiskIndex(names[k]);
    // A slot that is not in use can still be found by name; it is treated as an unknown disk.
    if (idx[k] >= 0 && sg->sgDesc.diskDataPP[idx[k]]->status == DiskNotInUse)
      idx[k] = -1;
    if (idx[k] < 0) {
      printCLEM(sock, CLEM_BAD_DISK, names[k]);
      e = E_INVAL;
      // The loop goes on after an error so that one run reports every bad name. The -1 left in idx
      // cannot match a later valid index, so unknown names are not also called duplicates.
      continue;
    }
    // Indexes are compared, not spellings. The break gives one message per repeat: for "a;b;a;a"
    // the third and fourth names are each reported once.
    for (int j = 0; j < k; j++)
      if (idx[j] == idx[k]) {
        printCLEM(sock, CLEM_DUP_DISK, names[k]);
        e = E_INVAL;
        break;
      }
  }
  // Reached with a list such as "" or ";;", which has no names and so raised no error in the loop.
  if (e == E_OK && n == 0) {
    printCLEM(sock, CLEM_BAD_VALUE, list, "-d");
    e = E_INVAL;
  }
  // names points into copy, so neither may be released before the last message that prints a name.
  std::free(copy);
  delete[] names;
  if (e != E_OK) {
    delete[] idx;
    return e;
  }
  *idxP = idx;
  *nP = n;
  return E_OK;
}

Errno runVRListDisk(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usageVRLSDSK(sock, argv[0]);
    return E_NODEV;
  }
  ListOptions o;
  Errno e = parseListOptions(sock, argc, argv, &o);
  int* idx = nullptr;
  int n = 0;
  if (e == E_OK)
    e = SGMgrData::of(sg)->initForListing(sock);
  if (e == E_OK)
    e = ParseDiskList(sock, sg, o.list, &idx, &n);
  // Nothing needs freeing here, because ParseDiskList releases its own arrays when it fails.
  if (e != E_OK)
    return e;
  char *yes = nullptr, *no = nullptr;
  // If either word cannot be fetched, yes is dropped too, and the rows fall back to the built-in
  // English words.
  if (get_std_nls_str(sock, YESSTR, &yes) != E_OK || get_std_nls_str(sock, NOSTR, &no) != E_OK) {
    std::free(yes);
    yes = nullptr;
  }
  int counted = 0, printed = 0;
  for (int k = 0; k < n; k++) {
    const SGDiskData* x = sg->sgDesc.diskDataPP[idx[k]];
    if (x->status <= DiskNotInUse)
      continue;
    // Counted before the -e filter, so the summary can tell a file system whose disks are all fine
    // from one without disks.
    counted++;
    if (o.exceptions && x->status == DiskInUse && x->availability == DiskOK)
      continue;
    // The header waits for the first row that passes the filter, so an empty result shows only the
    // summary.
    if (printed++ == 0)
      printHeader(sock, o.showId);
    printRow(sock, sg, idx[k], o.showId, yes != nullptr ? yes : "yes", no != nullptr ? no : "no");
  }
  // With -e and three ready disks, counted is 3 and printed is 0, giving "All disks up and ready";
  // with counted 0 it is "No disks".
  if (printed == 0 && !o.noSummary) {
    if (o.exceptions && counted > 0)
      cprintf(sock, MsgSet, 207, "All disks up and ready\n");
    else
      cprintf(sock, MsgSet, 208, "No disks\n");
  }
  printAttention(sock, sg);
  std::free(yes);
  std::free(no);
  delete[] idx;
  return E_OK;
}
