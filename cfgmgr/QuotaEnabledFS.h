// The file systems with quotas enabled, as the site's administration script
// lists them; the command service makes sure each has a manager before a
// quota command without a device runs.
#pragma once

constexpr int MAX_QUOTA_FS = 32;

// Fills names (capacity 32, each a new buffer the caller frees) and returns
// their count; 0 when the script cannot be run.
int getQuotaEnabledFS(char** names);
// The installation directory of the administration scripts, and the
// directory of the daemon's temporary files (settings).
extern const char* cmdInstallDir;
extern const char* cmdTmpDir;
