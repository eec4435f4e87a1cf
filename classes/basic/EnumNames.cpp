// The texts of the short enumerations.
#include "classes/basic/EnumNames.h"

#include "lockmgr/LockModes.h"
#include "classes/basic/NameTables.h"

namespace {

// The two bounds, both inclusive, of the lock modes that are printed from their bits instead of
// from a list of names.
constexpr int firstShareMode = LockModes::firstShareMode;
constexpr int lastShareMode = LockModes::lastShareMode;

// A share mode prints as "(A:xxx D:yyy)", x the access bits and y the deny
// bits, each 'R', 'M' or 'A' when set and a blank when clear.
struct ShareModeName {
  // Thirteen characters and the terminating null.
  char text[14];
};

// The offset from firstShareMode is a six-bit number: its upper three bits are the access bits,
// its lower three the deny bits. Offset 42 is 5 * 8 + 2, so access is 4 + 1 and deny is 2, which
// gives "(A:R A D: M )".
constexpr ShareModeName shareModeName(int v)
{
  // The blanks hold the places of clear bits: letters go to positions 3 to 5 for access and 9 to
  // 11 for deny, so these indexes must change with the template.
  ShareModeName n{"(A:    D:   )"};
  const char letters[] = {'R', 'M', 'A'};
  for (int i = 0; i < 3; i++) {
    // Takes 4, 2, 1 in turn, matching the order of the letters R, M, A.
    int bit = 4 >> i;
    if (((v - firstShareMode) / 8) & bit)
      n.text[3 + i] = letters[i];
    if (((v - firstShareMode) % 8) & bit)
      n.text[9 + i] = letters[i];
  }
  return n;
}

// Holds the text of each share mode, indexed by its offset from firstShareMode. The constructor
// can run at compile time, and names is initialized first because a constant expression may not
// leave elements without a value.
struct ShareModeTable {
  ShareModeName names[lastShareMode - firstShareMode + 1];
  constexpr ShareModeTable() : names{}
  {
    for (int v = firstShareMode; v <= lastShareMode; v++)
      names[v - firstShareMode] = shareModeName(v);
  }
};

// Being constexpr, the table is complete before any code runs, so start-up code may use it too. It
// has static storage, so pointers to its texts stay valid for the whole run.
constexpr ShareModeTable shareModeTable;
constexpr const ShareModeName* ShareModeNames = shareModeTable.names;

}  // namespace

// As in the tables below, an entry's position plus the first value passed to denseName is the
// value it names. A name put in the middle renames the values after it, so the order must follow
// the enumeration; the numbers in the comments are not checked by anything.
static const char* const BrmodeNames[] = {
  /*   0 */ "nl",
  /*   1 */ "ro",
  /*   2 */ "xw",
  /*   3 */ "sx",
};

// The lookups below follow this pattern: the table, its length, the value of its first entry, the
// value asked for, and the text for an unknown value. The length is taken from the array, so
// appending a name needs no other change.
const char* brmodeToString(int v)
{
  return denseName(BrmodeNames, countOf(BrmodeNames), 0, v, "Unknown  brmode");
}

// Numbered apart from BrmodeNames: "nl" and "ro" agree, but "xw" is 8 here and 2 there.
static const char* const LockmodeNames[] = {
  /*   0 */ "nl",
  /*   1 */ "ro",
  /*   2 */ "wo",
  /*   3 */ "rf",
  /*   4 */ "wf",
  /*   5 */ "ww",
  /*   6 */ "wa",
  /*   7 */ "rs",
  /*   8 */ "xw",
  /*   9 */ "lx",
};

// Share modes are picked out first, since their texts come from the generated table; the first of
// them, with no bit set, prints as "(A:    D:   )". Both kinds of text are static, so the caller
// must not free them.
const char* lockmodeToString(int v)
{
  if (v >= firstShareMode && v <= lastShareMode)
    return ShareModeNames[v - firstShareMode].text;
  return denseName(LockmodeNames, countOf(LockmodeNames), 0, v, "Unknown  lockmode");
}

// Object types, not the classes of ObjclassNames below, though some names occur in both: "Data" is
// 9 here and 3 there, "Alloc" 10 and 4.
static const char* const ObjtypeNames[] = {
  /*   0 */ "None",
  /*   1 */ "Test",
  /*   2 */ "Inode",
  /*   3 */ "Mnode",
  /*   4 */ "DMAPI",
  /*   5 */ "SMBOpen",
  /*   6 */ "SMBOpLk",
  /*   7 */ "BR",
  /*   8 */ "Fcntl",
  /*   9 */ "Data",
  /*  10 */ "Alloc",
  /*  11 */ "InodeAlloc",
  /*  12 */ "IndBlock",
};

const char* objtypeToString(int v)
{
  return denseName(ObjtypeNames, countOf(ObjtypeNames), 0, v, "Unknown  objtype");
}

// Starts like ObjtypeNames but parts from it at 2, which is "File" here and "Inode" there, so a
// value must go to the function of its own enumeration.
static const char* const ObjclassNames[] = {
  /*   0 */ "None",
  /*   1 */ "Test",
  /*   2 */ "File",
  /*   3 */ "Data",
  /*   4 */ "Alloc",
  /*   5 */ "InodeAlloc",
  /*   6 */ "IndBlock",
  /*   7 */ "AllocReg",
};

const char* objclassToString(int v)
{
  return denseName(ObjclassNames, countOf(ObjclassNames), 0, v, "Unknown  objclass");
}

// Zero is "valid", so a status field that was merely cleared prints as valid and not as
// uninitialized.
static const char* const ObjstatusNames[] = {
  /*   0 */ "valid",
  /*   1 */ "invalid",
  /*   2 */ "uninitialized",
};

const char* objstatusToString(int v)
{
  return denseName(ObjstatusNames, countOf(ObjstatusNames), 0, v, "Unknown  objstatus");
}

// Related names are not neighbours: "RETURNABLE_RANGE" is 2 but "RETURNABLE_RANGE_REVOKE" is 8.
// Order is by value, not by family.
static const char* const RetObjTypeNames[] = {
  /*   0 */ "RETURNABLE_OBJECT",
  /*   1 */ "COPYSET_OBJECT",
  /*   2 */ "RETURNABLE_RANGE",
  /*   3 */ "RETURNABLE_HOLDERSET",
  /*   4 */ "RETURNABLE_MULTIACQUIRE",
  /*   5 */ "RETURNABLE_MNODE",
  /*   6 */ "RETURNABLE_SEQ",
  /*   7 */ "COPYSET_REVOKE_OBJECT",
  /*   8 */ "RETURNABLE_RANGE_REVOKE",
};

const char* retObjTypeToString(int v)
{
  return denseName(RetObjTypeNames, countOf(RetObjTypeNames), 0, v, "Unknown  retObjType");
}

// "STABLE" is 0 and "NO_CHANGE" is an ordinary entry at 4, not the text for an unknown value.
static const char* const StateNames[] = {
  /*   0 */ "STABLE",
  /*   1 */ "ACQUIRING",
  /*   2 */ "RELINQUISHING",
  /*   3 */ "COPYSET",
  /*   4 */ "NO_CHANGE",
};

const char* stateToString(int v)
{
  return denseName(StateNames, countOf(StateNames), 0, v, "Unknown  state");
}

// "none" is a named value here, distinct from the fallback for a number outside the table.
static const char* const BufferQueue_tNames[] = {
  /*   0 */ "none",
  /*   1 */ "free",
  /*   2 */ "cold",
  /*   3 */ "hot",
  /*   4 */ "prefetch",
  /*   5 */ "noSteal",
  /*   6 */ "done",
};

const char* BufferQueue_tToString(int v)
{
  return denseName(BufferQueue_tNames, countOf(BufferQueue_tNames), 0, v, "Unknown  BufferQueue_t");
}

// The "unknown" at 0 is a real type; a number outside the table gets the longer "Unknown
// BufferType", so the two can be told apart in a dump. The three LL entries follow their plain
// forms at a distance of 3: data 6 and LLdata 9, indBlock 7 and LLIndBlock 10, inode 8 and LLInode
// 11.
static const char* const BufferTypeNames[] = {
  /*   0 */ "unknown",
  /*   1 */ "free",
  /*   2 */ "metadata",
  /*   3 */ "temp",
  /*   4 */ "diskDesc",
  /*   5 */ "sgDesc",
  /*   6 */ "data",
  /*   7 */ "indBlock",
  /*   8 */ "inode",
  /*   9 */ "LLdata",
  /*  10 */ "LLIndBlock",
  /*  11 */ "LLInode",
  /*  12 */ "allocSeg",
  /*  13 */ "iallocRegion",
  /*  14 */ "logData",
  /*  15 */ "logDesc",
  /*  16 */ "logRecovBuf",
  /*  17 */ "logWrapBuf",
  /*  18 */ "iscanBuf",
};

const char* BufferTypeToString(int v)
{
  return denseName(BufferTypeNames, countOf(BufferTypeNames), 0, v, "Unknown  BufferType");
}

// Zero is a record that stands alone; 1 to 3 are the parts of a compound one.
static const char* const CompoundKindNames[] = {
  /*   0 */ "single record",
  /*   1 */ "begin compound record",
  /*   2 */ "continue compound record",
  /*   3 */ "end compound record",
};

const char* CompoundKindToString(int v)
{
  return denseName(CompoundKindNames, countOf(CompoundKindNames), 0, v, "Unknown  CompoundKind");
}

// Shares "state_unknown" at 0 with SGStatusNames, but the later values differ: 1 is "available"
// here and "needs_recovery" there.
static const char* const LogStatusNames[] = {
  /*   0 */ "state_unknown",
  /*   1 */ "available",
  /*   2 */ "recovering",
  /*   3 */ "in use",
};

const char* LogStatusToString(int v)
{
  return denseName(LogStatusNames, countOf(LogStatusNames), 0, v, "Unknown  LogStatus");
}

// These texts keep the full identifier with its prefix, unlike most tables here.
static const char* const SGExceptionNames[] = {
  /*   0 */ "sgExceptionLocalPanic",
  /*   1 */ "sgExceptionForcedUnmount",
  /*   2 */ "sgExceptionRemoteFailure",
  /*   3 */ "sgExceptionQuiesceResign",
  /*   4 */ "sgExceptionQuiesceQuota",
  /*   5 */ "sgExceptionEndUse",
  /*   6 */ "sgExceptionLogAlmostFull",
  /*   7 */ "sgExceptionLogBufferFull",
};

const char* SGExceptionToString(int v)
{
  return denseName(SGExceptionNames, countOf(SGExceptionNames), 0, v, "Unknown  SGException");
}

// The numbers are not a scale of progress: "recovery_failed" is 4, between the second phase and
// "recovered", so a test for 4 or more would take in both outcomes.
static const char* const SGStatusNames[] = {
  /*   0 */ "state_unknown",
  /*   1 */ "needs_recovery",
  /*   2 */ "recovering_phase1",
  /*   3 */ "recovering_phase2",
  /*   4 */ "recovery_failed",
  /*   5 */ "recovered",
};

const char* SGStatusToString(int v)
{
  return denseName(SGStatusNames, countOf(SGStatusNames), 0, v, "Unknown  SGStatus");
}

// Names operations rather than states; 9, "destructor", is one of them and not an end mark.
static const char* const EventsExporterNames[] = {
  /*   0 */ "appendExporterEvent",
  /*   1 */ "addToList",
  /*   2 */ "remFromList",
  /*   3 */ "constructReadSelList",
  /*   4 */ "handleClientRequest",
  /*   5 */ "retrieveCachedBytes",
  /*   6 */ "storeCachedBytes",
  /*   7 */ "setIOError",
  /*   8 */ "dump",
  /*   9 */ "destructor",
  /*  10 */ "sendHandlerBody",
};

const char* EventsExporterToString(int v)
{
  return denseName(EventsExporterNames, countOf(EventsExporterNames), 0, v, "Unknown  EventsExporter");
}

// Only 4, "userDefined", has the same name in PrefetchStrategyNames; 1 is "seq" here and "blockUp"
// there.
static const char* const AccessPatternNames[] = {
  /*   0 */ "random",
  /*   1 */ "seq",
  /*   2 */ "strided",
  /*   3 */ "fuzzySeq",
  /*   4 */ "userDefined",
  /*   5 */ "dsAgent",
};

const char* accessPatternToString(int v)
{
  return denseName(AccessPatternNames, countOf(AccessPatternNames), 0, v, "Unknown  accessPattern");
}

static const char* const PrefetchStrategyNames[] = {
  /*   0 */ "none",
  /*   1 */ "blockUp",
  /*   2 */ "blockDown",
  /*   3 */ "exact",
  /*   4 */ "userDefined",
};

const char* prefetchStrategyToString(int v)
{
  return denseName(PrefetchStrategyNames, countOf(PrefetchStrategyNames), 0, v, "Unknown  prefetchStrategy");
}

// Zero means that no reason applies; the reasons themselves start at 1.
static const char* const IneligibilityReasonNames[] = {
  /*   0 */ "none",
  /*   1 */ "logicalEOF",
  /*   2 */ "fileEOF",
  /*   3 */ "largeWrite",
  /*   4 */ "hole",
  /*   5 */ "noPreSpecs",
};

const char* ineligibilityReasonToString(int v)
{
  return denseName(IneligibilityReasonNames, countOf(IneligibilityReasonNames), 0, v, "Unknown  ineligibilityReason");
}

// "done" is 1 here but 6 in BufferQueue_tNames, so the two kinds of list number must not be
// exchanged.
static const char* const WhichBufListEnumNames[] = {
  /*   0 */ "none",
  /*   1 */ "done",
  /*   2 */ "writebehind",
};

const char* whichBufListEnumToString(int v)
{
  return denseName(WhichBufListEnumNames, countOf(WhichBufListEnumNames), 0, v, "Unknown  whichBufListEnum");
}

// Zero stands for no list, as in WhichBufListEnumNames; the other values have nothing in common
// with that table.
static const char* const WhichInstListEnumNames[] = {
  /*   0 */ "none",
  /*   1 */ "ineligible",
  /*   2 */ "aboveTarget",
  /*   3 */ "belowTarget",
  /*   4 */ "gblPrefetch",
};

const char* whichInstListEnumToString(int v)
{
  return denseName(WhichInstListEnumNames, countOf(WhichInstListEnumNames), 0, v, "Unknown  whichInstListEnum");
}

static const char* const Cluster_typeNames[] = {
  /*   0 */ "SINGLE",
  /*   1 */ "QW",
  /*   2 */ "QUORL",
  /*   3 */ "LC",
  /*   4 */ "ZMK",
};

const char* cluster_typeToString(int v)
{
  return denseName(Cluster_typeNames, countOf(Cluster_typeNames), 0, v, "Unknown  cluster_type");
}

// The first three follow a connection being set up; "broken" comes last, at 3.
static const char* const LlcStatusNames[] = {
  /*   0 */ "init",
  /*   1 */ "connecting",
  /*   2 */ "connected",
  /*   3 */ "broken",
};

const char* llcStatusToString(int v)
{
  return denseName(LlcStatusNames, countOf(LlcStatusNames), 0, v, "Unknown  llcStatus");
}

// Zero is "prepared", not success, which is 6. Failures lie on both sides of it, 2 to 5 and 7, so
// no single comparison separates good from bad.
static const char* const VrcStatusNames[] = {
  /*   0 */ "prepared",
  /*   1 */ "pending",
  /*   2 */ "send_failed",
  /*   3 */ "recv_failed",
  /*   4 */ "internal_error",
  /*   5 */ "handler_error",
  /*   6 */ "success",
  /*   7 */ "node_failed",
  /*   8 */ "being_received",
};

const char* vrcStatusToString(int v)
{
  return denseName(VrcStatusNames, countOf(VrcStatusNames), 0, v, "Unknown  vrcStatus");
}

static const char* const DiskopNames[] = {
  /*   0 */ "read",
  /*   1 */ "write",
};

const char* diskopToString(int v)
{
  return denseName(DiskopNames, countOf(DiskopNames), 0, v, "Unknown  diskop");
}

// Two entering steps, 1 and 2, lead to "inDS" at 3, but there is just one leaving step, 4.
static const char* const DsModeNames[] = {
  /*   0 */ "notDS",
  /*   1 */ "enterP1DS",
  /*   2 */ "enterP2DS",
  /*   3 */ "inDS",
  /*   4 */ "exitingDS",
};

const char* dsModeToString(int v)
{
  return denseName(DsModeNames, countOf(DsModeNames), 0, v, "Unknown  dsMode");
}

// This table starts at 1, so a value is found at its number less 1: 4, "active mnode", is entry 3.
// The null keeps the place of 3, which has no name; without it "active mnode" would answer for 3.
static const char* const MnodestatusNames[] = {
  /*   1 */ "not mnode",
  /*   2 */ "becoming mnode",
  /*   3 */ nullptr,
  /*   4 */ "active mnode",
};

const char* mnodestatusToString(int v)
{
  return denseName(MnodestatusNames, countOf(MnodestatusNames), 1, v, "Unknown  mnodestatus");
}

// The named values after 1 are odd, and the nulls fill the gaps. Without the one at 2, "RESERVED"
// would be found under 2 instead of 3.
static const char* const InodestatusNames[] = {
  /*   0 */ "DELETED",
  /*   1 */ "USERFILE",
  /*   2 */ nullptr,
  /*   3 */ "RESERVED",
  /*   4 */ nullptr,
  /*   5 */ "LOGFILE",
  /*   6 */ nullptr,
  /*   7 */ "SNAPLINK",
};

const char* inodestatusToString(int v)
{
  return denseName(InodestatusNames, countOf(InodestatusNames), 0, v, "Unknown  inodestatus");
}

// Starts at 30, so 32 is entry 2, "PATH_VIA_HANDLE". The same numbers also occur in
// VrfattrcmdNames, where 32 is "GET_INODE_BLOCK": the caller must know which command set a number
// belongs to.
static const char* const VrfsattrcmdNames[] = {
  /*  30 */ "HANDLE_VIA_NAME",
  /*  31 */ "HANDLE_VIA_ID",
  /*  32 */ "PATH_VIA_HANDLE",
  /*  33 */ "FSNAME_VIA_HANDLE",
  /*  34 */ "SNAPNAME_VIA_HANDLE",
  /*  35 */ "RESTORE_VIA_HANDLE",
};

const char* vrfsattrcmdToString(int v)
{
  return denseName(VrfsattrcmdNames, countOf(VrfsattrcmdNames), 30, v, "Unknown  vrfsattrcmd");
}

// Ninety entries for the values 10 to 99, so 97 is entry 87. The nulls must stay: without the run
// from 52 to 96, "KERNEL_LOGGENERIC" would be entry 42 and answer for 52. A new command in a gap
// replaces its null and is not inserted beside it.
static const char* const VrfattrcmdNames[] = {
  /*  10 */ "SET_BUFFERING",
  /*  11 */ "GET_BUFFERING",
  /*  12 */ "ZELT_CR_SNAPDIR",
  /*  13 */ "ZELT_DEL_SNAPDIR",
  /*  14 */ nullptr,
  /*  15 */ nullptr,
  /*  16 */ nullptr,
  /*  17 */ nullptr,
  /*  18 */ nullptr,
  /*  19 */ nullptr,
  /*  20 */ "GET_REPL_FACTORS",
  /*  21 */ "SET_REPL_FACTORS",
  /*  22 */ nullptr,
  /*  23 */ nullptr,
  /*  24 */ "IO_HINTS",
  /*  25 */ "PREALLOCATE_FILE",
  /*  26 */ nullptr,
  /*  27 */ "GET_ALL_ATTRS",
  /*  28 */ "PUT_ALL_ATTRS",
  /*  29 */ nullptr,
  /*  30 */ "GET_XATTR",
  /*  31 */ "SET_XATTR",
  /*  32 */ "GET_INODE_BLOCK",
  /*  33 */ "GET_DIR_BLOCK",
  /*  34 */ "SET_DIR_ENTRY",
  /*  35 */ "ZELT_IOPEN",
  /*  36 */ "ZELT_ICLOSE",
  /*  37 */ "ZELT_IREAD",
  /*  38 */ "ZELT_IWRITE",
  /*  39 */ "ZELT_IREAD_SYMLINK",
  /*  40 */ "ZELT_IGET_ATTRS",
  /*  41 */ "ZELT_IPUT_ATTRS",
  /*  42 */ "OPEN_INODE_SCAN",
  /*  43 */ "ZELT_SYNC_FS",
  /*  44 */ "ZELT_START_RESTORE",
  /*  45 */ "ZELT_END_RESTORE",
  /*  46 */ "ZELT_FS_RESTORABLE",
  /*  47 */ nullptr,
  /*  48 */ nullptr,
  /*  49 */ "ZELT_IREADX",
  /*  50 */ "ZELT_IWRITEX",
  /*  51 */ "ZELT_OPEN_FSSNAPHANDLE",
  /*  52 */ nullptr,
  /*  53 */ nullptr,
  /*  54 */ nullptr,
  /*  55 */ nullptr,
  /*  56 */ nullptr,
  /*  57 */ nullptr,
  /*  58 */ nullptr,
  /*  59 */ nullptr,
  /*  60 */ nullptr,
  /*  61 */ nullptr,
  /*  62 */ nullptr,
  /*  63 */ nullptr,
  /*  64 */ nullptr,
  /*  65 */ nullptr,
  /*  66 */ nullptr,
  /*  67 */ nullptr,
  /*  68 */ nullptr,
  /*  69 */ nullptr,
  /*  70 */ nullptr,
  /*  71 */ nullptr,
  /*  72 */ nullptr,
  /*  73 */ nullptr,
  /*  74 */ nullptr,
  /*  75 */ nullptr,
  /*  76 */ nullptr,
  /*  77 */ nullptr,
  /*  78 */ nullptr,
  /*  79 */ nullptr,
  /*  80 */ nullptr,
  /*  81 */ nullptr,
  /*  82 */ nullptr,
  /*  83 */ nullptr,
  /*  84 */ nullptr,
  /*  85 */ nullptr,
  /*  86 */ nullptr,
  /*  87 */ nullptr,
  /*  88 */ nullptr,
  /*  89 */ nullptr,
  /*  90 */ nullptr,
  /*  91 */ nullptr,
  /*  92 */ nullptr,
  /*  93 */ nullptr,
  /*  94 */ nullptr,
  /*  95 */ nullptr,
  /*  96 */ nullptr,
  /*  97 */ "KERNEL_LOGGENERIC",
  /*  98 */ "KERNEL_LOGSPECIFIC",
  /*  99 */ "TEST_LOCK_PERF",
};

const char* vrfattrcmdToString(int v)
{
  // The 10 must equal the number of the table's first entry; if a lower command is added in front,
  // both change together.
  return denseName(VrfattrcmdNames, countOf(VrfattrcmdNames), 10, v, "Unknown  vrfattrcmd");
}
