// File-system error records: one error-log entry (id 0x94B1F045) for every
// invalid on-disk structure that any component meets, with the evidence
// packed into 156 bytes of sense data by a format of field letters.
#pragma once

#include <cstdarg>
#include <cstdint>

// The codes of invalid-structure reports, each with the field format its
// raiser uses.
enum FSError : int {
  FSErrInodeCheck = 101,         // "4 882 v"
  FSErrInodeValue = 104,         // "4 v"
  FSErrInodeGeometry = 105,      // "4 2222 v"
  FSErrAllocFree = 107,          // "4 4 4 4 4 4 4"
  FSErrValidate = 108,           // "2 d2 r v": a copy or record failed its validator
  FSErrBadDiskNum = 109,         // "d 2"
  FSErrPastDiskEnd = 110,        // "d2 2"
  FSErrDirBlock = 111,           // "4 4 4 4 4 4 44444", "4 4 4 4444"
  FSErrCreateInode = 112,        // "4 v"
  FSErrCreateDirEntry = 113,     // "4 4 4 v"
  FSErrAllocSegment = 114,       // "4 4 4 4"
  FSErrSnapDataAddr = 115,       // "4444 4444 8"
  FSErrSnapInodeMissing = 116,   // "4 444 v"
};

// Sense data: the code (16 bits, host order), then the packed fields.
constexpr int FSERROR_SENSE_SIZE = 156;
constexpr int FSERROR_CODE_SIZE = 2;
// The volume name of reports that have no file system at hand.
constexpr const char* NULL_SG_NAME = "NULL_sgNameP";
constexpr const char* FSERROR_LOG_FORMAT =
    "Invalid disk data structure.  Error code %d.  Volume %64s.  Sense Data %156h.";

// Packs the sense data: the code, then one field per letter of format, as
// far as whole fields fit (the data of a v field is cut to the space left);
// the rest stays zero.  Letters: 2, 4 (int), 8 (64-bit), d (DiskAddr48*),
// r (RepDiskAddr*), f (fsDiskAddr*), v (pointer, then int length); other
// characters are skipped.
void packFSErrorSense(unsigned char sense[FSERROR_SENSE_SIZE], FSError code, const char* format,
                      va_list ap);

// Writes the error-log entry of an invalid on-disk structure.
void LogFSError(FSError code, const char* volumeName, const char* format, ...);
