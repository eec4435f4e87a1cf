// The times a change of a cached file stamps on it (truncation, clearing,
// the open that truncates): the modification and change times set to now,
// under the atomic-variable lock, since the module reads them in place.
// A new change time is data management's attribute event.
#include "classes/basic/Atomvar.h"
#include "classes/basic/HiResTime.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/InodeAttrs.h"
#include "stripe/StripeGroup.h"

Errno fileStampTimes(FileMetadata* mdP, int which)
{
  if (mdP->snapId() != 0)
    return E_OK;   // a snapshot's file never changes
  InodeHeader& h = mdP->inode.h;
  {
    AVLock l;
    HiResTime t = HiResTime::now();
    // A clock time never moves mtime back nor repeats it, unless the mount
    // keeps no modification times.
    HiResTime mtime(h.mtime.sec, h.mtime.nsec);
    if ((which & ST_MTIME) && !mdP->sgP()->noMtime && t <= mtime)
      t = mtime + 1u;
    InodeTime now{t.seconds, t.nanoseconds};
    if (which & ST_ATIME)
      h.atime = now;
    if (which & ST_MTIME)
      h.mtime = now;
    if (which & ST_CTIME)
      h.ctime = now;
  }
  if (which & ST_MTIME) {
    mdP->mtimeUpdate = h.mtime.sec;
    mdP->mtimeDirty = 1;
  }
  if (which & (ST_MTIME | ST_CTIME))
    mdP->setInodeDirtyAndVerify(1);
  else if (which & ST_ATIME)
    mdP->atimeDirty = 1;
  if (which & ST_CTIME)
    dmGenerateAttributeEvent(mdP);
  return E_OK;
}
