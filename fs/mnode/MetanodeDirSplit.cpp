// A directory block split on a node that is not the directory's metanode:
// the two new block addresses sent to the metanode in one message, which
// enters them in one logged group.  Alone in its file so that a program
// may put its own sender in place.
#include "classes/basic/Atomvar.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"

Errno mnSendDoubleUpdate(OpenFile* ofP, int64_t block1, const fsDiskAddr& old1,
                         const fsDiskAddr& new1, int64_t block2, const fsDiskAddr& old2,
                         const fsDiskAddr& new2)
{
  DoubleUpdParms d;
  d.key = FileKey::of(ofP->key);
  {
    AVLock av;
    d.newSize = ofP->metadata.inode.h.fileSize;
  }
  d.block1 = block1, d.old1 = old1, d.new1 = new1;
  d.block2 = block2, d.old2 = old2, d.new2 = new2;
  ByteWriter w(mnBigEndian());
  mnPut(w, d);
  VrcReply rep;
  Errno e = mnSendTo(MnodeAddr(ofP), mnMsgDoubleUpdateDiskAddr, w, &rep);
  vrcFreeReplyData(1, &rep);
  if (e != E_NO_MNODE)
    mnClearRefused(ofP);
  return e;
}
