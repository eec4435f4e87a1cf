// The data-management calls over the control device (see DmClient.h).
#include "dm/client/DmClient.h"

#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "classes/basic/KxRequestCodes.h"
#include "tasking/linux/QdDevice.h"

namespace {

// Folds the result to the C convention of the dm_ calls: a result of 0 or more becomes 0, and a
// negative one becomes -1 with errno set. A positive result is lost here, so calls that answer a
// count go through dmCallCount instead.
int dmCall(int fn, dmApiArgs& a)
{
  long r = qdCall(KX_DM_API_CALL, fn, reinterpret_cast<long>(&a));
  if (r >= 0)
    return 0;
  // An error held by QdDevice takes precedence over r. Without one, r is a negated error number,
  // so r = -22 gives errno 22.
  int t = QdDevice::transportError();
  errno = t ? t : (int)-r;
  return -1;
}

// Widens a pointer to the 64-bit slot of a dmApiArgs. The slot carries no type or size, so the
// pointed-to object must have the width the other side writes and must live until the call
// returns.
int64_t addr(const void* p) { return reinterpret_cast<int64_t>(p); }

// Indexed by event number and searched by dmEventNumber, so the order must stay that of the event
// constants. RENAME stands at index 11, for example; a name inserted in the middle would shift the
// numbers of those after it, in both directions.
const char* const names[DM_EVENT_MAX] = {
    "INVALID", "CLOSE",   "MOUNT",       "PREUNMOUNT", "UNMOUNT",  "NOSPACE",
    "DEBUT",   "CREATE",  "POSTCREATE",  "REMOVE",     "POSTREMOVE", "RENAME",
    "POSTRENAME", "SYMLINK", "POSTSYMLINK", "LINK",    "POSTLINK", "READ",
    "WRITE",   "TRUNCATE", "ATTRIBUTE",  "CANCEL",     "DESTROY",  "USER"};

}  // namespace

// The calls that answer a count (invisible I/O) answer it, or -1.
long dmCallCount(int fn, dmApiArgs& a)
{
  // The same error handling as dmCall, but r is passed on unchanged because it is the number of
  // bytes moved; 0 is a valid count and no error.
  long r = qdCall(KX_DM_API_CALL, fn, reinterpret_cast<long>(&a));
  if (r >= 0)
    return r;
  int t = QdDevice::transportError();
  errno = t ? t : (int)-r;
  return -1;
}

int dm_create_session(dm_sessid_t oldsid, const char* sessinfo, dm_sessid_t* newsidp)
{
  // The slots are positional: their order is the contract of the function number passed with them,
  // and it differs from call to call. A changed order still compiles, since the slots are plain
  // 64-bit integers.
  dmApiArgs a{{(int64_t)oldsid, addr(sessinfo), addr(newsidp)}};
  return dmCall(DMF_CREATE_SESSION, a);
}

int dm_destroy_session(dm_sessid_t sid)
{
  dmApiArgs a{{(int64_t)sid}};
  return dmCall(DMF_DESTROY_SESSION, a);
}

int dm_getall_sessions(unsigned nelem, dm_sessid_t* sidbufp, unsigned* nelemp)
{
  dmApiArgs a{{nelem, addr(sidbufp), addr(nelemp)}};
  return dmCall(DMF_GETALL_SESSIONS, a);
}

namespace {

// The device (file-system name) of the mount that holds path.
bool deviceOf(const char* path, char* dev, size_t devSize)
{
  // Mount points are compared as text, so the path must first be absolute and free of symbolic
  // links and dot components. realpath also fails for a path that does not exist, and sets errno.
  char real[PATH_MAX];
  if (realpath(path, real) == nullptr)
    return false;
  // The longest mount point above the path names its file system.
  FILE* f = setmntent("/proc/self/mounts", "r");
  if (f == nullptr)
    return false;
  *dev = 0;
  // Length of the longest mount point matched so far; the root directory matches with 1 and gives
  // way to a deeper mount.
  size_t best = 0;
  while (mntent* m = getmntent(f)) {
    size_t n = std::strlen(m->mnt_dir);
    // A prefix counts when it ends at a component boundary. With a mount on /data, n is 5: /data/x
    // has a slash at real[5] and matches, /database has a letter there and does not. The root is a
    // special case because its own slash is the last character compared.
    bool under = std::strncmp(real, m->mnt_dir, n) == 0 &&
                 (real[n] == 0 || real[n] == '/' || (n == 1 && m->mnt_dir[0] == '/'));
    // With >= a later entry for the same mount point replaces an earlier one, as a mount made on
    // top hides the one below. The strict < leaves room for the terminating zero that strcpy
    // writes.
    if (under && n >= best && std::strlen(m->mnt_fsname) < devSize) {
      best = n;
      // The name must be copied, since getmntent reuses its storage at the next call.
      std::strcpy(dev, m->mnt_fsname);
    }
  }
  endmntent(f);
  return true;
}

}  // namespace

// On success the handle is memory from malloc that passes to the caller. On failure it is freed
// here and neither output is touched.
int dm_path_to_fshandle(const char* path, void** hanpp, size_t* hlenp)
{
  char dev[256];
  if (!deviceOf(path, dev, sizeof dev))
    return -1;
  void* h = std::malloc(DM_FSHANDLE_LEN);
  if (h == nullptr)
    return -1;
  // The length is received in a 32-bit local and then widened: passing hlenp itself would leave
  // the upper half of a 64-bit size_t unset.
  uint32_t len = 0;
  dmApiArgs a{{addr(dev), addr(h), addr(&len)}};
  if (dmCall(DMF_PATH_TO_FSHANDLE, a) != 0) {
    std::free(h);
    return -1;
  }
  *hanpp = h;
  *hlenp = len;
  return 0;
}

int dm_path_to_handle(const char* path, void** hanpp, size_t* hlenp)
{
  char dev[256];
  if (!deviceOf(path, dev, sizeof dev))
    return -1;
  // The open keeps the file known to this node's cache while it is asked.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW gives ELOOP on a symbolic link, a socket gives ENXIO, and a file without read
  // permission EACCES. O_PATH opens all three without reading them, which is enough for fstat.
  // Other errors, such as a missing file, are left to fail below.
  if (fd < 0 && (errno == ELOOP || errno == ENXIO || errno == EACCES))
    fd = open(path, O_PATH | O_NOFOLLOW);
  struct stat st;
  // A failed open is tested first, so fstat sees a valid descriptor and st is read further down
  // only when it has been filled.
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  void* h = std::malloc(DM_FSHANDLE_LEN);
  uint32_t len = 0;
  // The inode number comes from the open descriptor and not from the path, so it names the file
  // held open even if the path is renamed meanwhile.
  dmApiArgs a{{addr(dev), (int64_t)st.st_ino, addr(h), addr(&len)}};
  // A failed malloc makes no call but takes the same way out, so the descriptor is still closed;
  // free accepts the null pointer.
  int rc = h == nullptr ? -1 : dmCall(DMF_PATH_TO_HANDLE, a);
  // close may change errno, which must still tell the caller why the call failed.
  int saved = errno;
  close(fd);
  errno = saved;
  if (rc != 0) {
    std::free(h);
    return -1;
  }
  *hanpp = h;
  *hlenp = len;
  return 0;
}

int dm_set_disp(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                dmEventList events)
{
  // A token passed by value takes two slots, high half first. Here the events come before the
  // token, while dm_set_eventlist puts them after it.
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, events, (int64_t)token.high,
               (int64_t)token.low}};
  return dmCall(DMF_SET_DISP, a);
}

int dm_getall_disp(dm_sessid_t sid, size_t buflen, void* bufp, size_t* rlenp)
{
  // This length is 64 bits wide while dm_get_events uses 32. The width belongs to the function
  // number: a narrower local would be overrun and a wider one only partly written. It starts at 0
  // so that a call that fills nothing reports 0.
  uint64_t rlen = 0;
  dmApiArgs a{{(int64_t)sid, (int64_t)buflen, addr(bufp), addr(&rlen)}};
  int rc = dmCall(DMF_GETALL_DISP, a);
  *rlenp = (size_t)rlen;
  return rc;
}

int dm_get_events(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen, void* bufp,
                  size_t* rlenp)
{
  // The length is handed to the caller on failure too, so anything the call stored there beside
  // its error is not lost.
  uint32_t rlen = 0;
  dmApiArgs a{{(int64_t)sid, maxmsgs, flags, (int64_t)buflen, addr(bufp), addr(&rlen)}};
  int rc = dmCall(DMF_GET_EVENTS, a);
  *rlenp = rlen;
  return rc;
}

int dm_find_eventmsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void* bufp,
                     size_t* rlenp)
{
  uint32_t rlen = 0;
  dmApiArgs a{{(int64_t)sid, (int64_t)token.high, (int64_t)token.low, (int64_t)buflen,
               addr(bufp), addr(&rlen)}};
  int rc = dmCall(DMF_FIND_EVENTMSG, a);
  *rlenp = rlen;
  return rc;
}

int dm_respond_event(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterror)
{
  dmApiArgs a{{(int64_t)sid, (int64_t)token.high, (int64_t)token.low, response, reterror}};
  return dmCall(DMF_RESPOND_EVENT, a);
}

int dm_getall_tokens(dm_sessid_t sid, unsigned nelem, dm_token_t* tokenbufp, unsigned* nelemp)
{
  // nelemp goes down directly, without a local, because the caller's variable is already a 32-bit
  // unsigned.
  dmApiArgs a{{(int64_t)sid, nelem, addr(tokenbufp), addr(nelemp)}};
  return dmCall(DMF_GETALL_TOKENS, a);
}

int dm_create_userevent(dm_sessid_t sid, size_t msglen, const void* msgdatap, dm_token_t* tokenp)
{
  dmApiArgs a{{(int64_t)sid, (int64_t)msglen, addr(msgdatap), addr(tokenp)}};
  return dmCall(DMF_CREATE_USEREVENT, a);
}

int dm_send_msg(dm_sessid_t targetsid, int msgtype, size_t buflen, const void* bufp)
{
  dmApiArgs a{{(int64_t)targetsid, msgtype, (int64_t)buflen, addr(bufp)}};
  return dmCall(DMF_SEND_MSG, a);
}

int dm_move_event(dm_sessid_t srcsid, dm_token_t token, dm_sessid_t targetsid, dm_token_t* rtokenp)
{
  dmApiArgs a{{(int64_t)srcsid, (int64_t)token.high, (int64_t)token.low, (int64_t)targetsid,
               addr(rtokenp)}};
  return dmCall(DMF_MOVE_EVENT, a);
}

int dm_init_attrloc(dm_sessid_t, const void*, size_t, dm_token_t, dm_attrloc_t* locp)
{
  *locp = DM_BULK_START;
  // No call is made: the handle, session and token play no part in the starting position, and the
  // scans advance the cookie from there.
  return 0;
}

namespace {

// A scan a buffer at a time: 1 while the cookie says more remain.
int scanCall(int fn, const void* hanp, size_t hlen, unsigned mask, dm_attrloc_t* locp,
             size_t buflen, void* bufp, size_t* rlenp, int64_t end)
{
  // locp is both input and output: the call moves the cookie in place, and the caller passes it
  // back unchanged for the next buffer.
  uint32_t rlen = 0;
  dmApiArgs a{{addr(hanp), (int64_t)hlen, mask, addr(locp), (int64_t)buflen, addr(bufp),
               addr(&rlen)}};
  int rc = dmCall(fn, a);
  *rlenp = rlen;
  // With an end of 0, a successful call that leaves the cookie at 5 returns 1, and one that leaves
  // it at 0 returns 0. A failure returns -1 whatever the cookie holds. A buffer that comes with 0
  // can still hold records, so rlenp must be looked at as well.
  return rc == 0 && *locp != end ? 1 : rc;
}

}  // namespace

int dm_get_bulkattr(dm_sessid_t, const void* hanp, size_t hlen, dm_token_t, unsigned mask,
                    dm_attrloc_t* locp, size_t buflen, void* bufp, size_t* rlenp)
{
  return scanCall(DMF_GET_BULKATTR, hanp, hlen, mask, locp, buflen, bufp, rlenp, 0);
}

int dm_get_bulkall(dm_sessid_t, const void* hanp, size_t hlen, dm_token_t, unsigned mask,
                   const dm_attrname* attrnamep, dm_attrloc_t* locp, size_t buflen, void* bufp,
                   size_t* rlenp)
{
  // The attribute name takes a slot between the mask and the cookie, so scanCall's layout does not
  // fit; the result follows the same rule with an end of 0.
  uint32_t rlen = 0;
  dmApiArgs a{{addr(hanp), (int64_t)hlen, mask, addr(attrnamep), addr(locp), (int64_t)buflen,
               addr(bufp), addr(&rlen)}};
  int rc = dmCall(DMF_GET_BULKALL, a);
  *rlenp = rlen;
  return rc == 0 && *locp != 0 ? 1 : rc;
}

int dm_get_dirattrs(dm_sessid_t, const void* hanp, size_t hlen, dm_token_t, unsigned mask,
                    dm_attrloc_t* locp, size_t buflen, void* bufp, size_t* rlenp)
{
  // A directory scan ends at DM_DIR_END, not at the 0 that ends the bulk scans.
  return scanCall(DMF_GET_DIRATTRS, hanp, hlen, mask, locp, buflen, bufp, rlenp, DM_DIR_END);
}

int dm_set_eventlist(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     dmEventList events, unsigned maxevent)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, (int64_t)token.high,
               (int64_t)token.low, events, maxevent}};
  return dmCall(DMF_SET_EVENTLIST, a);
}

int dm_get_eventlist(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     dmEventList* eventsp, unsigned* nelemp)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, (int64_t)token.high,
               (int64_t)token.low, addr(eventsp), addr(nelemp)}};
  return dmCall(DMF_GET_EVENTLIST, a);
}

int dm_get_mountinfo(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t, size_t buflen,
                     void* bufp, size_t* rlenp, int* nodesp)
{
  uint64_t rlen = 0;
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, (int64_t)buflen, addr(bufp), addr(&rlen),
               addr(nodesp)}};
  int rc = dmCall(DMF_GET_MOUNTINFO, a);
  *rlenp = (size_t)rlen;
  return rc;
}

int dm_sync_by_handle(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, (int64_t)token.high, (int64_t)token.low}};
  return dmCall(DMF_SYNC_BY_HANDLE, a);
}

int dm_get_allocinfo(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     dm_off_t* offp, unsigned nelem, dm_extent* extentp, unsigned* nelemp)
{
  uint32_t n = 0;
  // From here on many calls pass the token by address in one slot instead of two halves. The
  // address is that of this function's own parameter, which lives until the call has returned.
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), addr(offp), nelem,
               addr(extentp), addr(&n)}};
  int rc = dmCall(DMF_GET_ALLOCINFO, a);
  *nelemp = n;
  // offp works as the scan position: 1 means more extents follow from the offset now stored there,
  // 0 that the file is done.
  return rc == 0 && *offp != 0 ? 1 : rc;
}

int dm_set_dmattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                  const dm_attrname* attrnamep, int setdtime, size_t buflen, const void* bufp)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), addr(attrnamep), setdtime,
               (int64_t)buflen, addr(bufp)}};
  return dmCall(DMF_SET_DMATTR, a);
}

int dm_remove_dmattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     int setdtime, const dm_attrname* attrnamep)
{
  // setdtime precedes the attribute name here, the reverse of dm_set_dmattr.
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), setdtime, addr(attrnamep)}};
  return dmCall(DMF_REMOVE_DMATTR, a);
}

int dm_get_dmattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                  const dm_attrname* attrnamep, size_t buflen, void* bufp, size_t* rlenp)
{
  uint64_t rlen = 0;
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), addr(attrnamep),
               (int64_t)buflen, addr(bufp), addr(&rlen)}};
  int rc = dmCall(DMF_GET_DMATTR, a);
  *rlenp = (size_t)rlen;
  return rc;
}

int dm_getall_dmattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     size_t buflen, void* bufp, size_t* rlenp)
{
  uint64_t rlen = 0;
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), (int64_t)buflen, addr(bufp),
               addr(&rlen)}};
  int rc = dmCall(DMF_GETALL_DMATTR, a);
  *rlenp = (size_t)rlen;
  return rc;
}

int dm_set_region(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                  unsigned nelem, const dm_region* regbufp, int* exactflagp)
{
  // Received as a 32-bit unsigned and starting at 0, so a call that fails without storing a flag
  // reports the regions as not exact.
  uint32_t exact = 0;
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), nelem, addr(regbufp),
               addr(&exact)}};
  int rc = dmCall(DMF_SET_REGION, a);
  *exactflagp = (int)exact;
  return rc;
}

int dm_get_region(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                  unsigned nelem, dm_region* regbufp, unsigned* nelemp)
{
  uint32_t n = 0;
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), nelem, addr(regbufp),
               addr(&n)}};
  int rc = dmCall(DMF_GET_REGION, a);
  *nelemp = n;
  return rc;
}

int dm_set_fileattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                    unsigned mask, const dm_fileattr64* attrp)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), mask, addr(attrp)}};
  return dmCall(DMF_SET_FILEATTR, a);
}

int dm_set_return_on_destroy(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                             const dm_attrname* attrnamep, int enable)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), addr(attrnamep), enable}};
  return dmCall(DMF_SET_RETURN_ON_DESTROY, a);
}

int dm_request_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     unsigned flags, dm_right_t right)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), flags, right}};
  return dmCall(DMF_REQUEST_RIGHT, a);
}

int dm_release_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token)}};
  return dmCall(DMF_RELEASE_RIGHT, a);
}

int dm_upgrade_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token)}};
  return dmCall(DMF_UPGRADE_RIGHT, a);
}

int dm_downgrade_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token)}};
  return dmCall(DMF_DOWNGRADE_RIGHT, a);
}

int dm_query_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                   dm_right_t* rightp)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), addr(rightp)}};
  return dmCall(DMF_QUERY_RIGHT, a);
}

int dm_probe_hole(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token, dm_off_t off,
                  dm_off_t len, dm_off_t* roffp, dm_off_t* rlenp)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), off, len, addr(roffp),
               addr(rlenp)}};
  return dmCall(DMF_PROBE_HOLE, a);
}

int dm_punch_hole(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token, dm_off_t off,
                  dm_off_t len)
{
  // The last two slots are where dm_probe_hole passes its result addresses; this call has no
  // results to receive.
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), off, len, 0, 0}};
  return dmCall(DMF_PUNCH_HOLE, a);
}

long dm_read_invis(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token, dm_off_t off,
                   size_t len, void* bufp)
{
  // The 0 fills the slot where dm_write_invis passes its flags, so offset, length and buffer have
  // the same places in both calls.
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), 0, off, (int64_t)len,
               addr(bufp)}};
  return dmCallCount(DMF_READ_INVIS, a);
}

long dm_write_invis(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token, int flags,
                    dm_off_t off, size_t len, const void* bufp)
{
  dmApiArgs a{{(int64_t)sid, addr(hanp), (int64_t)hlen, addr(&token), flags, off, (int64_t)len,
               addr(bufp)}};
  return dmCallCount(DMF_WRITE_INVIS, a);
}

// Walks the records of a bulk or directory buffer. The caller starts *offP at 0 and calls until
// false. The pointers set in r point into buf and are good as long as it is.
bool dmNextStat(const char* buf, size_t len, bool attrForm, size_t* offP, dmStatRecord* r)
{
  size_t off = *offP;
  size_t need = attrForm ? dmstat::ATTR_FORM : dmstat::SIZE;
  // SIZE_MAX marks the end and must be tested first: adding need to it would wrap to a small
  // number and pass the length test.
  if (off == SIZE_MAX || off + need > len)
    return false;
  const char* p = buf + off;
  uint32_t link;
  // memcpy is used because the buffer is the caller's and promises no alignment.
  std::memcpy(&link, p, 4);
  // In the attribute form 8 bytes precede the status record. Offsets inside the record, such as
  // the handle's, count from r->rec, not from the start of the form.
  r->rec = attrForm ? p + 8 : p;
  r->name = nullptr;
  uint32_t nameOff = dmStat32(*r, dmstat::nameOff), nameLen = dmStat32(*r, dmstat::nameLen);
  // The name is handed out as a C string, so it must lie inside the buffer and end in a zero byte;
  // nameLen counts that byte, 2 for "a". Otherwise the name stays null and the record is still
  // returned.
  if (!attrForm && nameLen > 0 && off + nameOff + nameLen <= len && p[nameOff + nameLen - 1] == 0)
    r->name = p + nameOff;
  r->value = nullptr;
  r->valueLen = 0;
  if (attrForm) {
    uint32_t voff;
    // The pair after the status record is the value's offset and length. Unlike the handle's, this
    // offset counts from the start of the form.
    std::memcpy(&voff, p + 8 + dmstat::SIZE, 4);
    std::memcpy(&r->valueLen, p + 8 + dmstat::SIZE + 4, 4);
    // A value reaching past the buffer ends the walk with false. *offP has not moved, but r has
    // been partly overwritten.
    if (off + voff + r->valueLen > len)
      return false;
    r->value = p + voff;
  }
  *offP = link == 0 ? SIZE_MAX : off + link;
  // A link of 0 marks the last record: that record is still returned, and the next call finds
  // SIZE_MAX and answers false.
  return true;
}

uint32_t dmStat32(const dmStatRecord& r, int off)
{
  uint32_t v;
  std::memcpy(&v, r.rec + off, 4);
  return v;
}

uint64_t dmStat64(const dmStatRecord& r, int off)
{
  uint64_t v;
  std::memcpy(&v, r.rec + off, 8);
  return v;
}

// Steps through a get-events buffer in the way of dmNextStat, from *offP = 0 until false. 56 is
// the fixed header: link 8, type 4, token 16, sequence 16, origin node 4, data offset 4 and fixed
// length 4.
bool dmNextRecord(const char* buf, size_t len, size_t* offP, dmEventRecord* r)
{
  size_t off = *offP;
  if (off == SIZE_MAX || off + 56 > len)
    return false;
  const char* p = buf + off;
  uint64_t link;
  std::memcpy(&link, p, 8);
  std::memcpy(&r->type, p + 8, 4);
  // The token lies at byte 12, which is not a multiple of 8, so it is copied out and not read
  // through a pointer.
  std::memcpy(&r->token, p + 12, 16);
  std::memcpy(&r->sequence, p + 28, 16);
  std::memcpy(&r->originNodeNo, p + 44, 4);
  uint32_t dataOff;
  std::memcpy(&dataOff, p + 48, 4);
  std::memcpy(&r->fixedLen, p + 52, 4);
  // The data offset counts from the start of this record, not of the buffer.
  r->data = p + dataOff;
  *offP = link == 0 ? SIZE_MAX : off + link;
  return true;
}

// Valid for records with the namespace layout, which has two handle pairs before the names; other
// events hold different fields at these places, so the caller must check the type first.
void dmRecordNames(const dmEventRecord& r, const char** name1, const char** name2)
{
  *name1 = *name2 = "";
  // Offset and length pairs, with offsets counted from r.data. The lengths include the terminating
  // zero: a rename of "a" to "bcd" has 2 and 4. A length of 0 means no such name and leaves the
  // default.
  uint32_t o1, l1, o2, l2;
  std::memcpy(&o1, r.data + 20, 4);
  std::memcpy(&l1, r.data + 24, 4);
  std::memcpy(&o2, r.data + 28, 4);
  std::memcpy(&l2, r.data + 32, 4);
  if (l1)
    *name1 = r.data + o1;
  if (l2)
    *name2 = r.data + o2;
}

const char* dmEventName(int type)
{
  // Numbers come from event records, so those outside the table get a fixed text instead of an
  // index past its end.
  return type >= 0 && type < DM_EVENT_MAX ? names[type] : "??INVALID??";
}

int dmEventNumber(const char* name)
{
  // Starts at 1, so the name of entry 0 is answered with -1 like an unknown one. Case is ignored:
  // "rename" gives 11.
  for (int t = 1; t < DM_EVENT_MAX; t++)
    if (strcasecmp(name, names[t]) == 0)
      return t;
  return -1;
}
