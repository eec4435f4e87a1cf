// What the quota commands share: the type words, the file-system lists, and
// the manager exchange (the file system pinned, one request to its quota
// manager, the reply checked and converted).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"

class StripeGroup;

// "USR" or "GRP" by quota type, from the program's catalogue.
const char* quotaTypeWord(int type);
// The base name of a program path.
const char* quotaProgramName(const char* argv0);
bool isQuotaHelpWord(const char* w);

// The device names of a command: the names given, or with all every file
// system of the cluster configuration (at most 32).  Freed with
// freeQuotaDevices.
struct QuotaDevices {
  char** names = nullptr;
  int n = 0;
  bool owned = false;
};
void quotaDevices(bool all, char** given, int nGiven, QuotaDevices* out);
void freeQuotaDevices(QuotaDevices* d);

// One exchange about file system name: pinned (its failure printed by the
// pin, *pinned false), the request sent to the manager, the reply checked
// for its type's length and converted.  On success *reply holds the reply
// (freed by the caller with vrcFreeReplyData) and, with sgP, the file system
// stays pinned for the caller to release (StripeGroup::EndUse).
Errno quotaMgrExchange(int fd, const char* name, int type, const void* part1, int len1,
                       const void* part2, int len2, VrcReply* reply, StripeGroup** sgP,
                       bool* pinned);
// A code of the replier in Linux numbering.
Errno quotaReplyErrno(const VrcReply& r, Errno e);

// The messages of an exchange that ended with a code, by the commands'
// common rules: 237 (with the type word, or none), 125, 19 when mountMsg,
// any other with its text.
void quotaExchangeFailed(int fd, const char* name, Errno e, const char* typeWord, bool mountMsg,
                         bool toStdout);

// A user or group named on a command line: an all-digit name is the id
// itself; another is looked up ("no such user"/"no such group" and -1 when
// unknown).
bool quotaAllDigits(const char* s);
int64_t quotaGetUID(int fd, const char* name);
int64_t quotaGetGID(int fd, const char* name);
// The name of an id from the user or group database; the id in decimal
// when it has none.
void quotaIdName(int type, uint32_t id, char* out, int size);
