// The directory passes' record of every inode of the inode file being
// checked: a directory's parent, or a file's counted references and link
// count, with the flags the tree repair reads.  Eight bytes an inode in the
// run's scratch array; a free inode's entry stays all zero.
#pragma once

#include <cstdint>

#include "pagemgr/PageArray.h"

struct DirCheckEntry {
  // A directory's parent (-1 unknown), or calcLinks in the low and links
  // in the high half for other inodes.
  uint32_t word0;
  uint32_t flags;

  enum : uint32_t {
    Dir = 1u << 0, Allocated = 1u << 1, OnPath = 1u << 2, Checked = 1u << 3,
    DotdotOk = 1u << 4, Log = 1u << 4, Data = 1u << 5
  };
  static constexpr int GenShift = 6;
  static constexpr uint32_t GenMask = 0xFFFFu << GenShift;
  static constexpr uint16_t MaxLinks = 65535;

  bool has(uint32_t f) const { return (flags & f) != 0; }
  void set(uint32_t f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
  int32_t parent() const { return (int32_t)word0; }
  void setParent(int32_t p) { word0 = (uint32_t)p; }
  uint16_t calcLinks() const { return (uint16_t)(word0 & 0xFFFF); }
  uint16_t links() const { return (uint16_t)(word0 >> 16); }
  void setCounts(uint16_t calc, uint16_t l) { word0 = (uint32_t)l << 16 | calc; }
  uint16_t gen() const { return (uint16_t)((flags & GenMask) >> GenShift); }
  void setGen(uint16_t g) { flags = (flags & ~GenMask) | (uint32_t)g << GenShift; }
  // One more reference found, by compare-and-swap: false when the count
  // already stood at its largest value.
  bool addLink();
};
static_assert(sizeof(DirCheckEntry) == 8);

// The entry of an inode, held while in scope (the array's window may move
// under scratch files too large to map whole).
class DirCheckRef {
 public:
  DirCheckRef(PageArray* a, int iNum);
  ~DirCheckRef();
  DirCheckRef(const DirCheckRef&) = delete;
  DirCheckRef& operator=(const DirCheckRef&) = delete;
  DirCheckEntry* operator->() const { return e; }
  DirCheckEntry& operator*() const { return *e; }
  explicit operator bool() const { return e != nullptr; }

 private:
  PageArray* arrayP;
  int i, j;
  DirCheckEntry* e;
};
