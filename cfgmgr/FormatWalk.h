// The walk over a printf format that both sides of the call-back connection
// make: the daemon to encode a message's arguments, the command program to
// decode them and to format the text with them.
#pragma once

enum FmtArgKind {
  fmtEnd,        // end of the format
  fmtInvalid,    // ends inside a conversion, or a character that is neither
                 // a conversion nor one of FMT_SKIPPED_CHARS where it belongs
  fmtInt,        // d i o u x X without l: 4 bytes
  fmtLong,       // with l: 8 bytes, the value sign-extended
  fmtLongLong,   // with ll: 8 bytes
  fmtChar,       // c: 4 bytes
  fmtDouble,     // e f g E G: 8 bytes
  fmtString,     // s: 4-byte length, then the bytes with the NUL
};

// The conversion characters, and what alone may stand between '%' and one
// (flags, width, precision, asterisk, length modifiers).
constexpr const char* FMT_CONVERSION_CHARS = "diouxXcefgEGs";
constexpr const char* FMT_SKIPPED_CHARS = "-+ #0123456789.*hlLq";

struct FmtConversion {
  FmtArgKind kind;
  const char* start;   // the '%'
  const char* end;     // just past the conversion character
};

// The next conversion that takes an argument, from *pos on; literal text and
// "%%" pairs are passed over.  *pos moves past the conversion.
FmtConversion nextConversion(const char** pos);

// The encoded size of one argument of kind k (a string's length word only).
inline int fmtArgBytes(FmtArgKind k)
{
  return k == fmtInt || k == fmtChar || k == fmtString ? 4 : 8;
}
