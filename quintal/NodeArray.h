// A small set of nodes with flags, which the membership code builds from
// each group change and the configuration keeps its node lists in; it lies
// with the lowest of its users.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

// A small set of nodes with flags; removal moves the last entry into the gap.
struct NodeEntry {
  int32_t node;
  int32_t flags;
};

class NodeArray {
 public:
  int32_t count = 0;
  int32_t capacity = 0;
  NodeEntry* entries = nullptr;

  NodeArray() = default;
  ~NodeArray();
  NodeArray(const NodeArray&) = delete;
  NodeArray& operator=(const NodeArray&) = delete;

  int find(int32_t node) const;
  int getN(int32_t node) const;
  Errno add(int32_t node, int flags, unsigned replace, int* index = nullptr);
  Errno rm(int32_t node, unsigned noError);
  int rmBadNodes();
  Errno clear();
  Errno replace(int n, const NodeEntry* e);
  Errno replace_node_entry(int i, const NodeEntry* e);
  int isRestricted() const;
  int getNByFlag(int mask) const;
  void dump(const char* title) const;

 private:
  Errno grow(int cap);
};
