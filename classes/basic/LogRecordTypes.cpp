// The printed names of the log record types.
#include "classes/basic/LogRecordTypes.h"

#include "classes/basic/NameTables.h"

// Turns a log record type number into its printed text by using the number as the index into a
// constant table. LogRecTypeToString hands that table, with its length and a fallback text, to the
// shared bounds-checked look-up. The position of a row is its number, so a new type's text goes at
// the index its enumerator has.
static const char* const LogRecTypeTab[] = {
  /*   0 */ "unused",
  /*   1 */ "test",
  /*   2 */ "test var",
  /*   3 */ "alloc",
  /*   4 */ "dealloc",
  /*   5 */ "alloc seg done",
  /*   6 */ "ialloc",
  /*   7 */ "idealloc",
  /*   8 */ "ialloc region done",
  /*   9 */ "old rep inode write",
  /*  10 */ "begin rep LL indblock write",
  /*  11 */ "old rep data write",
  /*  12 */ "update done",
  /*  13 */ "begin WW inode write",
  /*  14 */ "test compound begin",
  /*  15 */ "test compound continue",
  /*  16 */ "test compound end",
  /*  17 */ "dir entry insert",
  /*  18 */ "dir entry delete",
  /*  19 */ "file create",
  /*  20 */ "file nlink change",
  /*  21 */ "dir create",
  /*  22 */ "symlink create",
  /*  23 */ "imark to-be-deleted",
  /*  24 */ "mknod create",
  /*  25 */ "begin rep inode write",
  /*  26 */ "begin rep data write",
  /*  27 */ "file destroy",
  /*  28 */ "(unused)",
  /*  29 */ "extended attr update",
  /*  30 */ "indirect create",
  /*  31 */ "indirect ptr change 1",
  /*  32 */ "file ptr change 1",
  /*  33 */ "indirect ptr change 2",
  /*  34 */ "file ptr change 2",
  /*  35 */ "file size change",
  /*  36 */ "file ind level change",
  /*  37 */ "begin rep indblock write",
  /*  38 */ "dealloc multiple",
  /*  39 */ "snap indirect create",
  /*  40 */ "snap indirect ptr change 1",
  /*  41 */ "snap indirect ptr change 2",
  /*  42 */ "snap file nlink change",
  /*  43 */ "snap file size change",
};
// Breaks the build when a row is missing or extra: a highest type of 43 needs 44 rows. Two swapped
// rows would still pass.
static_assert(countOf(LogRecTypeTab) == MAX_LOG_RECORD_TYPE + 1);

const char* LogRecTypeToString(int type)
{
  // With first at 0, -1 and 44 both give the fallback, while 28 has a row and prints "(unused)".
  return denseName(LogRecTypeTab, countOf(LogRecTypeTab), 0, type, "Unknown  LogRecType");
}
