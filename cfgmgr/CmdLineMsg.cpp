// Command-line error messages and error texts (see the header).  Every text
// is catalogue set 1 with its default text, printed with eprintf.
#include "cfgmgr/CmdLineMsg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/SGCmdTextCalls.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/NodeAddr.h"
#include "logger/Assert.h"

// Turns message selectors and internal error codes into text on a command's error stream, and
// escapes callers' words before they are shown. printCLEM opens the argument list and hands its
// address to vprintCLEM, which tries a table of fixed texts first and then a switch that reads the
// arguments by type. Messages that end with an error code pass it to printErrnoMsg, which has its
// own table, some composed messages and a fallback to the system's wording. In those messages a
// failed first line suppresses the error text.
Errno va_printCLEM(int sock, CmdLineErrMsg sel, const char* name, const char* firstChoice,
                   va_list rest)
{
  // The choice below treats whatever is not CLEM_OPT_CHOICE_ERR as the keyword message, so another
  // selector would print the wrong sentence.
  ASSERT((sel == CLEM_OPT_CHOICE_ERR) || (sel == CLEM_KWD_CHOICE_ERR));
  Errno rc = sel == CLEM_OPT_CHOICE_ERR
                 ? eprintf(sock, 1, 11, "Value for option '%s' is invalid.  Valid values are ",
                           name)
                 : eprintf(sock, 1, 61, "Keyword '%s' is incorrect.  Valid values are ", name);
  // Walks a copy, so that the caller's list keeps its position.
  va_list ap;
  va_copy(ap, rest);
  for (const char* c = firstChoice; c != nullptr && rc == 0;) {
    // Reads one choice ahead, because the separator depends on whether another follows: "yes",
    // "no", null is sent as "yes, " and then "no." with the newline. The null is required, or
    // va_arg runs past the arguments. A failed send ends the loop and becomes the result.
    const char* next = va_arg(ap, const char*);
    rc = eprintf(sock, 0, 0, "%s%s", c, next != nullptr ? ", " : ".\n");
    c = next;
  }
  va_end(ap);
  return rc;
}

// The messages that take one string, or none.
struct ClemText {
  int number;
  // Null marks a selector without a fixed text; vprintCLEM then looks for it in its switch.
  const char* text;
  // True if text holds one %s, filled from the next argument, which must be a string. If false, no
  // argument is read.
  bool takesWord;
};
// The selector's value is the row index, so removing or inserting a row shifts the messages after
// it. CLEM_NOT_MOUNTED is 32 and finds the last row; CLEM_FLOAT_RANGE is 33, lies beyond the table
// and yields null.
static const ClemText* simpleClem(CmdLineErrMsg sel)
{
  static const ClemText t[] = {
      {15, "Too many values specified for option '%s'.\n", true},      // 0
      {16, "Required value for option '%s' is missing.\n", true},      // 1
      {17, "Option '%s' specified more than once.\n", true},           // 2
      {0, nullptr, false},                                             // 3
      {0, nullptr, false},                                             // 4
      {12, "Keyword missing or incorrect.\n", false},                  // 5
      {0, nullptr, false},                                             // 6
      {0, nullptr, false},                                             // 7
      {13, "Too few arguments specified.\n", false},                   // 8
      {14, "Too many arguments specified.\n", false},                  // 9
      {20, "Device '%s' is incorrect.\n", true},                       // 10
      {0, nullptr, false},                                             // 11
      {0, nullptr, false},                                             // 12
      {21, "Required option '%s' was not specified.\n", true},         // 13
      {22, "Device argument is missing.\n", false},                    // 14
      {23, "Disk '%s' is incorrect.\n", true},                         // 15
      {27, "Disk %s is specified more than once.\n", true},            // 16
      {0, nullptr, false},                                             // 17
      {0, nullptr, false},                                             // 18
      {0, nullptr, false},                                             // 19
      {0, nullptr, false},                                             // 20
      {0, nullptr, false},                                             // 21
      {30, "Failed to allocate I/O buffer.\n", false},                 // 22
      {0, nullptr, false},                                             // 23
      {0, nullptr, false},                                             // 24
      {0, nullptr, false},                                             // 25
      {60, "Unable to open file %s.\n", true},                         // 26
      {65, "Attention:\n", false},                                     // 27
      {0, nullptr, false},                                             // 28
      {0, nullptr, false},                                             // 29
      {75, "The karvd daemon is not ready to handle commands yet.\n", false},   // 30
      {150, "The karvd daemon is not ready to handle commands yet. Waiting for quorum.\n",
       false},                                                                    // 31
      {174, "ERROR: file system not mounted.\nMount file system %s and retry command.\n",
       true},                                                                     // 32
  };
  if (sel < 0 || sel >= (int)(sizeof t / sizeof t[0]) || t[sel].text == nullptr)
    return nullptr;
  return &t[sel];
}

// A first line, then the error's text when the line was sent.
static Errno withErrorText(int sock, int number, const char* text, va_list* ap)
{
  // The caller passes the error code first and the file system second, and they must be read in
  // that order.
  Errno err = va_arg(*ap, Errno);
  StripeGroup* sg = va_arg(*ap, StripeGroup*);
  Errno rc = eprintf(sock, 1, number, "%s", text);
  return rc == 0 ? printErrnoMsg(sock, err, sg) : rc;
}

// Takes the list by address, so that helpers such as withErrorText advance the same list and no
// argument is read twice. The types read here must match what was passed to printCLEM, since the
// compiler checks neither their number nor their types.
static Errno vprintCLEM(int sock, CmdLineErrMsg sel, va_list* ap)
{
  if (const ClemText* t = simpleClem(sel)) {
    if (t->takesWord)
      return eprintf(sock, 1, t->number, t->text, va_arg(*ap, const char*));
    return eprintf(sock, 1, t->number, "%s", t->text);
  }
  switch (sel) {
    case CLEM_BAD_PARAMETER: {
      const char* w = va_arg(*ap, const char*);
      // The first character picks the wording: "-x" is an incorrect option, "x" a misplaced
      // parameter. An empty word counts as a parameter; a null pointer must not be passed, because
      // w[0] is read.
      return w[0] == '-' ? eprintf(sock, 1, 18, "Option '%s' is incorrect.\n", w)
                         : eprintf(sock, 1, 19, "Misplaced or incorrect parameter '%s'.\n", w);
    }
    case CLEM_BAD_VALUE: {
      // One va_arg to a statement: C++ does not fix the order in which a call's arguments are
      // evaluated, so two of them inside the eprintf call could swap the value and the option.
      const char* v = va_arg(*ap, const char*);
      const char* o = va_arg(*ap, const char*);
      return eprintf(sock, 1, 24, "Value '%s' for option '%s' is incorrect.\n", v, o);
    }
    case CLEM_VALUE_RANGE:
    case CLEM_VALUE_RANGE64: {
      const char* v = va_arg(*ap, const char*);
      const char* o = va_arg(*ap, const char*);
      long long lo, hi;
      // The selectors differ in the width of the bounds the caller must pass: int for
      // CLEM_VALUE_RANGE, long long for CLEM_VALUE_RANGE64. The wrong width is undefined
      // behaviour. Both end up as long long, so one format serves.
      if (sel == CLEM_VALUE_RANGE) {
        lo = va_arg(*ap, int);
        hi = va_arg(*ap, int);
      } else {
        lo = va_arg(*ap, long long);
        hi = va_arg(*ap, long long);
      }
      return eprintf(sock, 1, 25,
                     "Value '%s' for option '%s' is out of range.  Valid values are %lld "
                     "through %lld.\n",
                     v, o, lo, hi);
    }
    case CLEM_FLOAT_RANGE: {
      const char* v = va_arg(*ap, const char*);
      const char* o = va_arg(*ap, const char*);
      double lo = va_arg(*ap, double);
      double hi = va_arg(*ap, double);
      return eprintf(sock, 1, 188,
                     "Value '%s' for option '%s' is out of range.  Valid values are %f "
                     "through %f.\n",
                     v, o, lo, hi);
    }
    case CLEM_OPT_CHOICE_ERR:
    case CLEM_KWD_CHOICE_ERR: {
      const char* name = va_arg(*ap, const char*);
      const char* first = va_arg(*ap, const char*);
      // The second and later choices are still unread in the list; va_printCLEM fetches them up to
      // the null.
      return va_printCLEM(sock, sel, name, first, *ap);
    }
    case CLEM_EXCEEDS: {
      const char* n1 = va_arg(*ap, const char*);
      int i1 = va_arg(*ap, int);
      const char* n2 = va_arg(*ap, const char*);
      int i2 = va_arg(*ap, int);
      return eprintf(sock, 1, 26, "%s(%d) exceeds %s(%d).\n", n1, i1, n2, i2);
    }
    case CLEM_READ_DESC_FAILED:
      return withErrorText(sock, 28, "Failed to read file system descriptor.\n", ap);
    case CLEM_UPDATE_DESC_FAILED:
      return withErrorText(sock, 29, "Failed to update file system descriptor.\n", ap);
    case CLEM_NO_FS_MANAGER:
      return withErrorText(sock, 7, "Failed to determine file system manager.\n", ap);
    case CLEM_SEND_FAILED: {
      // The address travels through the variable arguments by value, so callers pass the IpAddr
      // itself, followed by the error code and the file system.
      IpAddr a = va_arg(*ap, IpAddr);
      char text[64];
      Errno rc = eprintf(sock, 1, 31, "Failed to send message to node %s.\n",
                         IpAddr::tostring(a, text));
      Errno err = va_arg(*ap, Errno);
      StripeGroup* sg = va_arg(*ap, StripeGroup*);
      return rc == 0 ? printErrnoMsg(sock, err, sg) : rc;
    }
    case CLEM_NO_FSTAB_ENTRY:
      return eprintf(sock, 1, 59,
                     "The device %s has no corresponding entry in %s or has an incomplete "
                     "entry.\n",
                     va_arg(*ap, const char*), "/etc/fstab");
    default:
      break;
  }
  // Reached by a selector with neither a fixed text nor a case, such as 11 or 28.
  ASSERT_FAIL("Unknown message number in printCLEM");
  return CMD_E_INVAL;
}

Errno printCLEM(int sock, CmdLineErrMsg sel, ...)
{
  va_list ap;
  va_start(ap, sel);
  Errno rc = vprintCLEM(sock, sel, &ap);
  va_end(ap);
  return rc;
}

struct ErrnoText {
  Errno error;
  int number;
  const char* text;
};
// Codes are unique here but message numbers are not: 214 and 234 share 51, and 217 and 218 share
// 48. A text may have several lines, and errnoLine uses just the first.
static const ErrnoText errnoTexts[] = {
    {2, 66, "Specified entity, such as a disk or file system, does not exist.\n"},
    {12, 50, "Not enough memory to allocate internal data structure.\n"},
    {30, 47, "File system is read-only.\n"},
    {74, 67, "Error in communications between karvd daemon and client program.\n"},
    {202, 77, "Actual sector size does not match given sector size.\n"},
    {203, 76, "Device type not supported.\n"},
    {207, 229, "File system cannot be mounted in restricted mode and ro or rw concurrently\n"},
    {208, 226, "Disk marked as stopped or offline.\n"},
    {212, 225, "The current file system manager failed and no new manager will be appointed.\n"},
    {214, 51, "Inconsistency in file system metadata.\n"},
    {234, 51, "Inconsistency in file system metadata.\n"},
    {215, 176,
     "Parameter incompatibility:\nEither the values of maxblocksize and minpagepool are "
     "incompatible\nor there is a mounted file system with a bigger block size.\n"},
    {217, 48, "Too many disks are unavailable.\n"},
    {218, 48, "Too many disks are unavailable.\n"},
    {224, 49, "No log available.\n"},
    {226, 71, "Some file system data or metadata has been lost.\n"},
    {228, 231,
     "Unable to access vital system metadata. Too many disks are unavailable or the "
     "filesystem is corrupted.\n"},
    {230, 72, "Must execute qxfsck before mount.\n"},
    {236, 83, "Incompatible file system format.\n"},
    {241, 151, "Quota initialization/start-up failed.\n"},
    {253, 232, "File system has been deleted.\n"},
    {309, 230, "File system is mounted\n"},
    {668, 240, "File system unmounted due to lost quorum.\n"},
    {671, 227, "Tromirl is not active.\n"},
};

// Null means the code has no text of its own, and the callers go on to their special cases and
// fallbacks.
static const ErrnoText* errnoTextOf(Errno error)
{
  for (const ErrnoText& t : errnoTexts)
    if (t.error == error)
      return &t;
  return nullptr;
}

// Copies up to the first newline, so 215 gives "Parameter incompatibility:" without its
// explanation.
std::string errnoLine(Errno error)
{
  if (const ErrnoText* t = errnoTextOf(error))
    return std::string(t->text, std::strcspn(t->text, "\n"));
  if (error == E_PANIC)
    return "Some file system data are inaccessible at this time.";
  // The conversion to std::string copies the text at once, so a later strerror call that reuses
  // its buffer does no harm.
  return std::strerror(PelorToOruErrno(error));
}

// Chooses how much to say. If the flag was already set, one line is enough; if the file system is
// mounted here, the advice to unmount and mount again is added; otherwise, also with a null sg,
// the text just points to the error log. A recorded reason other than E_PANIC is printed ahead of
// these.
static Errno printPanicText(int sock, StripeGroup* sg)
{
  int* printed = sg ? sgPanicMsgPrinted(sg) : nullptr;
  // Read before the flag can be set below, so the call that sets it still prints the longer text
  // and later calls print the single line.
  int before = printed ? *printed : 0;
  if (sg != nullptr) {
    Errno reason = sgPanicReason(sg);
    if (reason != 0 && reason != E_PANIC) {
      // The reason is not E_PANIC here, so the nested call cannot come back to this function. With
      // the null file system, a reason of 225 or 229 prints just its one line.
      printErrnoMsg(sock, reason, nullptr);
      *printed = 1;
    }
  }
  if (before)
    return eprintf(sock, 1, 53, "Some file system data are inaccessible at this time.\n");
  if (sg != nullptr && sgMountedHere(sg))
    return eprintf(sock, 1, 55,
                   "Some file system data are inaccessible at this time.\nCheck error log for "
                   "additional information.\nAfter correcting the problem, the file system "
                   "must be unmounted and then\nmounted again to restore normal data access.\n");
  return eprintf(sock, 1, 54,
                 "Some file system data are inaccessible at this time.\nCheck error log for "
                 "additional information.\n");
}

// Tries the wordings from the most specific to the least: the table, the composed messages for
// 225, 229, 247 and E_PANIC, then the system's text for the converted code. Code 0 or a socket of
// -1 prints nothing and counts as success.
Errno printErrnoMsg(int sock, Errno error, StripeGroup* stripeGroup)
{
  if (error == 0 || sock == -1)
    return 0;
  if (const ErrnoText* t = errnoTextOf(error))
    return eprintf(sock, 1, t->number, "%s", t->text);
  if (error == 225 || error == 229) {
    Errno rc = eprintf(sock, 1, 52, "Log recovery failed.\n");
    Errno recorded = stripeGroup ? sgLogRecoveryError(stripeGroup) : 0;
    // The recorded error's own text, once: the file system is not handed
    // on, so that a recorded 225 or 229 cannot recurse.
    if (rc == 0 && recorded != 0 && recorded != 225 && recorded != 229)
      rc = printErrnoMsg(sock, recorded, nullptr);
    return rc;
  }
  if (error == 247)
    return eprintf(sock, 1, 168, "Too many nodes in cluster (max %d) or file system (max %d).\n",
                   2048, 1024);
  if (error == E_PANIC)
    return printPanicText(sock, stripeGroup);
  Errno classic = PelorToOruErrno(error);
  // Sockets 1 and 2 are the process's own streams, with no program behind them to ask for a text.
  if (sock == 1 || sock == 2)
    return eprintf(sock, 0, 0, "%s\n", std::strerror(classic));
  char* text = nullptr;
  // Asks the program at the other end for its wording; the text is malloc'd and freed here. If
  // that fails, the last line prints the internal code, not the converted one.
  if (get_strerror(sock, classic, &text) == 0 && text != nullptr) {
    Errno rc = eprintf(sock, 0, 0, "%s\n", text);
    std::free(text);
    return rc;
  }
  return eprintf(sock, 1, 58, "Error code %d.\n", error);
}

// The command line for the console: the words joined by blanks, each
// control character as \xHH, so that a caller's word cannot break the
// console's lines (a forged line of its own after a newline).
char* buildCommandLine(char** argv, int argc)
{
  // Room for the worst case: four bytes for a character, one blank for a word and the final NUL.
  // The single word "a" plus a newline reserves 1 + 4*2 + 1 = 10 bytes and uses 6, for a\x0A and
  // the NUL.
  size_t n = 1;
  for (int i = 0; i < argc; i++)
    n += 4 * std::strlen(argv[i]) + 1;
  char* line = static_cast<char*>(std::malloc(n));
  if (line == nullptr)
    return nullptr;
  char* out = line;
  for (int i = 0; i < argc; i++) {
    if (i > 0)
      *out++ = ' ';
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative, compare below
    // 0x20 and be escaped. As it is they pass unchanged, which keeps UTF-8 text readable.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(argv[i]); *c; c++) {
      if (*c < 0x20 || *c == 0x7F)
        out += std::snprintf(out, 5, "\\x%02X", *c);
      else
        *out++ = char(*c);
    }
  }
  *out = '\0';
  return line;
}

// Stops at the first control character, so at most one message is printed. An empty name passes;
// device must not be null.
Errno refuseControlCharacters(const char* device, int sock)
{
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(device); *c; c++) {
    if (*c >= 0x20 && *c != 0x7F)
      continue;
    char* shown = buildCommandLine(const_cast<char**>(&device), 1);
    // The name is shown escaped, since printing it raw would let through the very characters
    // refused here. Without memory for that, an empty name is shown and the refusal still stands.
    eprintf(sock < 0 ? 2 : sock, 0, 0, "'%s' is not a valid file system name.\n",
            shown != nullptr ? shown : "");
    free(shown);
    return E_INVAL;
  }
  return E_OK;
}

// Returns a pointer into program, not a copy, so it lives as long as program does. "/usr/bin/x"
// gives "x"; null, or a path that ends in '/', gives an empty string.
const char* usageProgramName(const char* program)
{
  const char* slash = program != nullptr ? std::strrchr(program, '/') : nullptr;
  return slash != nullptr ? slash + 1 : program != nullptr ? program : "";
}
