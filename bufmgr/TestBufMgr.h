// The console's "test bufmgr" command: simulated I/O on pool buffers, a
// consistency check of the descriptor ring, and emptying the steal history.
#pragma once

// Runs one "test bufmgr" line (the text after "bufmgr "); output through
// dprintf.
void TestBufMgr(char const* args);
