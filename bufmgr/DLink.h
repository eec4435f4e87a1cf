// DLink_t: the link of the page pool's intrusive lists.  A list is a ring
// through its head; the element after the head is the most-recent end, the
// one before it the least-recent end.  An unlinked link points to itself.
// Shared with the kernel module, so plain data and inline operations only.
#pragma once

#include <cstddef>

struct DLink_t {
  DLink_t* next;
  DLink_t* prev;

  void init() { next = prev = this; }
  bool isEmpty() const { return next == this; }
  // Links this element right after pos.
  void insertAfter(DLink_t* pos)
  {
    next = pos->next;
    prev = pos;
    pos->next->prev = this;
    pos->next = this;
  }
  void addMostRecent(DLink_t* head) { insertAfter(head); }
  void addLeastRecent(DLink_t* head) { insertAfter(head->prev); }
  void unlink()
  {
    prev->next = next;
    next->prev = prev;
    init();
  }
};

// The record that holds a link at the given member.
#define DLINK_OWNER(linkP, Type, member) \
  (reinterpret_cast<Type*>(reinterpret_cast<char*>(linkP) - offsetof(Type, member)))
