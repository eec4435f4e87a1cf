// NodeArray: a small unordered set of node addresses with flags, growing by
// 64 entries; removal moves the last entry into the gap.
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "tasking/DebugOutput.h"

NodeArray::~NodeArray() { free(entries); }

// Takes the new total capacity, not an increment. On failure the old entries and capacity stay as
// they were.
Errno NodeArray::grow(int cap)
{
  NodeEntry* e = (NodeEntry*)realloc(entries, cap * sizeof(NodeEntry));
  if (e == nullptr)
    return E_NOMEM;
  for (int i = capacity; i < cap; i++)
    e[i] = {-1, 0};
  entries = e;
  capacity = cap;
  return E_OK;
}

int NodeArray::find(int32_t node) const
{
  for (int i = 0; i < count; i++)
    if (entries[i].node == node)
      return i;
  return -1;
}

// Counts the nodes other than the given one: with 3, 5 and 7 held, getN(5) is 2 and getN(9) is 3.
int NodeArray::getN(int32_t node) const { return find(node) >= 0 ? count - 1 : count; }

Errno NodeArray::add(int32_t node, int flags, unsigned replace, int* index)
{
  int i = find(node);
  if (i >= 0) {
    // A node already held is refused with 114 unless replace is set; its flags and the caller's
    // index stay untouched.
    if (!replace)
      return 114;
    entries[i].flags = flags;
  } else {
    if (count == capacity && grow(capacity + 64))
      return E_NOMEM;
    i = count++;
    entries[i] = {node, flags};
  }
  if (index)
    *index = i;
  return E_OK;
}

Errno NodeArray::rm(int32_t node, unsigned noError)
{
  int i = find(node);
  if (i < 0)
    return noError ? E_OK : E_NOENT;
  // The count drops first, so it indexes the last entry. Removing 3 from 3, 5, 7 leaves 7, 5, so
  // indexes held by callers may go stale.
  entries[i] = entries[--count];
  entries[count] = {-1, 0};
  return E_OK;
}

int NodeArray::rmBadNodes()
{
  int removed = 0;
  // The index stays put after a removal, because the entry moved into the gap has not been checked
  // yet.
  for (int i = 0; i < count;) {
    int32_t st = theClusterCfg ? theClusterCfg->getNodeStatus(entries[i].node) : 0;
    if (st == NodeInfo::down || st == NodeInfo::failed) {
      rm(entries[i].node, 1);
      removed++;
    } else
      i++;
  }
  return removed;
}

Errno NodeArray::clear()
{
  count = 0;
  for (int i = 0; i < capacity; i++)
    entries[i] = {-1, 0};
  return E_OK;
}

Errno NodeArray::replace(int n, const NodeEntry* e)
{
  // Growing may move the block, so e must not point into this array's own entries.
  if (n > capacity && grow(n + 64))
    return E_NOMEM;
  memcpy(entries, e, n * sizeof(NodeEntry));
  for (int i = n; i < capacity; i++)
    entries[i] = {-1, 0};
  count = n;
  return E_OK;
}

Errno NodeArray::replace_node_entry(int i, const NodeEntry* e)
{
  // Overwrites only an entry in use; it cannot append.
  if (i >= count || i < 0)
    return E_INVAL;
  entries[i] = *e;
  return E_OK;
}

int NodeArray::isRestricted() const { return getNByFlag(4); }

int NodeArray::getNByFlag(int mask) const
{
  int n = 0;
  for (int i = 0; i < count; i++)
    n += (entries[i].flags & mask) != 0;
  return n;
}

void NodeArray::dump(const char* title) const
{
  dprintf("%s  %d node%s", title, count, count == 1 ? ":" : count > 1 ? "s:" : "s");
  if (count > 4)
    dprintf("\n");
  for (int i = 0; i < count; i++) {
    dprintf("  %s:%X", NodeAddr::tostringx(NodeAddr(entries[i].node)), entries[i].flags);
    if (i % 5 == 4)
      dprintf("\n");
  }
  dprintf("\n");
}
