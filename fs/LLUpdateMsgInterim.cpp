// Interim update message of a metadata file's changed pointer (declared in
// LLOpenFile.h); weak, so that the metadata-file service's own definition
// replaces it.
#include "fs/LLOpenFile.h"

// Interim: 0, nothing synced and no node told.
__attribute__((weak)) Errno LLOpenFile::sendIndBlockUpdate(long long, const RepDiskAddr&,
                                                           LLMsgIndBlockUpdate*)
{
  return E_OK;
}
