// karvdm: a small data-management application over the DMAPI calls:
// sessions, dispositions, events and their answers, one command a run (or
// a serving loop that answers every event as told).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dm/client/DmClient.h"
#include "dm/client/karvdm_files.h"

namespace {

// Returns 2, so a caller can end with "return usage()" and a badly formed command line exits with
// a different status from a failed call, which exits with 1.
int usage()
{
  std::fprintf(stderr,
               "Usage: karvdm create INFO | resume SID INFO | destroy SID | sessions\n"
               "       karvdm setdisp SID PATH|global EVENT[,EVENT...]|none | disp SID\n"
               "       karvdm events SID [-w] [-n MAX] | tokens SID\n"
               "       karvdm respond SID TOKEN continue|abort [ERRNO]\n"
               "       karvdm userevent SID MSG | sendmsg SID sync|async MSG\n"
               "       karvdm moveevent SID TOKEN TARGETSID\n"
               "       karvdm serve SID [continue|abort ERRNO] [-c COUNT]\n"
               "       karvdm bulkattr PATH [-b BUFSIZE] | bulkall PATH ATTRNAME [-b BUFSIZE]\n"
               "       karvdm dirattrs DIR [-b BUFSIZE]\n"
               "       karvdm handle PATH | seteventlist SID PATH|HANDLE EVENT[,EVENT...]|none\n"
               "       karvdm eventlist SID PATH|HANDLE\n"
               "       karvdm mountinfo PATH|HANDLE [BUFSIZE]\n"
               "       karvdm sync PATH | allocinfo PATH [-o OFFSET] [-n EXTENTS] [-s SID -t TOKEN]\n"
               "       karvdm setattr SID PATH|HANDLE NAME VALUE | getattr SID PATH|HANDLE NAME\n"
               "       karvdm rmattr SID PATH|HANDLE NAME | attrs SID PATH|HANDLE [-b BUFSIZE]\n"
               "       karvdm retdestroy SID FS NAME|off\n"
               "       karvdm setregion SID PATH|HANDLE [OFFSET:SIZE:rwt...]\n"
               "       karvdm regions SID PATH|HANDLE [-n NELEM]\n"
               "       karvdm readinvis SID PATH|HANDLE OFFSET LENGTH\n"
               "       karvdm writeinvis SID PATH|HANDLE OFFSET FILE|-\n"
               "       karvdm probehole|punchhole SID PATH|HANDLE OFFSET LENGTH\n"
               "       karvdm migrate SID PATH|HANDLE STOREDIR | hsm SID STOREDIR [-c COUNT]\n"
               "       karvdm setfileattr SID PATH|HANDLE KEY=VALUE... (mode, uid, gid, atime,\n"
               "              mtime, ctime, dtime)\n"
               "       karvdm right SID PATH|HANDLE TOKEN request shared|excl [wait] | release\n"
               "              | upgrade | downgrade | query\n"
               "       (a file command ending in -t TOKEN acts with that event's rights)\n");
  return 2;
}

// Prints the text of errno as it stands on entry and returns 1, the exit status of a command whose
// call failed.
int fail(const char* what)
{
  std::fprintf(stderr, "karvdm: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Reads the hexadecimal form in which create and sessions print an id, so "1f" gives 31. *sid is
// written even when the result is false, so callers must look at the result first.
bool parseSid(const char* s, dm_sessid_t* sid)
{
  char* end;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good id.
  errno = 0;
  *sid = std::strtoull(s, &end, 16);
  // The three tests catch overflow, trailing characters ("1g" stops at the g) and text with no
  // digits, the empty string included.
  if (errno || *end || end == s) {
    std::fprintf(stderr, "karvdm: bad session id \"%s\"\n", s);
    return false;
  }
  return true;
}

// Builds the event set as a bit mask in which event number t has bit t - 1: events 1 and 3
// together give binary 101, or 5. "none" gives the empty set, and naming an event twice changes
// nothing.
bool parseEvents(const char* s, dmEventList* ev)
{
  *ev = 0;
  if (std::strcmp(s, "none") == 0)
    return true;
  // strtok_r writes into the text it splits, so it works on a copy. It also skips empty items:
  // "a,,b" reads like "a,b".
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s", s);
  for (char* save = nullptr, *w = strtok_r(buf, ",", &save); w; w = strtok_r(nullptr, ",", &save)) {
    // A negative number means the name is not known. One bad name rejects the whole list, though
    // *ev may already hold bits from the names before it.
    int t = dmEventNumber(w);
    if (t < 0) {
      std::fprintf(stderr, "karvdm: unknown event \"%s\"\n", w);
      return false;
    }
    *ev |= 1u << (t - 1);
  }
  return true;
}

// Makes one dm_get_events call and prints the records it put in the buffer. The 64 KiB buffer is
// static, which keeps it off the stack but means two calls cannot run at once.
int events(dm_sessid_t sid, unsigned flags, unsigned max)
{
  static char buf[65536];
  size_t rlen = 0;
  if (dm_get_events(sid, max, flags, sizeof buf, buf, &rlen) != 0)
    return fail("dm_get_events");
  dmEventRecord r;
  for (size_t off = 0; dmNextRecord(buf, rlen, &off, &r);)
    printDmRecord(r);
  std::fflush(stdout);
  return 0;
}

// One line a file: inode, generation-bearing handle, the stat fields and
// the data-management summary (attribute, regions, event list).
void printStat(const dmStatRecord& r)
{
  namespace s = dmstat;
  // The event mask prints in hexadecimal with its count behind the slash. The opaque fields are
  // cast to int, so a value with all bits set shows as -1.
  std::printf("ino %" PRIu64 " mode %o nlink %u uid %u gid %u size %" PRIu64 " atime %u mtime %u"
              " ctime %u blksize %u blocks %" PRIu64 " rdev %" PRIu64 " dmattr %u regions %u"
              " events %x/%u opaque %d,%d",
              dmStat64(r, s::ino), dmStat32(r, s::mode), dmStat32(r, s::nlink), dmStat32(r, s::uid),
              dmStat32(r, s::gid), dmStat64(r, s::size), dmStat32(r, s::atime), dmStat32(r, s::mtime),
              dmStat32(r, s::ctime), dmStat32(r, s::blksize), dmStat64(r, s::blocks), dmStat64(r, s::rdev),
              dmStat32(r, s::pattr), dmStat32(r, s::pmanr), dmStat32(r, s::emask), dmStat32(r, s::nevents),
              (int)dmStat32(r, s::opaque1), (int)dmStat32(r, s::opaque2));
  if (r.name != nullptr)
    std::printf(" name \"%s\"", r.name);
  // The value is printed by its length and needs no terminating NUL. Bytes outside 32 to 126
  // become escapes, so a newline shows as \x0a and cannot break the one line per file.
  if (r.value != nullptr) {
    std::printf(" value \"");
    for (uint32_t i = 0; i < r.valueLen; i++)
      std::printf(r.value[i] >= 32 && r.value[i] < 127 ? "%c" : "\\x%02x",
                  (unsigned char)r.value[i]);
    std::printf("\"");
  }
  std::printf("\n");
}

// Every file of the file system that holds path (or with dir, of the
// directory path), a buffer at a time.
int bulk(const char* path, const char* attr, size_t bufsize, bool dir)
{
  void* h = nullptr;
  size_t hlen = 0;
  // The directory stays open, so that its node is known while it is read.
  int fd = dir ? open(path, O_RDONLY | O_DIRECTORY) : -1;
  if (dir && fd < 0)
    return fail(path);
  // dirattrs needs the handle of the directory itself, while the bulk calls take the handle of the
  // whole file system that holds the path.
  if ((dir ? dm_path_to_handle(path, &h, &hlen) : dm_path_to_fshandle(path, &h, &hlen)) != 0)
    return fail(path);
  dm_attrname name = {};
  if (attr != nullptr) {
    // A name of exactly 8 bytes fills the array with no NUL behind it. Shorter names keep the
    // zeros of the initialiser as padding.
    if (std::strlen(attr) > sizeof name) {
      std::fprintf(stderr, "karvdm: attribute name \"%s\" is longer than 8 bytes\n", attr);
      return 2;
    }
    std::memcpy(name, attr, std::strlen(attr));
  }
  char* buf = static_cast<char*>(std::malloc(bufsize));
  dm_attrloc_t loc;
  // loc holds the position of the scan from one call to the next. It is set up once, before the
  // loop, because setting it up again would restart the scan.
  dm_init_attrloc(DM_NO_SESSION, h, hlen, _dmNoToken, &loc);
  const unsigned mask = DM_AT_STAT | DM_AT_HANDLE | DM_AT_EMASK | DM_AT_PATTR | DM_AT_PMANR;
  int rc;
  // A result of 1 means more files remain, so the buffer is printed and the call repeated with the
  // same loc; 0 ends the loop after the last buffer is printed.
  do {
    size_t rlen = 0;
    if (dir)
      rc = dm_get_dirattrs(DM_NO_SESSION, h, hlen, _dmNoToken, mask, &loc, bufsize, buf, &rlen);
    else if (attr)
      rc = dm_get_bulkall(DM_NO_SESSION, h, hlen, _dmNoToken, mask, &name, &loc, bufsize, buf,
                          &rlen);
    else
      rc = dm_get_bulkattr(DM_NO_SESSION, h, hlen, _dmNoToken, mask, &loc, bufsize, buf, &rlen);
    // On failure the buffer holds nothing to print, so the loop is left before it is read. The
    // cleanup below serves both outcomes.
    if (rc < 0)
      break;
    dmStatRecord r;
    // The attr test tells dmNextStat whether the records come from dm_get_bulkall and so carry an
    // attribute value.
    for (size_t off = 0; dmNextStat(buf, rlen, attr != nullptr, &off, &r);)
      printStat(r);
  } while (rc == 1);
  std::free(buf);
  std::free(h);
  if (fd >= 0)
    close(fd);
  return rc < 0 ? fail(dir ? "dm_get_dirattrs" : attr ? "dm_get_bulkall" : "dm_get_bulkattr") : 0;
}

// A handle as karvdm handle prints it (h:32 hex digits), or the handle of a
// path: a mount point names its file system, any other path one file.
bool handleArg(const char* arg, void** hp, size_t* hlenp)
{
  // An argument starting with "h:" is always read as a handle, never looked up as a path. On
  // success the caller owns *hp and must free it.
  if (std::strncmp(arg, "h:", 2) == 0) {
    unsigned char b[DM_FSHANDLE_LEN];
    // The length is checked before any digit is read: 2 + 2 * 16 = 34 characters. The loop then
    // takes two digits a byte without running past the end of arg.
    bool ok = std::strlen(arg) == 2 + 2 * DM_FSHANDLE_LEN;
    for (size_t i = 0; ok && i < DM_FSHANDLE_LEN; i++) {
      unsigned v;
      ok = std::sscanf(arg + 2 + 2 * i, "%2x", &v) == 1;
      b[i] = (unsigned char)v;
    }
    // Bad digits leave errno unset, yet callers report through fail, so EINVAL is set here. A
    // failed malloc is reported the same way.
    if (!ok || (*hp = std::malloc(DM_FSHANDLE_LEN)) == nullptr) {
      errno = EINVAL;
      return false;
    }
    std::memcpy(*hp, b, DM_FSHANDLE_LEN);
    *hlenp = DM_FSHANDLE_LEN;
    return true;
  }
  // A path is a mount point when it and its ".." lie on different devices. For a plain file "/.."
  // cannot be resolved, so it counts as a file; so does "/", whose parent is itself. A path that
  // does not exist goes to dm_path_to_handle, which reports the error.
  struct stat st, up;
  std::string parent = std::string(arg) + "/..";
  bool fs = stat(arg, &st) == 0 && stat(parent.c_str(), &up) == 0 && st.st_dev != up.st_dev;
  return (fs ? dm_path_to_fshandle(arg, hp, hlenp) : dm_path_to_handle(arg, hp, hlenp)) == 0;
}

// The extents of a file from an offset, one line each, as many calls as
// it takes (or one call of at most n extents with -n).
int allocinfo(int argc, char** argv)
{
  // The defaults read from the start of the file, 64 extents a call, with no session and no token,
  // until the end is reached.
  dm_off_t off = 0;
  unsigned n = 64;
  bool once = false;
  dm_sessid_t sid = DM_NO_SESSION;
  dm_token_t tok = _dmNoToken;
  for (int i = 3; i < argc; i++) {
    // Each option here takes a value, so an option in last place is a usage error. This check is
    // what lets the branches below use argv[++i] freely.
    if (i + 1 >= argc)
      return usage();
    if (std::strcmp(argv[i], "-o") == 0)
      off = std::strtoll(argv[++i], nullptr, 0);
    else if (std::strcmp(argv[i], "-n") == 0) {
      // -n also limits the run to one call, so a caller can step through the extents itself.
      n = (unsigned)std::strtoul(argv[++i], nullptr, 0);
      once = true;
    } else if (std::strcmp(argv[i], "-s") == 0) {
      if (!parseSid(argv[++i], &sid))
        return 2;
    } else if (std::strcmp(argv[i], "-t") == 0) {
      if (!parseToken(argv[++i], &tok))
        return 2;
    } else
      return usage();
  }
  // n sizes the array below and is the limit given to the call, so it is checked before either
  // use. Text that is not a number reads as 0 and is refused too.
  if (n == 0 || n > DM_MAX_EXTENTS)
    return usage();
  void* h = nullptr;
  size_t hlen = 0;
  if (dm_path_to_handle(argv[2], &h, &hlen) != 0)
    return fail(argv[2]);
  dm_extent* ext = new dm_extent[n];
  int rc;
  do {
    // off is passed by address and moves on with each call, so the next round goes on where this
    // one stopped. The rc test in the for condition keeps a failed call from printing extents.
    unsigned got = 0;
    rc = dm_get_allocinfo(sid, h, hlen, tok, &off, n, ext, &got);
    for (unsigned i = 0; rc >= 0 && i < got; i++)
      std::printf("%s %" PRId64 " %" PRIu64 "\n", ext[i].type == 1 ? "resident" : "hole",
                  ext[i].offset, ext[i].length);
  } while (rc == 1 && !once);
  // Still 1 only when -n stopped the loop early. The offset printed can be given back as -o to go
  // on from there.
  if (rc == 1)
    std::printf("next %" PRId64 "\n", off);
  delete[] ext;
  std::free(h);
  return rc < 0 ? fail("dm_get_allocinfo") : 0;
}

}  // namespace

// Commands are tried in order: first those that need no session id, then, once argv[2] has been
// read as one, the session commands, and last whatever fileCommand knows. The exit status is 0 for
// success, 1 for a failed call and 2 for a usage error.
int main(int argc, char** argv)
{
  if (argc < 2)
    return usage();
  const char* cmd = argv[1];
  dm_sessid_t sid = 0;
  if (std::strcmp(cmd, "create") == 0 || std::strcmp(cmd, "resume") == 0) {
    // Only create and resume get here, so the first letter tells them apart. For create sid stays
    // 0; for resume it is the old session's id, which shifts INFO from argv[2] to argv[3].
    bool resume = cmd[0] == 'r';
    if (argc != (resume ? 4 : 3) || (resume && !parseSid(argv[2], &sid)))
      return usage();
    dm_sessid_t newSid;
    if (dm_create_session(sid, argv[resume ? 3 : 2], &newSid) != 0)
      return fail("dm_create_session");
    std::printf("%" PRIx64 "\n", newSid);
    return 0;
  }
  if (std::strcmp(cmd, "bulkattr") == 0 || std::strcmp(cmd, "bulkall") == 0 ||
      std::strcmp(cmd, "dirattrs") == 0) {
    bool all = std::strcmp(cmd, "bulkall") == 0;
    // first is the index where options may begin, one later for bulkall because of ATTRNAME.
    // "bulkattr PATH -b 4096" has argc 5, which is 3 + 2.
    int first = all ? 4 : 3;
    size_t bufsize = 65536;
    if (argc == first + 2 && std::strcmp(argv[first], "-b") == 0)
      bufsize = (size_t)std::strtoul(argv[first + 1], nullptr, 10);
    else if (argc != first)
      return usage();
    // The 0 test also refuses a BUFSIZE that is not a number, since strtoul gives 0 for it.
    if (bufsize == 0 || bufsize > DM_MAX_QUERY_BUF)
      return usage();
    return bulk(argv[2], all ? argv[3] : nullptr, bufsize, cmd[0] == 'd');
  }
  if (std::strcmp(cmd, "handle") == 0) {
    void* h = nullptr;
    size_t hlen = 0;
    // This command turns paths into handles, so an argument that already is a handle is refused.
    if (argc != 3 || std::strncmp(argv[2], "h:", 2) == 0)
      return usage();
    if (!handleArg(argv[2], &h, &hlen))
      return fail(argv[2]);
    std::printf("h:");
    for (size_t i = 0; i < hlen; i++)
      std::printf("%02x", static_cast<unsigned char*>(h)[i]);
    std::printf("\n");
    std::free(h);
    return 0;
  }
  if (std::strcmp(cmd, "mountinfo") == 0) {
    void* h = nullptr;
    size_t hlen = 0;
    if (argc < 3 || argc > 4)
      return usage();
    if (!handleArg(argv[2], &h, &hlen))
      return fail(argv[2]);
    char buf[DM_MAX_MOUNTINFO];
    // BUFSIZE can only make the buffer look smaller than it is: min keeps a larger value from
    // letting the call write past buf.
    size_t want = argc == 4 ? std::strtoul(argv[3], nullptr, 0) : sizeof buf, rlen = 0;
    int nodes = 0;
    int rc = dm_get_mountinfo(DM_NO_SESSION, h, hlen, _dmNoToken, std::min(want, sizeof buf), buf,
                              &rlen, &nodes);
    std::free(h);
    if (rc != 0) {
      // With E2BIG, rlen holds the length the call needs, which is printed before the error so
      // that the user can retry with it.
      if (errno == E2BIG)
        std::printf("needs %zu\n", rlen);
      return fail("dm_get_mountinfo");
    }
    // The words at bytes 20 and 28 are offsets from the start of buf to the mount point and device
    // strings. They are copied out because a char array need not be aligned for a uint32_t.
    uint32_t o1, o2;
    std::memcpy(&o1, buf + 20, 4);
    std::memcpy(&o2, buf + 28, 4);
    std::printf("nodes %d mountpoint %s device %s length %zu\n", nodes, buf + o1, buf + o2, rlen);
    return 0;
  }
  if (std::strcmp(cmd, "sync") == 0) {
    void* h = nullptr;
    size_t hlen = 0;
    if (argc != 3)
      return usage();
    if (dm_path_to_handle(argv[2], &h, &hlen) != 0)
      return fail(argv[2]);
    int rc = dm_sync_by_handle(DM_NO_SESSION, h, hlen, _dmNoToken);
    std::free(h);
    return rc != 0 ? fail("dm_sync_by_handle") : 0;
  }
  // allocinfo reads argv[2] without a check of its own, so the count is tested here.
  if (std::strcmp(cmd, "allocinfo") == 0)
    return argc < 3 ? usage() : allocinfo(argc, argv);
  if (std::strcmp(cmd, "sessions") == 0) {
    dm_sessid_t ids[1024];
    unsigned n = 0;
    if (dm_getall_sessions(1024, ids, &n) != 0)
      return fail("dm_getall_sessions");
    for (unsigned i = 0; i < n; i++)
      std::printf("%" PRIx64 "\n", ids[i]);
    return 0;
  }
  // From here on argv[2] is a session id. A command that takes none must be handled above this
  // line, or its first argument would be parsed as an id.
  if (argc < 3 || !parseSid(argv[2], &sid))
    return usage();
  if (std::strcmp(cmd, "destroy") == 0)
    return dm_destroy_session(sid) != 0 ? fail("dm_destroy_session") : 0;
  if (std::strcmp(cmd, "setdisp") == 0) {
    dmEventList ev;
    if (argc != 5 || !parseEvents(argv[4], &ev))
      return usage();
    // The global handle stands unless a path replaces it. The word "global" is never looked up, so
    // a directory of that name has to be given as ./global.
    void* h = DM_GLOBAL_HANP;
    size_t hlen = DM_GLOBAL_HLEN;
    if (std::strcmp(argv[3], "global") != 0 && dm_path_to_fshandle(argv[3], &h, &hlen) != 0)
      return fail(argv[3]);
    return dm_set_disp(sid, h, hlen, _dmNoToken, ev) != 0 ? fail("dm_set_disp") : 0;
  }
  if (std::strcmp(cmd, "disp") == 0) {
    char buf[4096];
    size_t rlen = 0;
    if (dm_getall_disp(sid, sizeof buf, buf, &rlen) != 0)
      return fail("dm_getall_disp");
    // Entries are 40 bytes apart, with the event mask at 16 and the two file system id words at 20
    // and 24. An rlen of 80 gives two lines, and a partial entry at the end would be left out.
    for (size_t off = 0; off + 40 <= rlen; off += 40) {
      uint32_t ev;
      std::memcpy(&ev, buf + off + 16, 4);
      std::printf("fs %08X:%08X events", *(uint32_t*)(buf + off + 20), *(uint32_t*)(buf + off + 24));
      // The reverse of parseEvents: bit t - 1 stands for event number t.
      for (int t = 1; t < DM_EVENT_MAX; t++)
        if (ev & (1u << (t - 1)))
          std::printf(" %s", dmEventName(t));
      std::printf("\n");
    }
    return 0;
  }
  if (std::strcmp(cmd, "seteventlist") == 0 || std::strcmp(cmd, "eventlist") == 0) {
    bool set = cmd[0] == 's';
    dmEventList ev = 0;
    // Setting takes one argument more than reading, the event list, which is parsed before the
    // handle is fetched so that a bad name leaves nothing to free.
    if (argc != (set ? 5 : 4) || (set && !parseEvents(argv[4], &ev)))
      return usage();
    void* h = nullptr;
    size_t hlen = 0;
    if (!handleArg(argv[3], &h, &hlen))
      return fail(argv[3]);
    if (set) {
      int rc = dm_set_eventlist(sid, h, hlen, _dmNoToken, ev, DM_EVENT_MAX);
      std::free(h);
      return rc != 0 ? fail("dm_set_eventlist") : 0;
    }
    unsigned n = 0;
    int rc = dm_get_eventlist(sid, h, hlen, _dmNoToken, &ev, &n);
    std::free(h);
    if (rc != 0)
      return fail("dm_get_eventlist");
    std::printf("%u", n);
    for (int t = 1; t < DM_EVENT_MAX; t++)
      if (ev & (1u << (t - 1)))
        std::printf(" %s", dmEventName(t));
    std::printf("\n");
    return 0;
  }
  if (std::strcmp(cmd, "events") == 0) {
    unsigned flags = 0, max = 0;
    for (int i = 3; i < argc; i++) {
      if (std::strcmp(argv[i], "-w") == 0)
        flags |= DM_EV_WAIT;
      else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc)
        max = (unsigned)std::atoi(argv[++i]);
      else
        return usage();
    }
    return events(sid, flags, max);
  }
  if (std::strcmp(cmd, "tokens") == 0) {
    dm_token_t t[1024];
    unsigned n = 0;
    if (dm_getall_tokens(sid, 1024, t, &n) != 0)
      return fail("dm_getall_tokens");
    // The HIGH-LOW form is the one parseToken reads, so a printed token can be passed to respond
    // or moveevent.
    for (unsigned i = 0; i < n; i++)
      std::printf("%" PRIx64 "-%" PRIx64 "\n", t[i].high, t[i].low);
    return 0;
  }
  if (std::strcmp(cmd, "userevent") == 0 || std::strcmp(cmd, "sendmsg") == 0) {
    const bool send = cmd[0] == 's';
    if (argc != (send ? 5 : 4))
      return usage();
    // The length given to the calls is strlen(msg), so the terminating NUL is not part of the
    // message.
    const char* msg = argv[send ? 4 : 3];
    if (!send) {
      dm_token_t t;
      if (dm_create_userevent(sid, std::strlen(msg), msg, &t) != 0)
        return fail("dm_create_userevent");
      std::printf("%" PRIx64 "-%" PRIx64 "\n", t.high, t.low);
      return 0;
    }
    // 0 stands for neither word, which relies on both message type constants being nonzero.
    int kind = std::strcmp(argv[3], "sync") == 0    ? DM_MSGTYPE_SYNC
               : std::strcmp(argv[3], "async") == 0 ? DM_MSGTYPE_ASYNC
                                                    : 0;
    if (kind == 0)
      return usage();
    return dm_send_msg(sid, kind, std::strlen(msg), msg) != 0 ? fail("dm_send_msg") : 0;
  }
  if (std::strcmp(cmd, "moveevent") == 0) {
    dm_token_t t, nt;
    dm_sessid_t to;
    if (argc != 5 || !parseToken(argv[3], &t) || !parseSid(argv[4], &to))
      return usage();
    // The move gives the event a new token in the target session. That one is printed, as it is
    // what later commands there must use.
    if (dm_move_event(sid, t, to, &nt) != 0)
      return fail("dm_move_event");
    std::printf("%" PRIx64 "-%" PRIx64 "\n", nt.high, nt.low);
    return 0;
  }
  if (std::strcmp(cmd, "respond") == 0 || std::strcmp(cmd, "serve") == 0) {
    bool isServe = cmd[0] == 's';
    int i = 3;
    dm_token_t tok{};
    // For serve the && stops before i++, so its options start at argv[3]. For respond the token is
    // consumed and options start at argv[4].
    if (!isServe && (argc < 5 || !parseToken(argv[i++], &tok)))
      return usage();
    dm_response_t resp = DM_RESP_CONTINUE;
    int err = 0;
    // A negative count makes serveEvents run for ever; -c replaces it.
    long count = -1;
    for (; i < argc; i++) {
      if (std::strcmp(argv[i], "continue") == 0)
        resp = DM_RESP_CONTINUE;
      else if (std::strcmp(argv[i], "abort") == 0 && i + 1 < argc) {
        resp = DM_RESP_ABORT;
        err = std::atoi(argv[++i]);
      } else if (isServe && std::strcmp(argv[i], "-c") == 0 && i + 1 < argc)
        count = std::atol(argv[++i]);
      else
        return usage();
    }
    // With no answer function, each event served gets the same resp and err from the command line.
    if (isServe)
      return serveEvents(sid, count, nullptr, nullptr, resp, err);
    return dm_respond_event(sid, tok, resp, err) != 0 ? fail("dm_respond_event") : 0;
  }
  // -1 means the command is unknown or its arguments do not fit, and both end in the usage text.
  // handleArg is passed along so that file commands read PATH|HANDLE the same way as those above.
  int rc = fileCommand(cmd, argc, argv, sid, handleArg);
  return rc >= 0 ? rc : usage();
}
