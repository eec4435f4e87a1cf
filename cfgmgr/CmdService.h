// Running command requests that arrive on the daemon's message queue.
// Interim form: both entry points return at once.
#pragma once

// Body of the thread "Command msg handler": runs the request (a copy of the
// queue message) and frees it.
void HandleCmdMsg(void* request);
// Answers a command request that cannot be run, so that the command program
// does not wait for ever.
void CmdNoCortn(void* request);
