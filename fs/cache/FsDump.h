// The file-system layer's verbs of the dump command, which the daemon
// installs among the dump's sections.
#pragma once

// "instance": the open instances of every open file system.
void KVLDumpInstances();
