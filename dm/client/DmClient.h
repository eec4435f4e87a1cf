// The data-management calls as an application makes them, over the
// control device (call 102, the argument vector of dm/DmFormat.h).  Each
// returns 0, or -1 with errno set, as the DMAPI calls do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dm/DmFormat.h"
#include "dm/DmQueryFormat.h"

typedef dm_scalar128 dm_token_t;
typedef int64_t dm_off_t;
constexpr dm_sessid_t DM_NO_SESSION = 0;
#define DM_GLOBAL_HANP (reinterpret_cast<void*>(-3))
constexpr size_t DM_GLOBAL_HLEN = 0;
constexpr size_t DM_FSHANDLE_LEN = 16;

int dm_create_session(dm_sessid_t oldsid, const char* sessinfo, dm_sessid_t* newsidp);
int dm_destroy_session(dm_sessid_t sid);
int dm_getall_sessions(unsigned nelem, dm_sessid_t* sidbufp, unsigned* nelemp);
// The handle of the file system that holds path (16 bytes at *hanpp,
// malloc'd; free it with free()).
int dm_path_to_fshandle(const char* path, void** hanpp, size_t* hlenp);
int dm_set_disp(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                dmEventList events);
int dm_getall_disp(dm_sessid_t sid, size_t buflen, void* bufp, size_t* rlenp);
int dm_get_events(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen, void* bufp,
                  size_t* rlenp);
int dm_find_eventmsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void* bufp,
                     size_t* rlenp);
int dm_respond_event(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterror);
int dm_getall_tokens(dm_sessid_t sid, unsigned nelem, dm_token_t* tokenbufp, unsigned* nelemp);
// A user event of the caller's own (at most DM_MAX_USER_VARDATA bytes of
// message): outstanding in sid at once, never fetched, answered like any
// event; its token serves the rights calls until then.
int dm_create_userevent(dm_sessid_t sid, size_t msglen, const void* msgdatap, dm_token_t* tokenp);
// A message to a session as a user event that its dm_get_events fetches:
// DM_MSGTYPE_SYNC waits for the answer (an abort fails with its error),
// DM_MSGTYPE_ASYNC does not.
int dm_send_msg(dm_sessid_t targetsid, int msgtype, size_t buflen, const void* bufp);
// An outstanding event given to another session of the same node, which
// answers it; the token stays.
int dm_move_event(dm_sessid_t srcsid, dm_token_t token, dm_sessid_t targetsid, dm_token_t* rtokenp);

// The status of every file of a file system, a buffer at a time: *locp
// from dm_init_attrloc, then as the last call left it.  0 after the last
// file, 1 when more remain; a buffer too small for one record is E2BIG.
typedef int64_t dm_attrloc_t;
int dm_init_attrloc(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                    dm_attrloc_t* locp);
int dm_get_bulkattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                    unsigned mask, dm_attrloc_t* locp, size_t buflen, void* bufp, size_t* rlenp);
// The same with the value of one attribute in each record (the attribute
// form of the status record).
int dm_get_bulkall(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                   unsigned mask, const dm_attrname* attrnamep, dm_attrloc_t* locp,
                   size_t buflen, void* bufp, size_t* rlenp);

// The status of the files of a directory, with their names; *locp from
// dm_init_attrloc.  0 after the last entry, 1 when more remain.
int dm_get_dirattrs(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                    unsigned mask, dm_attrloc_t* locp, size_t buflen, void* bufp, size_t* rlenp);
// The handle of a file of a mounted file system (16 bytes at *hanpp,
// malloc'd).
int dm_path_to_handle(const char* path, void** hanpp, size_t* hlenp);

// The events wanted of a file system (bit t - 1 for event type t; types
// from maxevent on are left out); the get also reads a file's list and
// says how many types the list covers.
int dm_set_eventlist(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     dmEventList events, unsigned maxevent);
int dm_get_eventlist(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     dmEventList* eventsp, unsigned* nelemp);

// The mount record of a file system (dm/DmQueryFormat.h); a buffer too
// short is E2BIG with the length needed in *rlenp.  *nodesp: the nodes
// that mount it.
int dm_get_mountinfo(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     size_t buflen, void* bufp, size_t* rlenp, int* nodesp);

// Writes the file's dirty data.
int dm_sync_by_handle(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token);

// The allocation of a file from *offp: up to nelem extents; *offp is
// where the next call goes on, 0 after the last extent.
int dm_get_allocinfo(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     dm_off_t* offp, unsigned nelem, dm_extent* extentp, unsigned* nelemp);

// Data-management attributes (values of at most 1022 bytes; "_ZELTQA1"
// and "_ZELTQA2" hold one byte 0 or 1), a buffer of them all (records of
// DM_ATTRLIST_HDR bytes and the value), and the removal of one.
// The attribute whose value a file system's destroy events carry (the
// handle a file system's; enable 0 turns it off).
int dm_set_return_on_destroy(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                             const dm_attrname* attrnamep, int enable);
int dm_set_dmattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                  const dm_attrname* attrnamep, int setdtime, size_t buflen, const void* bufp);
int dm_remove_dmattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     int setdtime, const dm_attrname* attrnamep);
int dm_get_dmattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                  const dm_attrname* attrnamep, size_t buflen, void* bufp, size_t* rlenp);
int dm_getall_dmattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     size_t buflen, void* bufp, size_t* rlenp);
// A file's managed regions (at most 32): a read, write or truncation that
// touches one of the kinds it names raises that data event.  The get
// answers E2BIG with the number in *nelemp when nelem cannot hold them.
int dm_set_region(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                  unsigned nelem, const dm_region* regbufp, int* exactflagp);
int dm_get_region(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                  unsigned nelem, dm_region* regbufp, unsigned* nelemp);
// A file's owner, mode and times (DM_AT_UID, _GID, _MODE, _ATIME, _MTIME,
// _CTIME, _DTIME of mask; seconds only).
int dm_set_fileattr(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                    unsigned mask, const dm_fileattr64* attrp);
// The rights of an event's token on a file (DM_RIGHT_SHARED or _EXCL),
// held until released or the event is answered.  DM_RR_WAIT waits for
// the file; without it a file in use is EAGAIN.
constexpr unsigned DM_RR_WAIT = 1;
int dm_request_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                     unsigned flags, dm_right_t right);
int dm_release_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token);
int dm_upgrade_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token);
int dm_downgrade_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token);
int dm_query_right(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token,
                   dm_right_t* rightp);
// The range that a punch of [off, off + len) makes a hole of (whole
// blocks; *rlenp 0: to the end of the file), and the punch itself, which
// gives up the space of the range's whole blocks and zeros the rest (len
// 0: to the end of the file).  Neither raises an event.
int dm_probe_hole(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token, dm_off_t off,
                  dm_off_t len, dm_off_t* roffp, dm_off_t* rlenp);
int dm_punch_hole(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token, dm_off_t off,
                  dm_off_t len);
// Reads and writes that raise no event and change no time: the bytes
// moved (at most DM_MAX_INVIS_IO a call), or -1.
long dm_read_invis(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token, dm_off_t off,
                   size_t len, void* bufp);
long dm_write_invis(dm_sessid_t sid, const void* hanp, size_t hlen, dm_token_t token, int flags,
                    dm_off_t off, size_t len, const void* bufp);

// One status record of a bulk buffer, read by field (dm/DmQueryFormat.h).
struct dmStatRecord {
  const char* rec;        // the 128-byte record
  const char* name;       // a directory scan's entry name, or null
  const char* value;      // the attribute form's value, or null
  uint32_t valueLen;
};
bool dmNextStat(const char* buf, size_t len, bool attrForm, size_t* offP, dmStatRecord* r);
uint32_t dmStat32(const dmStatRecord& r, int off);
uint64_t dmStat64(const dmStatRecord& r, int off);

// One record of a get-events buffer, as the program prints it.
struct dmEventRecord {
  int type;
  dm_token_t token;
  dm_token_t sequence;
  int originNodeNo;
  const char* data;        // the event data
  uint32_t fixedLen;
};
// The records of a buffer one after another: the first at buf, the next
// by its link; false after the last.
bool dmNextRecord(const char* buf, size_t len, size_t* offP, dmEventRecord* r);
// Names (first and second) of a namespace or mount record; empty when none.
void dmRecordNames(const dmEventRecord& r, const char** name1, const char** name2);
// Event names ("CREATE", ...) and their numbers; -1 for an unknown name.
const char* dmEventName(int type);
int dmEventNumber(const char* name);
