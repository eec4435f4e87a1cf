// Interim block access of the directory operations (see fs/names/DirOps.h): weak,
// so that the snapshot code replaces it.
#include "fs/names/DirOps.h"

__attribute__((weak)) Errno dirLookupSnapName(FSOperation*, const char*, FileUID*) { return E_NOENT; }
