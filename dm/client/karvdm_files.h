// karvdm's commands on one file (karvdm_files.cpp) and the printing of
// one event, which the serving loops share.
#pragma once

#include <cstddef>

#include "dm/client/DmClient.h"

// The handle of a command's PATH|HANDLE argument (malloc'd).
typedef bool (*HandleOf)(const char* arg, void** hp, size_t* hlenp);
// The command's exit status, or -1 when it is none of these (or its
// arguments do not fit).
int fileCommand(const char* cmd, int argc, char** argv, dm_sessid_t sid, HandleOf handleOf);
void printDmRecord(const dmEventRecord& r);
// A token as karvdm prints it (HIGH-LOW in hexadecimal).
bool parseToken(const char* s, dm_token_t* t);
// Fetches events as they come and answers each (count < 0: for ever): with
// resp and err, or as answer decides.
typedef void (*EventAnswer)(dm_sessid_t sid, const dmEventRecord& r, const void* arg,
                            dm_response_t* respP, int* errP);
int serveEvents(dm_sessid_t sid, long count, EventAnswer answer, const void* arg,
                dm_response_t resp, int err);
