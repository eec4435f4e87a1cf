// What the directory code asks of its file system, answered by the
// stripe-group object.  The directory tests answer the same calls
// themselves, so nothing else may live in this file.
#include "fs/names/Direct.h"
#include "stripe/StripeGroup.h"

DirLayout* sgDirLayout(StripeGroup* sgP) { return static_cast<DirLayout*>(sgP->dirLayoutP); }
int sgDirFormatVersion(StripeGroup* sgP) { return sgP->sgDesc.curFmtVersion; }
const char* sgDirName(StripeGroup* sgP) { return sgP->nameP; }
int sgDirDiskAddrSize(StripeGroup* sgP) { return sgP->sgDesc.diskAddrSize; }
