// The daemon's answer to the kernel's statistics request between syncs:
// one thread that looks at the mounted file systems each second.
#pragma once

// Starts the thread once.
void startStatfsRefresh();
