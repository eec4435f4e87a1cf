// Interim parts of file metadata and of the metanode (see the header);
// weak, so that their owners' definitions replace them.
#include "fs/meta/FileMetadataInterim.h"

#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileRepair.h"
#include "fs/names/FSOperation.h"
#include "fs/mnode/Metanode.h"

// Extended attributes are not read yet: no file asks for direct I/O by one.
__attribute__((weak)) bool fileCheckDioAttr(FileMetadata*) { return false; }
