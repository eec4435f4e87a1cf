// The module's fcntl operations of the operations table.
#pragma once

// Removes every record lock on the advisory-lock object advObjP that an
// owner other than the caller holds; 0.
int zeltFcntlReset(void* advObjP, int pid);
