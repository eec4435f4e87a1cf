// The event list of one file: two bits of its inode (never set, kept in
// the attribute "eventlist", empty, every event) with the data events
// taken from the file's managed regions.
#include "classes/basic/ByteOrder.h"
#include "dm/Dm.h"
#include "dm/DmFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/XAttrFile.h"

// Reads and replaces the event list of one file through a prepared open file. The getter prepares
// under a shared right and a read lock, the setter under an exclusive right and a write lock, and
// both release the file once the work is done. The setter leaves the choice between inode bits and
// attribute to setFileList. The getter writes *nelemp only on success.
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

namespace {

// The states of the inode's event-list bits.
constexpr int EL_IN_ATTR = 1, EL_EMPTY = 2, EL_ALL = 3;
constexpr char EL_KEY[] = "eventlist";
constexpr int EL_KEY_LEN = 9;

Errno setFileList(FileMetadata* md, dmEventList list)
{
  const dmEventList low = list & DM_ALL_EVENTS;
  const int state = low == 0 ? EL_EMPTY : low == DM_ALL_EVENTS ? EL_ALL : EL_IN_ATTR;
  // A reference, so the tests of s further down see any change setAttrs makes to the byte.
  uint8_t& s = xattrInodeBits(md);
  Errno e = E_OK;
  if (state == EL_IN_ATTR) {
    unsigned char v[4];
    putBE32(v, list);
    e = md->setAttrs(DM_APPID_RESERVED, XB_EVENTS | XB_DM_ATTRS, 1, EL_KEY, EL_KEY_LEN,
                     reinterpret_cast<char*>(v), 4);
  } else if ((s >> 6) == EL_IN_ATTR) {
    e = md->setAttrs(DM_APPID_RESERVED, 0, 1, EL_KEY, EL_KEY_LEN, nullptr, -1);
    // With the list gone, attributes under the other id may remain; they are counted without
    // buffers and, if there are some, the bit is set again.
    if (e == E_OK && !(s & DM_SUM_DMATTRS)) {
      // The bit stands for both application ids.
      int n = 0, copied = 0;
      unsigned kb = 0, vb = 0;
      if (md->getAllAttrs(DM_APPID_ATTRS, &n, &copied, nullptr, &kb, nullptr, nullptr, &vb,
                          nullptr) == E_OK &&
          n > 0)
        setXAttrBits(md, 0, XB_DM_ATTRS, nullptr);
    }
  }
  if (e != E_OK || (s >> 6) == state)
    return e;
  // Only the top two bits change: 0x45 with state 2 becomes 0x85.
  s = uint8_t((s & 0x3F) | state << 6);
  md->setInodeDirtyAndVerify(0);
  return md->flushFile(0, 0, FLUSH_TO_END);
}

}  // namespace

Errno KVLdmSetFEEventlist(dm_sessid_t sid, dmFileHandle handle, dmEventList* listP,
                          dm_scalar128 token, unsigned shipped)
{
  DmShipCall ship(DMF_SET_EVENTLIST, sid, token, handle);
  // The list must be in the record before dmPrepareFile, which is handed the ship object; once the
  // call is sent, nothing is changed or released here.
  ship.record.u32(*listP);
  ship.close();
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_EXCL,
                          DmLockAs{olmWrite, LkObj::xw, true, E_BADF}, shipped, &pf, &ship);
  if (e != E_OK || ship.sent)
    return e;
  e = setFileList(&pf.of->metadata, *listP);
  dmReleaseFile(&pf);
  return e;
}
