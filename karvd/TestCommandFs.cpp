// The console's test subcommands that name a file system: each finds and
// pins it by name, drives one path of the file layer, its manager, its log
// or its token domain, and releases it before it returns.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/vrcomm/TestSvc.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/meta/FileRepair.h"
#include "fs/meta/Repair.h"
#include "fs/meta/RepairFS.h"
#include "cfgmgr/InodeTraverse.h"
#include "fs/cache/OpenFile.h"
#include "karvd/TestCommandRows.h"
#include "karvd/TestThreads.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "lockmgr/ObjRegistry.h"
#include "lockmgr/TokenDomains.h"
#include "tm/ClientToken.h"
#include "log/LogTestCalls.h"
#include "cfgmgr/RunRequester.h"
#include "mevrola/MevMdc.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupInit.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

namespace {

const char NF[] = "stripe group \"%s\" not found.\n";
const char NFE[] = "stripe group \"%s\" not found (err %d).\n";

// Pins the file system; prints NF (withErr false) or NFE when not found.
StripeGroup* pin(const char* name, bool withErr)
{
  StripeGroup* sgP = nullptr;
  Errno e = StripeGroupCfg::useStripeGroup(&sgP, name, nullptr, 0, 0, -1);
  if (e == E_OK && sgP != nullptr)
    return sgP;
  if (withErr)
    dprintf(NFE, name, e != E_OK ? e : E_NOENT);
  else
    dprintf(NF, name);
  return nullptr;
}

// Reads the file-system name that starts the arguments and pins it; prints
// why when either step fails and returns null then.
StripeGroup* pinNamed(char* args, char (&name)[256])
{
  if (std::sscanf(args, " %255s", name) != 1) {
    dprintf("missing or invalid stripe group name.\n");
    return nullptr;
  }
  return pin(name, true);
}

const char* const tokenPerfSyntax[] = {
    "Syntax:\n",
    "karvadm test tokenperf nThreads sgname nTokens tokenType (same|new)\n",
    "Where:\n",
    "nThreads  - number of threads to start\n",
    "sgname    - a stripe group name like 'esh0'\n",
    "nTokens   - number of token to acquire\n",
    "tokenType - i for inode token\n",
    "            m for mnode token\n",
    "            b for byte range token\n",
    "same      - get the same token every time\n",
    "new       - get new token every time\n"};

// Written to the console at once, so that it sees the grant before the
// sleep and the release after it.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  dprintf("%s", line);
  dprintfFlush();
}

void holdPermission(StripeGroup* sgP, const char* who, int sleepTime)
{
  int requester = runRequesterByName(who);
  if (requester < 0) {
    say("Invalid whoAmISupposedToBe '%s'\n", who);
    return;
  }
  Errno e = sgP->getPermissionToRun(-1, requester);
  if (e != E_OK) {
    say("Permission to run refused.  errno=%d.\n", e);
    return;
  }
  say("Permission to run received.  Sleeping for %d.\n", sleepTime);
  Thread::delayFor(HiResTime((unsigned int)sleepTime, 0u), 3, "karvadm test runperm");
  say("Releasing run permission.\n");
  sgP->relPermissionToRun(-1, requester);
}

// "sgname inum": false when either is missing.
// Reads the file-system name and an inode number and pins the file system;
// prints why when either step fails and returns null then.
StripeGroup* pinNameAndInode(const char* args, char (&name)[256], long long* inode)
{
  if (std::sscanf(args, " %255s %lld", name, inode) != 2) {
    dprintf("missing stripe group name and/or inode number\n");
    return nullptr;
  }
  return pin(name, false);
}

}  // namespace

int testTokenPerf(char* args)
{
  char name[256], type[16], same[16];
  int nThreads, nTokens;
  int n = std::sscanf(args, " %d %255s %d %15s %15s", &nThreads, name, &nTokens, type, same);
  if (n < 5) {
    dprintf("missing or invalid parameters. %d parameters out of 5\n", n < 0 ? 0 : n);
    for (const char* l : tokenPerfSyntax)
      dprintf("%s", l);
    return TestUnrecognized;
  }
  MeasureTokenPerf(name, nThreads, nTokens, type, same);
  return TestHandled;
}

int testRunPerm(char* args)
{
  char* save = nullptr;
  char* sgName = strtok_r(args, " \t", &save);
  char* who = sgName ? strtok_r(nullptr, " \t", &save) : nullptr;
  char* sleepWord = who ? strtok_r(nullptr, " \t", &save) : nullptr;
  if (who == nullptr) {
    say("Syntax: test runperm sgName whoAmISupposedToBe [sleepTime]\n");
    say("For example: test runperm sg0 vradddisk 5\n");
    return TestHandled;
  }
  int sleepTime = sleepWord ? std::atoi(sleepWord) : 1;
  StripeGroup* sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, sgName, nullptr, 0, 0, -1) != E_OK || sgP == nullptr ||
      sgOpenSG(sgP, -1, 1) != E_OK) {
    say("Invalid stripe group name '%s'\n", sgName);
  } else {
    holdPermission(sgP, who, sleepTime);
  }
  if (sgP != nullptr)
    sgP->EndUse();
  return TestHandled;
}

int testPanic(char* args)
{
  char name[256], word[64];
  int n = std::sscanf(args, " %255s %63s", name, word);
  if (n < 1)
    return TestUnrecognized;
  int reason = 999;
  if (n == 2) {
    char* end;
    long v = std::strtol(word, &end, 10);
    if (*end != '\0' || v < 0) {
      dprintf("wrong arg \"%s\", must be integer error number.\n", word);
      return TestUnrecognized;
    }
    reason = (int)v;
  }
  StripeGroup* sgP = pin(name, false);
  if (sgP == nullptr)
    return TestUnrecognized;
  sgPanic(sgP, 777, reason);
  sgP->EndUse();
  return TestHandled;
}

// Without "snapid:" the file of the active file system (snapshot 0).
int testSteal(char* args)
{
  char name[256], file[64], option[64] = "";
  if (std::sscanf(args, " %255s %63s %63s", name, file, option) < 2) {
    dprintf("missing stripe group name and/or inode number\n");
    dprintf("  Usage: test steal sgname [snapid:]inodenum [statcache]\n");
    return TestRefused;
  }
  int snap = 0;
  long long inode;
  const char* colon = std::strchr(file, ':');
  if (colon != nullptr)
    snap = std::atoi(file);
  inode = std::atoll(colon != nullptr ? colon + 1 : file);
  StripeGroup* sgP = pin(name, false);
  if (sgP == nullptr)
    return TestRefused;
  Errno e = StealOpenFileForTest(sgP, FileUID{(int32_t)inode, GenNum(GenNum::any), snap},
                                 option[0] == 's');
  dprintf("StealOpenFile returns %d.\n", e);
  sgP->EndUse();
  return TestHandled;
}

int testStealBuf(char* args)
{
  char name[256];
  long long inode;
  int agg;
  if (std::sscanf(args, " %255s %lld %d", name, &inode, &agg) != 3) {
    dprintf("missing stripe group name, inode number, or aggLevel\n");
    return TestUnrecognized;
  }
  StripeGroup* sgP = pin(name, false);
  if (sgP == nullptr)
    return TestUnrecognized;
  dprintf("StealBuffersForTest returns %d.\n", StealBuffersForTest(sgP, inode, agg));
  sgP->EndUse();
  return TestHandled;
}

int testMoveMetaInode(char* args)
{
  char name[256];
  long long inode;
  StripeGroup* sgP = pinNameAndInode(args, name, &inode);
  if (sgP == nullptr)
    return TestUnrecognized;
  dprintf("moveMetaInode returns %d.\n", sgMoveMetaInode(sgP, inode));
  sgP->EndUse();
  return TestHandled;
}

int testCollectAcl(char* args)
{
  char name[256];
  if (std::sscanf(args, " %255s", name) != 1) {
    dprintf("missing or invalid parameters.\n");
    return TestUnrecognized;
  }
  StripeGroup* sgP = pin(name, true);
  if (sgP == nullptr)
    return TestUnrecognized;
  int outcome = TestUnrecognized;
  if (!sgHasAclFile(sgP)) {
    dprintf("no fsP or aclDataFileP for SG \"%s\".\n", name);
  } else if (!sgIsManagerHere(sgP)) {
    dprintf("Must run this command on mgr node for SG \"%s\".\n", name);
  } else {
    Errno e = AclGarbageCollect(sgP);
    if (e == E_OK)
      dprintf("ACL garbage collection completed successfully\n");
    else
      dprintf("ACL garbage collection returned error %d\n", e);
    outcome = TestHandled;
  }
  sgP->EndUse();
  return outcome;
}

namespace {

const int AttrClass = 17;

// Locks the file by inode number; prints the lock failure.
CacheObj* lockInode(StripeGroup* sgP, long long inode, int lm, int* granted)
{
  OpenFile* ofP = nullptr;
  Errno e = LockFile(&ofP, sgP, FileUID{(int32_t)inode, GenNum(GenNum::any), 0}, olmNone, lm,
                     granted, nullptr, LF_CREATE);
  if (e != E_OK) {
    dprintf("error %d attempting to lock inode %d\n", e, (int)inode);
    return nullptr;
  }
  return ofP;
}

void setAttrs(CacheObj* ofP, char* keys)
{
  const char* tok[6] = {};
  int len[6] = {};
  int n = 0;
  char* save = nullptr;
  for (char* t = strtok_r(keys, ",=", &save); t != nullptr && n < 6;
       t = strtok_r(nullptr, ",=", &save), n++) {
    tok[n] = t;
    len[n] = (n % 2 == 1 && std::strcmp(t, "~") == 0) ? -1 : (int)std::strlen(t);
  }
  int count = tok[4] ? 3 : tok[2] ? 2 : 1;
  const char* k[3] = {tok[0], tok[2], tok[4]};
  const char* v[3] = {tok[1], tok[3], tok[5]};
  int kl[3] = {len[0], len[2], len[4]};
  int vl[3] = {len[1], len[3], len[5]};
  Errno e = FileMetadataSetAttrs(ofP, AttrClass, 0, count, k, kl, v, vl);
  dprintf("setAttrs returns error %d n %d\n", e, count);
}

void getAttrs(CacheObj* ofP, char* keys)
{
  static const int ValueLen = 512;
  char* buf = static_cast<char*>(std::calloc(3, ValueLen));
  if (buf == nullptr) {
    dprintf("getAttrs fails with error %d\n", E_NOMEM);
    return;
  }
  const char* k[3] = {};
  int kl[3] = {}, n = 0;
  char* save = nullptr;
  for (char* t = strtok_r(keys, ",", &save); t != nullptr && n < 3;
       t = strtok_r(nullptr, ",", &save), n++) {
    k[n] = t;
    kl[n] = (int)std::strlen(t);
  }
  char* v[3] = {buf, buf + ValueLen, buf + 2 * ValueLen};
  int vl[3] = {ValueLen, ValueLen, ValueLen};
  Errno e = FileMetadataGetAttrs(ofP, AttrClass, n, k, kl, v, vl);
  if (e != E_OK)
    dprintf("getAttrs fails with error %d\n", e);
  for (int i = 0; e == E_OK && i < n; i++) {
    if (vl[i] >= 0)
      dprintf("  key '%s': len %d, value '%.*s'\n", k[i], vl[i], vl[i], v[i]);
    else
      dprintf("  key '%s': no such attribute set\n", k[i]);
  }
  std::free(buf);
}

int attrRow(char* args, bool set)
{
  char name[256], keys[1024];
  long long inode;
  if (std::sscanf(args, " %255s %lld %1023s", name, &inode, keys) != 3)
    return TestUnrecognized;
  StripeGroup* sgP = pin(name, true);
  if (sgP == nullptr)
    return TestUnrecognized;
  int granted = 0;
  CacheObj* ofP = lockInode(sgP, inode, set ? LkObj::xw : LkObj::ro, &granted);
  if (ofP != nullptr) {
    if (set)
      setAttrs(ofP, keys);
    else
      getAttrs(ofP, keys);
    ofP->lkObjP(otInode)->unlock_pelor(ofP, granted);
  }
  sgP->EndUse();
  return ofP != nullptr ? TestHandled : TestUnrecognized;
}

// The file's key in the file hash table.
ObjKey fileKey(StripeGroup* sgP, long long inode)
{
  ObjKey k{};
  std::memcpy(&k.w[0], sgP->uidBytes(), 8);
  k.w[2] = (uint32_t)inode;
  return k;
}

// "sgName inodeNum lm" of lockfile and unlockfile; prints their messages.
StripeGroup* lockFileArgs(const char* args, long long* inode, int* lm)
{
  char name[256];
  if (std::sscanf(args, " %255s %lld %d", name, inode, lm) < 3) {
    dprintf("usage: lockfile sgName inodeNum lm.\n");
    return nullptr;
  }
  if (*lm < LkObj::ro || *lm > LkObj::wf) {
    dprintf("invalid lock mode %d (must be in range %d-%d).\n", *lm, (int)LkObj::ro,
            (int)LkObj::wf);
    return nullptr;
  }
  return pin(name, true);
}

}  // namespace

int testSetAttr(char* args) { return attrRow(args, true); }
int testGetAttr(char* args) { return attrRow(args, false); }

// The lock mode stays held, by no thread, until "unlockfile".
int testLockFile(char* args)
{
  long long inode;
  int lm;
  StripeGroup* sgP = lockFileArgs(args, &inode, &lm);
  if (sgP == nullptr)
    return TestHandled;
  OpenFile* ofP = nullptr;
  int granted = 0;
  Errno e = LockFile(&ofP, sgP, FileUID{(int32_t)inode, GenNum(GenNum::any), 0}, olmNone, lm,
                     &granted, nullptr, 0);
  dprintf("LockFile returned lock rc %d ofP 0x%lX lm %d\n", e, (unsigned long)ofP, granted);
  sgP->EndUse();
  return TestHandled;
}

int testUnlockFile(char* args)
{
  long long inode;
  int lm;
  StripeGroup* sgP = lockFileArgs(args, &inode, &lm);
  if (sgP == nullptr)
    return TestHandled;
  CacheObj* ofP = nullptr;
  SharedHashTab* htP = tableOfClass(ocFile);
  Errno e = htP != nullptr ? htP->lookupAndHold(&ofP, fileKey(sgP, inode), sgP, 0) : E_NOENT;
  if (e != E_OK || ofP == nullptr) {
    dprintf("inode %d not found (err %d).\n", (int)inode, e != E_OK ? e : E_NOENT);
  } else {
    ofP->mutex.release();
    dprintf("Unlocking file @0x%lX\n", (unsigned long)ofP);
    ofP->lkObjP(otInode)->unlock_pelor(ofP, lm);
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  }
  sgP->EndUse();
  return TestHandled;
}

namespace {

// "sgname inum nIters" of lockperf and xlockperf.
StripeGroup* perfArgs(const char* args, long long* inode, int* nIters)
{
  char name[256];
  if (std::sscanf(args, " %255s %lld %d", name, inode, nIters) != 3) {
    dprintf("missing or invalid parameters.\n");
    return nullptr;
  }
  return pin(name, true);
}

}  // namespace

int testLockPerf(char* args)
{
  long long inode;
  int nIters;
  StripeGroup* sgP = perfArgs(args, &inode, &nIters);
  if (sgP == nullptr)
    return TestUnrecognized;
  int granted = 0;
  CacheObj* ofP = lockInode(sgP, inode, LkObj::ro, &granted);
  if (ofP != nullptr) {
    dTestLockPerf(inode, ofP, sgP, nIters);
    ofP->lkObjP(otInode)->unlock_pelor(ofP, granted);
  }
  sgP->EndUse();
  return ofP != nullptr ? TestHandled : TestUnrecognized;
}

int testXLockPerf(char* args)
{
  long long inode;
  int nIters;
  StripeGroup* sgP = perfArgs(args, &inode, &nIters);
  if (sgP == nullptr)
    return TestUnrecognized;
  CacheObj* ofP = nullptr;
  SharedHashTab* htP = tableOfClass(ocFile);
  Errno e = htP != nullptr ? htP->lookupAndHold(&ofP, fileKey(sgP, inode), sgP, 1) : E_NOENT;
  if (e != E_OK || ofP == nullptr) {
    dprintf("error %d attempting to lock inode %d\n", e != E_OK ? e : E_NOENT, (int)inode);
    sgP->EndUse();
    return TestUnrecognized;
  }
  ofP->mutex.release();
  dTestXLockPerf(inode, ofP, sgP, nIters);
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
  sgP->EndUse();
  return TestHandled;
}

int testWrapLog(char* args)
{
  char name[256];
  StripeGroup* sgP = pinNamed(args, name);
  if (sgP == nullptr)
    return TestUnrecognized;
  LogFile* logP = sgLogFile(sgP);
  if (logP == nullptr)
    dprintf("no log file for SG \"%s\".\n", name);
  else {
    logForceWrap(logP);
    dprintf("makeFreeLogSpace returned.\n");
  }
  sgP->EndUse();
  return logP != nullptr ? TestHandled : TestUnrecognized;
}

namespace {

// Every cached object of the domain with its client token, one line each.
// A compacted file that the kernel still uses is expanded into the spare,
// which is cleaned to be handed out again.
void traverseTokenDomainForTest(TokenClass* domain)
{
  SharedHashTabTraversal trav(domain);
  CacheObj* spare = newSpareOpenFile();
  for (;;) {
    CacheObj* cP = nullptr;
    ClientToken* tP = nullptr;
    unsigned long long cursor = 0;
    Errno e = trav.nextTokenP(&cP, &tP, &cursor, spare);
    if (e != E_OK)
      break;
    dprintf("  CacheObj 0x%lX tokenP 0x%lX type %s\n", (unsigned long)cP, (unsigned long)tP,
            tP != nullptr && tP->ctTokenType < objTypeMax ? ObjTypeNameTab[tP->ctTokenType] : "?");
    if (cP == spare)
      cleanSpareOpenFile(spare);
  }
  deleteSpareOpenFile(spare);
}

}  // namespace

int testTraverse(char* args)
{
  char name[256];
  StripeGroup* sgP = pinNamed(args, name);
  if (sgP == nullptr)
    return TestUnrecognized;
  TokenClass* domain = sgTokenDomain(sgP);
  if (domain == nullptr) {
    dprintf("no token class for SG \"%s\".\n", name);
  } else {
    dprintf("SharedHashTabTraversal begin ...\n");
    traverseTokenDomainForTest(domain);
    dprintf("SharedHashTabTraversal end ...\n");
  }
  sgP->EndUse();
  return domain != nullptr ? TestHandled : TestUnrecognized;
}

int testMevrolaActive(char* args)
{
  char name[256];
  StripeGroup* sgP = pinNamed(args, name);
  if (sgP == nullptr)
    return TestHandled;
  if (sgLogFile(sgP) == nullptr) {
    dprintf("no log file for SG \"%s\".\n", name);
  } else {
    int nodes = 0;
    Errno e = sgQueryMevrolaActive(sgP, &nodes);
    dprintf("\"%s\" mevrola active=%s (local), nActNodes %d, err %d\n", name,
            sgIsMevrolaActive(sgP) ? "true" : "false", nodes, e);
  }
  sgP->EndUse();
  return TestHandled;
}

int testRepairFile(char* args)
{
  char name[256];
  long long inode;
  StripeGroup* sgP = pinNameAndInode(args, name, &inode);
  if (sgP == nullptr)
    return TestUnrecognized;
  const int whatToFix = REPAIR_ANY_GENERATION;
  unsigned flagsOk = 1;
  dprintf("calling KVLRepairFile, whatToFix 0x%x\n", whatToFix);
  Errno e = KVLRepairFile(sgP, FileUID{int32_t(inode), GenNum(GenNum::any), 0}, whatToFix,
                          &flagsOk, nullptr);
  dprintf("KVLRepairFile returns %d, inodeFlagsOk %d\n", e, flagsOk);
  sgP->EndUse();
  return TestHandled;
}

// Sets the status and availability of one disk (its index in the file
// system) through the manager's disk-state change, for tests that stop and
// start a disk (-1 leaves a field as it is).
int testDiskState(char* args)
{
  char name[256];
  int disk = -1, status = -1, avail = -1;
  if (std::sscanf(args, " %255s %d %d %d", name, &disk, &status, &avail) != 4) {
    dprintf("usage: test diskState sgName diskIndex status availability\n");
    return TestUnrecognized;
  }
  StripeGroup* sgP = pin(name, false);
  if (sgP == nullptr)
    return TestUnrecognized;
  Errno e = disk >= 0 && disk < sgP->getNDisks()
                ? sgP->changeDiskStates(1, &disk, (DiskConfigStatus)status,
                                        (DiskAvailability)avail, 0, 0)
                : E_INVAL;
  dprintf("changeDiskStates returns %d\n", e);
  sgP->EndUse();
  return TestHandled;
}

// Runs the repair scan with the given bits on every node of the cluster,
// as a disk's start does with the bit for missed updates.
int testRepairFS(char* args)
{
  char name[256];
  int whatToFix = 0;
  if (std::sscanf(args, " %255s %i", name, &whatToFix) != 2) {
    dprintf("usage: test repairFS sgName whatToFix\n");
    return TestUnrecognized;
  }
  StripeGroup* sgP = pin(name, false);
  if (sgP == nullptr)
    return TestUnrecognized;
  int32_t nodes[1024];
  int n = 0;
  Errno e = PIT_getNodes(sgP, PITAllNodes, &n, nodes, nullptr, -1);
  if (e == E_OK)
    e = KVLRepairFS(sgP, whatToFix, -1, nodes, n);
  dprintf("KVLRepairFS returns %d\n", e);
  sgP->EndUse();
  return TestHandled;
}
