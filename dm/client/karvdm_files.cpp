// karvdm's commands on one file: data-management attributes, managed
// regions, invisible reads and writes, and a small hierarchical-storage
// manager that moves a file's bytes out and brings them back when a data
// event asks for them.
#include "dm/client/karvdm_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The token a file command acts with: none, or the -t TOKEN it ends in.
dm_token_t gTok = _dmNoToken;

// Reads errno, so it must run before any other call can change it. The result 1 is the failure
// status the commands return, which lets them end with "return fail(...)".
int fail(const char* what)
{
  std::fprintf(stderr, "karvdm: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// A file's handle, freed at the end of the command.
struct Handle {
  // Null until a handle is found, which free() accepts. Pass a Handle by reference: a copy would
  // free the same memory a second time.
  void* h = nullptr;
  size_t len = 0;
  ~Handle() { std::free(h); }
};

// False means the message is already printed; the callers then return 2 and print nothing more.
bool nameArg(const char* s, dm_attrname* n)
{
  if (std::strlen(s) == 0 || std::strlen(s) > sizeof(dm_attrname)) {
    std::fprintf(stderr, "karvdm: an attribute name has 1 to 8 characters: \"%s\"\n", s);
    return false;
  }
  // Short names are padded with zero bytes. A name of full length has no terminator, which is why
  // names are printed with %.8s.
  std::memset(*n, 0, sizeof *n);
  std::memcpy(*n, s, std::strlen(s));
  return true;
}

// A value as typed, or x:HEX for any bytes.
bool valueArg(const char* s, std::string* v)
{
  v->clear();
  if (std::strncmp(s, "x:", 2) != 0) {
    *v = s;
    return true;
  }
  // Takes two digits a turn: "x:4142" gives the two bytes "AB", and "x:" gives an empty value.
  for (s += 2; s[0] && s[1]; s += 2) {
    unsigned b;
    if (std::sscanf(s, "%2x", &b) != 1)
      break;
    v->push_back((char)b);
  }
  // Anything left over is an error: the single digit of an odd count, or the pair at which the
  // loop stopped.
  if (*s) {
    std::fprintf(stderr, "karvdm: bad hexadecimal value\n");
    return false;
  }
  return true;
}

// Quotes and backslashes are escaped too, so a quote in the output always ends the value. A quote
// inside it shows as \x22.
void printBytes(const char* v, size_t n)
{
  std::putchar('"');
  for (size_t i = 0; i < n; i++) {
    // Without the unsigned cast a byte such as 0xE9 could be negative and print as \xffffffe9.
    unsigned char c = (unsigned char)v[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
      std::putchar(c);
    else
      std::printf("\\x%02x", c);
  }
  std::putchar('"');
}

// OFFSET:SIZE:KINDS, kinds of r, w and t (or "-" for none).
bool parseRegion(const char* s, dm_region* r)
{
  long long off;
  unsigned long long size;
  char kinds[8] = {};
  // All three fields must be there, and %7s leaves room for the terminator in kinds. "0:4096:rw"
  // gives offset 0, size 4096 and the read and write flags.
  if (std::sscanf(s, "%lld:%llu:%7s", &off, &size, kinds) != 3) {
    std::fprintf(stderr, "karvdm: bad region \"%s\" (OFFSET:SIZE:rwt)\n", s);
    return false;
  }
  *r = dm_region{off, size, 0, 0};
  for (const char* k = kinds; *k; k++) {
    if (*k == 'r')
      r->rg_flags |= DM_REGION_READ;
    else if (*k == 'w')
      r->rg_flags |= DM_REGION_WRITE;
    else if (*k == 't')
      r->rg_flags |= DM_REGION_TRUNCATE;
    else if (*k != '-') {
      std::fprintf(stderr, "karvdm: bad region kinds \"%s\"\n", kinds);
      return false;
    }
  }
  return true;
}

// Returns 2 for a bad name and 1 when the call fails; otherwise prints the length and then the
// value's bytes.
int getattr(dm_sessid_t sid, const Handle& f, const char* name)
{
  dm_attrname n;
  if (!nameArg(name, &n))
    return 2;
  char v[DM_MAX_ATTR_VALUE];
  size_t rlen = 0;
  if (dm_get_dmattr(sid, f.h, f.len, gTok, &n, sizeof v, v, &rlen) != 0)
    return fail("dm_get_dmattr");
  std::printf("%zu ", rlen);
  printBytes(v, rlen);
  std::printf("\n");
  return 0;
}

int attrs(dm_sessid_t sid, const Handle& f, size_t bufsize)
{
  // calloc(0) may return null, which would look like a lack of memory. The call below is still
  // given the true bufsize, so a size of 0 is passed on as 0.
  char* buf = static_cast<char*>(std::calloc(1, bufsize ? bufsize : 1));
  size_t rlen = 0;
  if (buf == nullptr)
    return fail("memory");
  if (dm_getall_dmattr(sid, f.h, f.len, gTok, bufsize, buf, &rlen) != 0) {
    // printf and free may change errno, so it is kept here and put back for fail().
    int e = errno;
    if (e == E2BIG)
      std::printf("needs %zu\n", rlen);
    std::free(buf);
    errno = e;
    return fail("dm_getall_dmattr");
  }
  // Each record starts with the distance to the next one; the name is at byte 8, the value's
  // offset from the record's start at 16 and its length at 20. With a next of 40, a record at 0 is
  // followed by one at 40. The fields are copied out with memcpy because the records need not be
  // aligned.
  for (size_t off = 0; off + DM_ATTRLIST_HDR <= rlen;) {
    uint32_t next, vo, vl;
    std::memcpy(&next, buf + off, 4);
    std::memcpy(&vo, buf + off + 16, 4);
    std::memcpy(&vl, buf + off + 20, 4);
    std::printf("%.8s %u ", buf + off + 8, vl);
    printBytes(buf + off + vo, vl);
    std::printf("\n");
    // A link of 0 marks the last record; without this test off would stay put and the loop would
    // never end.
    if (next == 0)
      break;
    off += next;
  }
  std::free(buf);
  return 0;
}

int regions(dm_sessid_t sid, const Handle& f, unsigned nelem)
{
  dm_region r[DM_MAX_REGIONS];
  unsigned n = 0;
  if (dm_get_region(sid, f.h, f.len, gTok, nelem, r, &n) != 0) {
    int e = errno;
    // On E2BIG n holds the number of regions the file has, so the user can ask again with enough
    // room.
    if (e == E2BIG)
      std::printf("needs %u\n", n);
    errno = e;
    return fail("dm_get_region");
  }
  // Prints the form that parseRegion reads, except that a region of no kinds ends at the colon
  // instead of with "-".
  for (unsigned i = 0; i < n; i++)
    std::printf("%" PRId64 ":%" PRIu64 ":%s%s%s\n", r[i].rg_offset, r[i].rg_size,
                r[i].rg_flags & DM_REGION_READ ? "r" : "", r[i].rg_flags & DM_REGION_WRITE ? "w" : "",
                r[i].rg_flags & DM_REGION_TRUNCATE ? "t" : "");
  return 0;
}

// The bytes of [off, off + len) (len < 0: to the end) written to fd.
int readInvis(dm_sessid_t sid, const Handle& f, dm_off_t off, long long len, int fd)
{
  // Static to keep a large buffer off the stack, so two calls must not run at the same time.
  static char buf[DM_MAX_INVIS_IO];
  // A negative len never counts down to 0; such a read ends when the call returns no bytes.
  while (len != 0) {
    size_t want = len < 0 || len > (long long)sizeof buf ? sizeof buf : (size_t)len;
    long n = dm_read_invis(sid, f.h, f.len, gTok, off, want, buf);
    if (n < 0)
      return fail("dm_read_invis");
    // The end of the file also ends a read of a given length, without an error.
    if (n == 0)
      break;
    if (write(fd, buf, (size_t)n) != n)
      return fail("write");
    off += n;
    // Only a real length is counted down; a negative one has to stay negative to go on meaning "to
    // the end".
    if (len > 0)
      len -= n;
  }
  return 0;
}

// The bytes of fd written from off on; *endP where they end.
int writeInvis(dm_sessid_t sid, const Handle& f, dm_off_t off, int fd, dm_off_t* endP = nullptr)
{
  static char buf[DM_MAX_INVIS_IO];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0)
      return fail("read");
    if (n == 0)
      break;
    // One call may take fewer bytes than offered. With 1000 read and 600 taken, the next turn
    // offers the 400 bytes from buf + 600, at a file offset 600 further on.
    for (ssize_t done = 0; done < n;) {
      long w = dm_write_invis(sid, f.h, f.len, gTok, 0, off, (size_t)(n - done), buf + done);
      // Zero bytes written counts as a failure too, since the loop would otherwise repeat the same
      // call for ever.
      if (w <= 0)
        return fail("dm_write_invis");
      done += w;
      off += w;
    }
  }
  if (endP)
    *endP = off;
  return 0;
}

// The name is the handle in hexadecimal, two digits a byte, so 16 bytes give 32 digits. migrate
// and restore meet at the same store file only because both build its name here from the same
// handle bytes.
std::string storeName(const char* dir, const void* h, size_t len)
{
  std::string s = std::string(dir) + "/";
  char hex[3];
  for (size_t i = 0; i < len; i++) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<const unsigned char*>(h)[i]);
    s += hex;
  }
  return s;
}

// Moves the file's bytes to the store, manages the whole file and punches
// it to a hole of its size (its space given back).
int migrate(dm_sessid_t sid, const Handle& f, const char* store)
{
  // The order matters: copy the bytes, set the region, then punch. Until the punch the file still
  // has its own bytes, so a failure in an earlier step loses no data.
  std::string path = storeName(store, f.h, f.len);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return fail(path.c_str());
  int rc = readInvis(sid, f, 0, -1, fd);
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  if (rc != 0)
    return rc;
  // Offset 0 and size 0 stand for the whole file, and the three kinds make a read, a write or a
  // truncation raise an event.
  dm_region all{0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
  int exact = 0;
  // Must come before the punch: without the region a reader would find the zeros of the hole and
  // no event would ask for the bytes.
  if (dm_set_region(sid, f.h, f.len, gTok, 1, &all, &exact) != 0)
    return fail("dm_set_region");
  if (dm_punch_hole(sid, f.h, f.len, gTok, 0, 0) != 0)
    return fail("dm_punch_hole");
  std::printf("migrated %lld bytes to %s\n", (long long)size, path.c_str());
  return 0;
}

// Brings the file of a data event's handle back from the store, holding
// the event's exclusive right on it: its bytes written invisibly, its
// regions cleared.  The right goes with the answer.
int restore(dm_sessid_t sid, dm_token_t tok, const char* store, const void* h, size_t hlen)
{
  // Takes a copy of the handle, because Handle frees what it holds and h points into the caller's
  // event record.
  Handle f;
  f.h = std::malloc(hlen);
  if (f.h == nullptr)
    return fail("memory");
  std::memcpy(f.h, h, hlen);
  f.len = hlen;
  // The right is taken before the first byte is written, and DM_RR_WAIT waits while the file is in
  // use.
  if (dm_request_right(sid, f.h, f.len, tok, DM_RR_WAIT, DM_RIGHT_EXCL) != 0)
    return fail("dm_request_right");
  // writeInvis and the region call act with gTok, so it must be the event's token, which holds the
  // right. It stays set after the return, until the next event's restore replaces it.
  gTok = tok;
  std::string path = storeName(store, h, hlen);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0)
    return fail(path.c_str());
  int rc = writeInvis(sid, f, 0, fd);
  close(fd);
  int exact = 0;
  // Zero regions clears the list. This waits until all bytes are back: if the copying failed, the
  // regions remain and a later access raises an event again.
  if (rc == 0 && dm_set_region(sid, f.h, f.len, gTok, 0, nullptr, &exact) != 0)
    rc = fail("dm_set_region");
  // The store's copy goes last, and only when the bytes are written and the regions cleared; until
  // then it may be the only full copy.
  if (rc == 0)
    unlink(path.c_str());
  return rc;
}

// The answer of a data event: its file brought back from the store.
void restoreAnswer(dm_sessid_t sid, const dmEventRecord& r, const void* arg, dm_response_t* respP,
                   int* errP)
{
  // For other event types the response and error are left as serveEvents set them, which for hsm
  // means continue with error 0.
  const bool data =
      r.type == DM_EVENT_READ || r.type == DM_EVENT_WRITE || r.type == DM_EVENT_TRUNCATE;
  if (!data)
    return;
  // The data begins with the handle's offset, counted from r.data, and its length.
  uint32_t ho, hl;
  std::memcpy(&ho, r.data, 4);
  std::memcpy(&hl, r.data + 4, 4);
  if (restore(sid, r.token, static_cast<const char*>(arg), r.data + ho, hl) != 0) {
    *respP = DM_RESP_ABORT;
    *errP = EIO;
  }
}

// KEY=VALUE words: mode (octal), uid, gid, atime, mtime, ctime, dtime.
int setFileattr(dm_sessid_t sid, const Handle& f, int n, char** words)
{
  // Words are only gathered here, with mask recording which fields were given. One call at the end
  // applies them, so a bad word means nothing is changed.
  dm_fileattr64 a{};
  unsigned mask = 0;
  for (int i = 0; i < n; i++) {
    const char* eq = std::strchr(words[i], '=');
    if (eq == nullptr)
      return -1;
    std::string key(words[i], eq - words[i]);
    char* end;
    // The mode is read in base 8, so "mode=644" gives 420 decimal; the other keys are decimal.
    long long v = std::strtoll(eq + 1, &end, key == "mode" ? 8 : 10);
    // Rejects trailing characters ("uid=12x") and an empty value ("uid="), where strtoll stops at
    // its start.
    if (*end || end == eq + 1)
      return -1;
    if (key == "mode")
      a.fa_mode = (uint32_t)v, mask |= DM_AT_MODE;
    else if (key == "uid")
      a.fa_uid = (uint32_t)v, mask |= DM_AT_UID;
    else if (key == "gid")
      a.fa_gid = (uint32_t)v, mask |= DM_AT_GID;
    else if (key == "atime")
      a.fa_atime = v, mask |= DM_AT_ATIME;
    else if (key == "mtime")
      a.fa_mtime = v, mask |= DM_AT_MTIME;
    else if (key == "ctime")
      a.fa_ctime = v, mask |= DM_AT_CTIME;
    else if (key == "dtime")
      a.fa_dtime = v, mask |= DM_AT_DTIME;
    else
      return -1;
  }
  return dm_set_fileattr(sid, f.h, f.len, gTok, mask, &a) != 0 ? fail("dm_set_fileattr") : 0;
}

// Takes its token as argv[4] and not from gTok. Returns -1 for words it does not understand, 1 for
// a failed call and 0 otherwise.
int rightCommand(dm_sessid_t sid, const Handle& f, int argc, char** argv)
{
  dm_token_t tok;
  if (argc < 6 || !parseToken(argv[4], &tok))
    return -1;
  const char* op = argv[5];
  if (!std::strcmp(op, "request") && (argc == 7 || argc == 8)) {
    const bool excl = !std::strcmp(argv[6], "excl");
    // The seventh word must be "excl" or "shared", and an eighth, if given, must be "wait".
    if ((!excl && std::strcmp(argv[6], "shared")) || (argc == 8 && std::strcmp(argv[7], "wait")))
      return -1;
    return dm_request_right(sid, f.h, f.len, tok, argc == 8 ? DM_RR_WAIT : 0,
                            excl ? DM_RIGHT_EXCL : DM_RIGHT_SHARED) != 0
               ? fail("dm_request_right")
               : 0;
  }
  if (argc != 6)
    return -1;
  if (!std::strcmp(op, "query")) {
    dm_right_t r = DM_RIGHT_NULL;
    if (dm_query_right(sid, f.h, f.len, tok, &r) != 0)
      return fail("dm_query_right");
    std::printf("%s\n", r == DM_RIGHT_EXCL ? "excl" : "shared");
    return 0;
  }
  if (!std::strcmp(op, "release"))
    return dm_release_right(sid, f.h, f.len, tok) != 0 ? fail("dm_release_right") : 0;
  if (!std::strcmp(op, "upgrade"))
    return dm_upgrade_right(sid, f.h, f.len, tok) != 0 ? fail("dm_upgrade_right") : 0;
  if (!std::strcmp(op, "downgrade"))
    return dm_downgrade_right(sid, f.h, f.len, tok) != 0 ? fail("dm_downgrade_right") : 0;
  return -1;
}

}  // namespace

// Reads two hexadecimal halves joined by "-", the form in which printDmRecord shows a token, so a
// printed token can be typed back.
bool parseToken(const char* s, dm_token_t* t)
{
  unsigned long long h, l;
  char tail;
  // The %c is there to catch trailing text: "1-2" converts two items, "1-2x" three, and just two
  // is accepted.
  if (std::sscanf(s, "%llx-%llx%c", &h, &l, &tail) != 2) {
    std::fprintf(stderr, "karvdm: bad token \"%s\"\n", s);
    return false;
  }
  *t = {h, l};
  return true;
}

// Fetches a buffer of events, then for each record lets the callback choose the answer, prints the
// record and responds. A null callback gives each event the same resp and err.
int serveEvents(dm_sessid_t sid, long count, EventAnswer answer, const void* arg,
                dm_response_t resp, int err)
{
  static char buf[65536];
  // A negative count goes on until a call fails. The count is tested between buffers, so the
  // records of one buffer are all answered even if n passes it.
  for (long n = 0; count < 0 || n < count;) {
    size_t rlen = 0;
    if (dm_get_events(sid, 0, DM_EV_WAIT, sizeof buf, buf, &rlen) != 0)
      return fail("dm_get_events");
    dmEventRecord r;
    for (size_t off = 0; dmNextRecord(buf, rlen, &off, &r); n++) {
      // Set afresh for each record, so that an abort chosen for one event does not carry over to
      // the next.
      dm_response_t rr = resp;
      int re = err;
      if (answer != nullptr)
        answer(sid, r, arg, &rr, &re);
      printDmRecord(r);
      // A record with the invalid token gets no answer, but it still counts towards n.
      if (r.token != _dmInvalidToken && dm_respond_event(sid, r.token, rr, re) != 0)
        return fail("dm_respond_event");
      // Flushed for each record, so a program reading the output through a pipe sees the event
      // without waiting for a full buffer.
      std::fflush(stdout);
    }
  }
  return 0;
}

// The handle whose offset and length words are at the record's data + at.
static void printHandleAt(const dmEventRecord& r, uint32_t at)
{
  // The offset counts from r.data and not from at. With at 4, the offset is in bytes 4 to 7 and
  // the length in bytes 8 to 11.
  uint32_t ho, hl;
  std::memcpy(&ho, r.data + at, 4);
  std::memcpy(&hl, r.data + at + 4, 4);
  std::printf(" handle h:");
  for (uint32_t i = 0; i < hl; i++)
    std::printf("%02x", (unsigned char)r.data[ho + i]);
}

// Prints one line per event. The type and fixedLen choose the layout, and a record that fits none
// of the special ones falls through to the two names at the end.
void printDmRecord(const dmEventRecord& r)
{
  const bool data =
      r.type == DM_EVENT_READ || r.type == DM_EVENT_WRITE || r.type == DM_EVENT_TRUNCATE;
  const bool byHandle = data || r.type == DM_EVENT_DESTROY;
  std::printf("event %s token %" PRIx64 "-%" PRIx64 " node %d", dmEventName(r.type), r.token.high,
              r.token.low, r.originNodeNo);
  // 24 bytes cover the fixed fields read below: the handle's two words, then either a name, value
  // offset and value length or a 64-bit offset and length.
  if (byHandle && r.fixedLen >= 24) {
    printHandleAt(r, 0);
    // Byte 8 is the first of the attribute's name; zero there means the event carries no
    // attribute.
    if (r.type == DM_EVENT_DESTROY && r.fixedLen >= 24 && r.data[8] != 0) {
      // The attribute the file system names, with the file's value.
      uint32_t vo, vl;
      std::memcpy(&vo, r.data + 16, 4);
      std::memcpy(&vl, r.data + 20, 4);
      std::printf(" attr %.8s ", r.data + 8);
      printBytes(r.data + vo, vl);
    }
    if (data) {
      int64_t off;
      uint64_t len;
      std::memcpy(&off, r.data + 8, 8);
      std::memcpy(&len, r.data + 16, 8);
      std::printf(" offset %" PRId64 " length %" PRIu64, off, len);
    }
    std::printf("\n");
    return;
  }
  // A file's own events (its change time, its last close) name it by the
  // namespace record's first handle.
  if ((r.type == DM_EVENT_ATTRIBUTE || r.type == DM_EVENT_CLOSE) && r.fixedLen >= 40) {
    printHandleAt(r, 4);
    std::printf("\n");
    return;
  }
  if (r.type == DM_EVENT_USER) {
    std::printf(" msg ");
    // The message is the caller's own bytes, so it goes through printBytes, which escapes anything
    // that would break the line.
    printBytes(r.data, r.fixedLen);
    std::printf("\n");
    return;
  }
  // Empty strings to begin with, so a record too short for names still prints both fields.
  const char *n1 = "", *n2 = "";
  if (r.fixedLen >= 36)
    dmRecordNames(r, &n1, &n2);
  std::printf(" name1 \"%s\" name2 \"%s\"\n", n1, n2);
}

// Returns -1 when the command is unknown or its words do not fit, 2 for a malformed argument, 1
// for a failed call and 0 for success. Except for hsm, argv[3] is the file.
int fileCommand(const char* cmd, int argc, char** argv, dm_sessid_t sid, HandleOf handleOf)
{
  const bool known = !std::strcmp(cmd, "setattr") || !std::strcmp(cmd, "getattr") ||
                     !std::strcmp(cmd, "rmattr") || !std::strcmp(cmd, "attrs") ||
                     !std::strcmp(cmd, "setregion") || !std::strcmp(cmd, "regions") ||
                     !std::strcmp(cmd, "readinvis") || !std::strcmp(cmd, "writeinvis") ||
                     !std::strcmp(cmd, "migrate") || !std::strcmp(cmd, "hsm") ||
                     !std::strcmp(cmd, "setfileattr") || !std::strcmp(cmd, "retdestroy") ||
                     !std::strcmp(cmd, "right") || !std::strcmp(cmd, "probehole") ||
                     !std::strcmp(cmd, "punchhole");
  if (!known)
    return -1;
  // Takes "-t TOKEN" off the end, so the counts tested below see only the command's own words:
  // "getattr" with a token arrives with argc 7 and goes on with 5. "right" is left out because it
  // has its own token argument.
  if (argc >= 6 && !std::strcmp(argv[argc - 2], "-t") && std::strcmp(cmd, "right")) {
    if (!parseToken(argv[argc - 1], &gTok))
      return 2;
    argc -= 2;
  }
  // Handled before the handle lookup, because argv[3] is the store's directory here and not a
  // managed file.
  if (!std::strcmp(cmd, "hsm")) {
    long count = -1;
    if (argc == 6 && !std::strcmp(argv[4], "-c"))
      count = std::atol(argv[5]);
    else if (argc != 4)
      return -1;
    return serveEvents(sid, count, restoreAnswer, argv[3], DM_RESP_CONTINUE, 0);
  }
  if (argc < 4)
    return -1;
  // Its destructor frees the handle on every return below.
  Handle f;
  if (!handleOf(argv[3], &f.h, &f.len))
    return fail(argv[3]);
  if (!std::strcmp(cmd, "setattr") && argc == 6) {
    dm_attrname n;
    std::string v;
    if (!nameArg(argv[4], &n) || !valueArg(argv[5], &v))
      return 2;
    return dm_set_dmattr(sid, f.h, f.len, gTok, &n, 0, v.size(), v.data()) != 0
               ? fail("dm_set_dmattr")
               : 0;
  }
  if (!std::strcmp(cmd, "retdestroy") && argc == 5) {
    dm_attrname n = {};
    // "off" is taken as the switch and not as a name; the call then gets an all-zero name with
    // enable 0.
    const bool off = !std::strcmp(argv[4], "off");
    if (!off && !nameArg(argv[4], &n))
      return 2;
    return dm_set_return_on_destroy(sid, f.h, f.len, gTok, &n, off ? 0 : 1) != 0
               ? fail("dm_set_return_on_destroy")
               : 0;
  }
  if (!std::strcmp(cmd, "rmattr") && argc == 5) {
    dm_attrname n;
    if (!nameArg(argv[4], &n))
      return 2;
    return dm_remove_dmattr(sid, f.h, f.len, gTok, 0, &n) != 0 ? fail("dm_remove_dmattr")
                                                                      : 0;
  }
  if (!std::strcmp(cmd, "getattr") && argc == 5)
    return getattr(sid, f, argv[4]);
  if (!std::strcmp(cmd, "attrs") && (argc == 4 || (argc == 6 && !std::strcmp(argv[4], "-b"))))
    return attrs(sid, f, argc == 6 ? std::strtoul(argv[5], nullptr, 0) : 65536);
  if (!std::strcmp(cmd, "regions") && (argc == 4 || (argc == 6 && !std::strcmp(argv[4], "-n"))))
    return regions(sid, f, argc == 6 ? (unsigned)std::strtoul(argv[5], nullptr, 0) : DM_MAX_REGIONS);
  if (!std::strcmp(cmd, "setregion")) {
    // argc is at least 4 here, so this cannot wrap. With no region words n is 0, and the call
    // clears the file's regions.
    const unsigned n = (unsigned)(argc - 4);
    dm_region* r = static_cast<dm_region*>(std::calloc(n ? n : 1, sizeof(dm_region)));
    if (r == nullptr)
      return fail("memory");
    // Every word is parsed before the call, so one bad region leaves the file's list as it was.
    for (unsigned i = 0; i < n; i++)
      if (!parseRegion(argv[4 + i], &r[i])) {
        std::free(r);
        return 2;
      }
    int exact = 0;
    int rc = dm_set_region(sid, f.h, f.len, gTok, n, r, &exact);
    std::free(r);
    return rc != 0 ? fail("dm_set_region") : 0;
  }
  // Writes to standard output. Base 0 lets the numbers be decimal, 0x hexadecimal or octal with a
  // leading 0, and a negative length reads to the end.
  if (!std::strcmp(cmd, "readinvis") && argc == 6)
    return readInvis(sid, f, std::strtoll(argv[4], nullptr, 0), std::strtoll(argv[5], nullptr, 0),
                     1);
  if (!std::strcmp(cmd, "writeinvis") && argc == 6) {
    int fd = !std::strcmp(argv[5], "-") ? 0 : open(argv[5], O_RDONLY);
    if (fd < 0)
      return fail(argv[5]);
    int rc = writeInvis(sid, f, std::strtoll(argv[4], nullptr, 0), fd);
    // Standard input, used for "-", is descriptor 0 and stays open.
    if (fd > 0)
      close(fd);
    return rc;
  }
  if (!std::strcmp(cmd, "probehole") && argc == 6) {
    dm_off_t roff = 0, rlen = 0;
    if (dm_probe_hole(sid, f.h, f.len, gTok, std::strtoll(argv[4], nullptr, 0),
                      std::strtoll(argv[5], nullptr, 0), &roff, &rlen) != 0)
      return fail("dm_probe_hole");
    std::printf("%lld %lld\n", (long long)roff, (long long)rlen);
    return 0;
  }
  if (!std::strcmp(cmd, "punchhole") && argc == 6)
    return dm_punch_hole(sid, f.h, f.len, gTok, std::strtoll(argv[4], nullptr, 0),
                         std::strtoll(argv[5], nullptr, 0)) != 0
               ? fail("dm_punch_hole")
               : 0;
  if (!std::strcmp(cmd, "setfileattr") && argc > 4)
    return setFileattr(sid, f, argc - 4, argv + 4);
  if (!std::strcmp(cmd, "migrate") && argc == 5)
    return migrate(sid, f, argv[4]);
  if (!std::strcmp(cmd, "right"))
    return rightCommand(sid, f, argc, argv);
  // A known command with the wrong number of words ends up here.
  return -1;
}
