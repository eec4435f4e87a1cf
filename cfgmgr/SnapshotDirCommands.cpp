// vrsnaplatest and vrsnapdircmd on the file system's manager (commands 41
// and 42): the name in the root directory that leads to the newest
// snapshot, and the name and scope of the snapshot directory.  Both are
// descriptor values, changed while every mounting node is quiesced.
#include <cstdio>
#include <cstring>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/Snapshot.h"
#include "fs/cache/FsOpen.h"
#include "fs/names/Direct.h"
#include "fs/names/DirOps.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 8;
constexpr int MaxNameBytes = 255;
constexpr int MinSnapFormat = 700;
constexpr Errno E_USAGE = 216;
constexpr Errno E_NAME_IS_SNAPSHOT = 314;
// Must differ from all CLEM_ codes, because the parse results carry either this or one of those
// codes in the same int.
constexpr int NoClem = -1;

void usageLatest(int sock, char* program)
{
  eprintf(sock, MsgSet, 54, "Usage: %s Device [-q | -d | -s snapLatestName ]\n",
          usageProgramName(program));
}

void usageSnapDir(int sock, char* program)
{
  const char* p = usageProgramName(program);
  eprintf(sock, MsgSet, 161, "Usage: %s Device [-q]\n   or: %s Device [-r | -a ] [ -s snapDirName ]\n",
          p, p);
}

// A name the root directory may show: 0, or the code that refuses it.
Errno checkNewName(StripeGroup* sg, const char* name)
{
  // The limit counts bytes, not characters: 255 bytes pass and 256 do not. Buffers of MaxNameBytes
  // + 1 elsewhere rely on it.
  if (std::strlen(name) > (size_t)MaxNameBytes)
    return E_NAMETOOLONG;
  if (std::strchr(name, '/') != nullptr)
    return E_INVAL;
  // The two dot names are refused as existing before any directory lookup is made.
  if (!std::strcmp(name, ".") || !std::strcmp(name, ".."))
    return E_EXIST;
  FileUID found;
  // Looks in the root directory with snapshot id 0. A lookup that ends in E_NAME_IS_SNAPSHOT still
  // means that the name is taken, so it counts as found.
  Errno e = lookupFile(FileUID{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), 0}, name, sg, &found);
  if (e == E_OK || e == E_NAME_IS_SNAPSHOT)
    return E_EXIST;
  // Not finding the name is the good outcome here, so E_NOENT turns into 0. Other lookup errors go
  // back to the caller unchanged, since they leave open whether the name is free.
  return e == E_NOENT ? Errno(E_OK) : e;
}

// The manager's checks both commands share; 0 when they pass.
Errno managerState(int sock, StripeGroup* sg)
{
  // The callers print nothing more for a failure returned from here, so a check added to this
  // function has to print its own message first.
  if (!sg->isSGMgr() && sg->isPanicked()) {
    printErrnoMsg(sock, E_PANIC, sg);
    return E_PANIC;
  }
  return snapManagerState(sock, sg, MinSnapFormat);
}

enum LatestAction { LatestQuery, LatestDelete, LatestSet };

// The words of vrsnaplatest: the action, or the command-line error.
int parseLatest(int argc, char** argv, LatestAction* actionP)
{
  *actionP = LatestQuery;
  // argc counts the program and the device too: "vrsnaplatest fs1 -s newest" has argc 4, the
  // longest form accepted, and "vrsnaplatest fs1" has argc 2 and is a query.
  if (argc < 2)
    return CLEM_TOO_FEW_ARGS;
  if (argc > 4)
    return CLEM_TOO_MANY_ARGS;
  if (argc == 2)
    return NoClem;
  const char* w = argv[2];
  if (!std::strcmp(w, "-q") || !std::strcmp(w, "-d")) {
    *actionP = w[1] == 'q' ? LatestQuery : LatestDelete;
    // Neither -q nor -d takes a value, so a fourth word is an error here although the argc limit
    // above let it through.
    return argc > 3 ? CLEM_TOO_MANY_VALUES : NoClem;
  }
  if (!std::strcmp(w, "-s")) {
    *actionP = LatestSet;
    return argc == 4 ? NoClem : CLEM_VALUE_MISSING;
  }
  return CLEM_BAD_PARAMETER;
}

// Needs the file system open, as a new name is looked up in the root directory. Errors are
// returned without a message; runVRSnapLatest prints them.
Errno doLatest(int sock, StripeGroup* sg, LatestAction action, const char* name)
{
  if (action == LatestQuery) {
    // getSnapDirLatestName is given no length, so this buffer has to hold the longest name
    // checkNewName admits plus the terminating zero.
    char cur[MaxNameBytes + 1];
    sg->getSnapDirLatestName(cur);
    cprintf(sock, MsgSet, 55, "Latest snapshot directory entry in \"%s\" is set to \"%s\"\n",
            sg->nameP, cur);
    return E_OK;
  }
  // Deleting is setting the empty name, which skips checkNewName.
  if (action == LatestDelete)
    return sg->setSnapDirLatestName("");
  Errno e = checkNewName(sg, name);
  return e != E_OK ? e : sg->setSnapDirLatestName(name);
}

struct SnapDirOptions {
  bool query = false, root = false, all = false, set = false;
  const char* name = "";
};

// The options of vrsnapdircmd; 0, or the command's result after its
// message and the usage.
Errno parseSnapDir(int sock, int argc, char** argv, SnapDirOptions* o)
{
  for (int i = 2; i < argc; i++) {
    const char* w = argv[i];
    // Points at the option's own flag, so one test serves all four options: a null pointer is an
    // unknown word, and a flag already true is a repeated option.
    bool* flag = !std::strcmp(w, "-q")   ? &o->query
                 : !std::strcmp(w, "-r") ? &o->root
                 : !std::strcmp(w, "-a") ? &o->all
                 : !std::strcmp(w, "-s") ? &o->set
                                         : nullptr;
    int clem = flag == nullptr ? CLEM_BAD_PARAMETER : *flag ? CLEM_DUP_OPTION : NoClem;
    if (clem != NoClem) {
      printCLEM(sock, (CmdLineErrMsg)clem, w);
      usageSnapDir(sock, argv[0]);
      return E_USAGE;
    }
    *flag = true;
    // The word after -s is taken as the name whatever it looks like, so "-s -r" gives the name
    // "-r" and leaves root false. With -s as the last word the name stays empty.
    if (flag == &o->set && i + 1 < argc)
      o->name = argv[++i];
  }
  // Conflicts are tested after the loop so that the order of the options does not matter. Once -q
  // is ruled out, the only clash left is -r with -a, hence the "-r" in the message.
  if ((o->query && (o->set || o->root || o->all)) || (o->root && o->all)) {
    printCLEM(sock, CLEM_TOO_MANY_VALUES, o->query ? "-q" : "-r");
    usageSnapDir(sock, argv[0]);
    return E_USAGE;
  }
  return E_OK;
}

Errno doSnapDir(int sock, StripeGroup* sg, const SnapDirOptions& o)
{
  const StripeGroupDesc& d = sg->sgDesc;
  // A null name pointer in the descriptor stands for the default name.
  const char* cur = d.snaplinkNameP != nullptr ? d.snaplinkNameP : StripeGroupDesc::DefaultSnaplinkName;
  // Without a change option this is a query, so -q itself needs no test: parseSnapDir has already
  // refused it together with the others.
  if (!o.set && !o.root && !o.all) {
    if (d.snaplinkAllDirs)
      cprintf(sock, MsgSet, 162, "Snapshot directory for \"%s\" is \"%s\" (all directories)\n",
              sg->nameP, cur);
    else
      cprintf(sock, MsgSet, 163, "Snapshot directory for \"%s\" is \"%s\" (root directory only)\n",
              sg->nameP, cur);
    return E_OK;
  }
  // An empty name is not looked up but handed straight to setSnaplinkName.
  Errno e = o.set && o.name[0] != '\0' ? checkNewName(sg, o.name) : Errno(E_OK);
  if (e == E_OK) {
    // -a gives 1, -r gives 0, and with neither the present scope is kept. So "-s snaps" alone
    // renames without touching the scope, and "-a" alone widens the scope under the present name.
    unsigned scope = o.all ? 1 : o.root ? 0 : (unsigned)d.snaplinkAllDirs;
    // setSnaplinkName keeps its own copy: the current name is passed on
    // unchanged when only the scope changes.
    char keep[MaxNameBytes + 1];
    std::snprintf(keep, sizeof keep, "%s", cur);
    e = sg->setSnaplinkName(o.set ? o.name : keep, scope);
  }
  if (e != E_OK)
    printErrnoMsg(sock, e, sg);
  return e;
}

}  // namespace

Errno runVRSnapLatest(int sock, StripeGroup* sg, int argc, char** argv)
{
  int clem = NoClem;
  Errno e = E_OK;
  LatestAction action = LatestQuery;
  if (sg == nullptr) {
    clem = CLEM_NO_DEVICE;
    e = E_NODEV;
  } else if ((e = managerState(sock, sg)) == E_OK) {
    clem = parseLatest(argc, argv, &action);
  }
  // Taken now because e is reused below: only a failure of managerState has had its message, while
  // later errors still need one.
  const bool statePrinted = e != E_OK && sg != nullptr;
  bool permitted = false;
  if (e == E_OK && clem == NoClem) {
    // Remembered apart from e, since a later step can fail while the permission is held and must
    // still be given back.
    permitted = (e = sg->getPermissionToRun(sock, RRSnapshot)) == E_OK;
    if (e == E_OK)
      e = KVLOpenFS(sg, OpenForRestoreFS, 0, sock);
    if (e == E_OK)
      e = doLatest(sock, sg, action, argc > 3 ? argv[3] : "");
  }
  // With no device e is already E_NODEV and stays so; other command-line errors return E_USAGE.
  if (e == E_OK && clem != NoClem)
    e = E_USAGE;
  if (clem != NoClem) {
    printCLEM(sock, (CmdLineErrMsg)clem, argc > 2 ? argv[2] : "");
    // The numbered fallback appears only when printErrnoMsg reports that it could not print a text
    // for the code.
    usageLatest(sock, argv[0]);
  } else if (e != E_OK && !statePrinted && printErrnoMsg(sock, e, sg) != E_OK) {
    eprintf(sock, MsgSet, 56, "%s failed, error %d\n", usageProgramName(argv[0]), e);
  }
  if (permitted)
    sg->relPermissionToRun(sock, RRSnapshot);
  return e;
}

Errno runVRSnapDir(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    printCLEM(sock, CLEM_NO_DEVICE);
    usageSnapDir(sock, argv[0]);
    return E_USAGE;
  }
  Errno e = managerState(sock, sg);
  if (e != E_OK)
    return e;
  // Options are parsed before permission is requested, so a usage error returns with nothing to
  // release.
  SnapDirOptions o;
  if ((e = parseSnapDir(sock, argc, argv, &o)) != E_OK)
    return e;
  if ((e = sg->getPermissionToRun(sock, RRSnapshot)) != E_OK)
    return e;
  e = KVLOpenFS(sg, OpenForRestoreFS, 0, sock);
  if (e == E_OK)
    e = doSnapDir(sock, sg, o);
  // Reached after a failed open as well, because the permission was granted by then.
  sg->relPermissionToRun(sock, RRSnapshot);
  return e;
}
