// vrchattr: changes the replication factors and the direct-I/O attribute of
// files of mounted file systems.  It talks to no daemon: each change is the
// user library's per-file call on the open file, and every message goes to
// the program's own standard streams.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/OptionValidate.h"
#include "classes/basic/MsgCatalog.h"
#include "platform/zelt/Zelt.h"

namespace {

constexpr int ERR = 2;   // the program's own standard error for the message routines
constexpr int SET = 27;
constexpr int SET_REPL_FACTORS = 21, SET_XATTR = 31;

void usage(int sock, char* prog)
{
  eprintf(sock, SET, 130,
          "Usage: %s [ -m MetadataReplicas ] [ -M MaxMetadataReplicas ]\n"
          "                [ -r DataReplicas ] [ -R MaxDataReplicas ]\n"
          "                [ -D { yes | no } ] Filename[ Filename...]\n",
          usageProgramName(prog));
}

struct Options {
  int r = 0, R = 0, m = 0, M = 0, D = -1;
  const char *rText = "", *RText = "", *mText = "", *MText = "";
  bool any = false;
};

// A replica count: -r and -m any positive number, -R and -M 1 or 2.
bool replicaOption(char opt, const char* value, int* out, const char** textP)
{
  char name[3] = {'-', opt, '\0'};
  bool ranged = opt == 'R' || opt == 'M';
  if (validate_and_cvt_int(ERR, name, value, out, 0, ranged, 1, 2, 1) != E_OK)
    return false;
  if (!ranged && *out == 0) {
    printCLEM(ERR, CLEM_BAD_VALUE, "0", name);
    return false;
  }
  *textP = value;
  return true;
}

bool parse(int argc, char** argv, Options* o)
{
  unsigned seen[128] = {};
  int c;
  while ((c = getopt(argc, argv, "r:R:m:M:n:D:?")) != -1) {
    if (c == '?' || c > 127) {
      usage(ERR, argv[0]);
      return false;
    }
    char name[3] = {'-', (char)c, '\0'};
    if (dup_opt_chk(ERR, &seen[c], name, usage, argv[0], -1) != E_OK)
      return false;
    bool ok = true;
    switch (c) {
      case 'r': ok = replicaOption('r', optarg, &o->r, &o->rText); break;
      case 'R': ok = replicaOption('R', optarg, &o->R, &o->RText); break;
      case 'm': ok = replicaOption('m', optarg, &o->m, &o->mText); break;
      case 'M': ok = replicaOption('M', optarg, &o->M, &o->MText); break;
      case 'D': ok = validate_and_cvt_no_yes(ERR, "-D", optarg, &o->D) == E_OK; break;
      default: continue;   // -n is taken and ignored
    }
    if (!ok)
      return false;
    o->any = true;
  }
  if (optind >= argc || !o->any) {
    printCLEM(ERR, CLEM_TOO_FEW_ARGS);
    usage(ERR, argv[0]);
    return false;
  }
  return true;
}

void failWith(const char* file, int number, const char* text, int err)
{
  std::fprintf(stderr, "%s: ", file);
  errno = err;
  std::perror(CatGets(SET, number, text));
}

// One file's replication change; false on failure, after its message.
bool setReplication(int fd, const char* file, const Options& o)
{
  int32_t request[5] = {o.r, o.R, o.m, o.M, 0};
  int32_t reply[3] = {};
  if (vrfattr(fd, SET_REPL_FACTORS, request, reply) == 0)
    return true;
  int err = errno;
  std::fprintf(stderr, "%s: ", file);
  static const char* names[4] = {"-m", "-M", "-r", "-R"};
  const char* texts[4] = {o.mText, o.MText, o.rText, o.RText};
  switch (reply[0]) {
    case 1: case 2: case 3: case 4:
      printCLEM(ERR, CLEM_VALUE_RANGE, texts[reply[0] - 1], names[reply[0] - 1], reply[1], reply[2]);
      break;
    case 5:
      eprintf(ERR, SET, 82, "-M and -R are only valid for zero length files.\n");
      break;
    case 6:
      if (o.m != 0 && reply[1] < o.m)
        eprintf(ERR, SET, 83, "'-m %s' exceeds number of failure groups for metadata '%d'.\n",
                o.mText, reply[1]);
      else
        eprintf(ERR, SET, 84, "'-r %s' exceeds number of failure groups for data '%d'.\n",
                o.rText, reply[2]);
      break;
    default:
      errno = reply[0] != 0 ? reply[0] : err;
      std::perror(CatGets(SET, 74, "Set replication failed"));
  }
  return false;
}

bool setDirectIO(int fd, const char* file, int yes)
{
  // The attribute: the name "DIRECTIO" and its one-byte value.
  static char nameText[] = "DIRECTIO";
  char value = (char)yes;
  struct {
    void* name;
    int32_t nameLen;
    void* value;
    int32_t valueLen;
  } attr{nameText, 8, &value, 1};
  struct {
    int32_t kind, count;
    void* attrs;
  } request{3, 1, &attr};
  if (vrfattr(fd, SET_XATTR, &request, nullptr) == 0)
    return true;
  failWith(file, 131, "Set DIRECTIO failed", errno);
  return false;
}

}  // namespace

int main(int argc, char** argv)
{
  InitPelorNLS();
  cmdOutputOwnStreams();
  Options o;
  if (!parse(argc, argv, &o))
    return 1;
  int errors = 0;
  for (int i = optind; i < argc; i++) {
    int fd = open(argv[i], O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
      failWith(argv[i], 73, "Open failed", errno);
      errors++;
      continue;
    }
    bool repl = o.r || o.R || o.m || o.M;
    if (repl && !setReplication(fd, argv[i], o))
      errors++;
    if (o.D >= 0 && !setDirectIO(fd, argv[i], o.D))
      errors++;
    close(fd);
  }
  // The count of errors, which a status of 256 or more would turn into success.
  return errors > 255 ? 255 : errors;
}
