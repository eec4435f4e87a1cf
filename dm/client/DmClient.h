// The data-management calls as an application makes them, over the
// control device (call 102, the argument vector of dm/DmFormat.h).  Each
// returns 0, or -1 with errno set, as the DMAPI calls do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dm/DmFormat.h"

typedef dm_scalar128 dm_token_t;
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
