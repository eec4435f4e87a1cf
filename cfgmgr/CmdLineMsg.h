// Command-line error messages and the texts of internal error codes, printed
// on a command program's standard error through its call-back connection,
// and callers' words made safe to show (control characters escaped).
#pragma once

#include <cstdarg>
#include <string>

#include "classes/basic/Errno.h"

class StripeGroup;

enum CmdLineErrMsg {
  CLEM_TOO_MANY_VALUES = 0,
  CLEM_VALUE_MISSING = 1,
  CLEM_DUP_OPTION = 2,
  CLEM_BAD_PARAMETER = 3,
  CLEM_BAD_VALUE = 4,
  CLEM_BAD_KEYWORD = 5,
  CLEM_VALUE_RANGE = 6,
  CLEM_OPT_CHOICE_ERR = 7,
  CLEM_TOO_FEW_ARGS = 8,
  CLEM_TOO_MANY_ARGS = 9,
  CLEM_BAD_DEVICE = 10,
  CLEM_EXCEEDS = 12,
  CLEM_OPTION_REQUIRED = 13,
  CLEM_NO_DEVICE = 14,
  CLEM_BAD_DISK = 15,
  CLEM_DUP_DISK = 16,
  CLEM_KWD_CHOICE_ERR = 17,
  CLEM_READ_DESC_FAILED = 20,
  CLEM_UPDATE_DESC_FAILED = 21,
  CLEM_NO_IO_BUFFER = 22,
  CLEM_SEND_FAILED = 23,
  CLEM_NO_FS_MANAGER = 24,
  CLEM_NO_FSTAB_ENTRY = 25,
  CLEM_OPEN_FAILED = 26,
  CLEM_ATTENTION = 27,
  CLEM_VALUE_RANGE64 = 29,
  CLEM_NOT_READY = 30,
  CLEM_WAITING_QUORUM = 31,
  CLEM_NOT_MOUNTED = 32,
  CLEM_FLOAT_RANGE = 33,
};

// Prints message sel with its arguments (see the message table).
Errno printCLEM(int sock, CmdLineErrMsg sel, ...);
// The choice-list messages 7 and 17: name, then the choices up to a null.
Errno va_printCLEM(int sock, CmdLineErrMsg sel, const char* name, const char* firstChoice,
                   va_list rest);
// The text of an internal error code; stripeGroup may be null.
Errno printErrnoMsg(int sock, Errno error, StripeGroup* stripeGroup);
// The first line of an error's text, as printErrnoMsg would begin it, for a
// line of the daemon's own output.
std::string errnoLine(Errno error);

// The command's words as the console echoes them: joined by blanks, with
// control characters escaped (malloc'd; null without memory).
char* buildCommandLine(char** argv, int argc);
// 0, or 22 after telling sock (negative: the daemon's standard error) that
// a name with a control character is no file system's: such a name would
// reach the site's script and the daemon's log as lines of their own.
Errno refuseControlCharacters(const char* device, int sock);
// The program's name as a usage line shows it: the text after its last '/'.
const char* usageProgramName(const char* program);
