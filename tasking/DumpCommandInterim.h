// The console's dump command, declared here until it arrives.
#pragma once

// Runs dump section `what` ("all": every section) to the calling thread's
// debug output.  Interim (weak): dumps nothing.
void dumpCommand(const char* what, const void* context, void* extra);
