// The event list of one file: two bits of its inode (never set, kept in
// the attribute "eventlist", empty, every event) with the data events
// taken from the file's managed regions.
#include "dm/Dm.h"
#include "dm/DmFile.h"
#include "fs/meta/FileMetadata.h"

Errno KVLdmGetFEEventlist(dm_sessid_t sid, dmFileHandle handle, dmEventList* listP,
                          dm_scalar128 token, uint32_t* nelemp)
{
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_SHARED,
                          DmLockAs{olmRead, LkObj::ro, false, E_BADF}, 0, &pf);
  if (e != E_OK)
    return e;
  uint32_t has = 0;
  uint8_t sum = pf.of->metadata.inode.h.bytes32to39[inode_off::summaries - 32];
  e = dmEffectiveEventList(pf.sg, (int)handle.inode, sum, listP, &has);
  if (e == E_OK)
    *nelemp = has ? 23 : 3;
  dmReleaseFile(&pf);
  return e;
}
