// What the metadata files and indirect blocks ask of the update logger of a
// changed block.  Interim until the update logger is built: each says what
// it answers now.  Callers reach them only when the file system has a log.
#pragma once

#include "classes/basic/Errno.h"

class Buffer;
class LogFile;
class RepDiskAddr;
class UpdateLogger;

// Begins a logged update of the block.  Interim: 0.
Errno ulBeginUpdate(UpdateLogger* ulP, LogFile* lfP, int blockKind, const RepDiskAddr* daP,
                    int nSectors);
// Ends it with the first and last LSN appended.  Interim: nothing.
void ulEndUpdate(UpdateLogger* ulP, long long firstLsn, long long lastLsn, unsigned force);
// Brackets a write of the block (forcing the log first).  Interim: 0 and
// the write's own error.
Errno ulBeginWrite(UpdateLogger* ulP, LogFile* lfP, int blockKind, int inodeNum,
                   unsigned reserved, const RepDiskAddr* daP, int nSectors);
Errno ulEndWrite(UpdateLogger* ulP, Errno writeErr, unsigned force);
// Ends the logged updates of a block being dropped.  Interim: 0.
Errno ulDoneUpdate(UpdateLogger* ulP, unsigned flag);
// Forgets the logger's state.  Interim: nothing.
void ulCleanup(UpdateLogger* ulP, unsigned panicked);
// Every logger whose record lies in a migrating block writes its pending
// update; *lsnP gets the log position to force.  Interim: 0, position 0.
Errno ulLLMigrateRtn(LogFile* lfP, Buffer* bufP, long long* lsnP);
// The LSN of the logger's newest completed update; 0 when none.  Interim: 0.
long long ulDoneLsn(UpdateLogger* ulP);
