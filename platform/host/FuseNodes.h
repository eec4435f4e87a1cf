// The layer's side of the module's nodes for the FUSE requests: node ids,
// attributes as Linux shows them, the kernel's lookup counts and the VFS's
// permission questions (FuseNodes.cpp).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/host/FuseRequests.h"

namespace host {

// The node of a node id: null when the session has no root, the id is not
// the kernel's, or the file it names is gone (*goneP, when given, tells
// that: another file of its inode number holds the node now).
cxiNode_t* nodeOf(HostSession* s, fuse_ino_t ino, bool* goneP = nullptr);
// The OS inode of a node id other than the root's, whatever file it holds
// now (null: not an id of the kernel's), and whether the id's file is gone.
void* osNodeOf(HostSession* s, fuse_ino_t ino, bool* goneP = nullptr);
// The node of a node id whatever file it holds now: the close of an open
// made while it held the id's.
cxiNode_t* heldNodeOf(HostSession* s, fuse_ino_t ino);
// The attributes last given of a file gone, which has no links: false when
// the id is not one of a gone file.
bool goneAttrs(HostSession* s, fuse_ino_t ino, struct stat* st);
// The node id the kernel knows the OS inode's file by now (0: none).
fuse_ino_t kernelId(HostSession* s, void* osNodeP);
// One more lookup of the kernel's of the entry's file, whose OS inode
// reference it holds: its node id (a new one for a file not held yet, or
// apart: a directory the kernel still holds by a name it cannot move, whose
// earlier id goes on serving that name).
fuse_ino_t countLookup(HostSession* s, void* osNodeP, const fuse_entry_param& e,
                       bool apart = false);
// The session, mount and node of a request's node id, or the error already
// replied: goneErr for an id whose file is gone (none for 0, which gone
// tells, for the caller to answer as a removed file does).
struct Target {
  HostSession* s;
  void* vfs;
  cxiNode_t* node;
  bool gone;
};
bool target(fuse_req_t req, fuse_ino_t ino, Target* t, int goneErr = ESTALE);
void toStat(const cxiVattr_t& va, struct stat* st);
// The attributes of a node and, when genP is given, its file's generation.
int getattrOf(void* vfs, cxiNode_t* node, struct stat* st, uint64_t* genP = nullptr);
// An entry's attributes and generation.  The layer gives a new file the OS
// inode of an inode number it still has (Linux's inode cache is keyed the
// same way), so its node id may be one the kernel still holds for an
// earlier file of that number that another node removed.  With the
// generation the kernel retires its inode of the earlier file and makes a
// new one; without it the new file took over the earlier one's inode and
// names (a directory then stood in two places, and a rename met ESTALE).
int entryAttrs(void* vfs, cxiNode_t* node, fuse_entry_param* e);
// A name in a directory: its node id and node, the name, and the counts of
// invalidations, of all and of attributes, before the module was asked
// about it.
struct NameOf {
  fuse_ino_t dir;
  cxiNode_t* dirNode;
  const char* name;
  uint64_t since;
  uint64_t attrsSince;
};
// Replies the entry of a referenced OS inode under its name, whose reference
// the kernel's lookup count now holds; an error reply gives it back.
void replyEntry(fuse_req_t req, HostSession* s, void* vfs, void* osNodeP, cxiNode_t* node,
                const NameOf& name);
void forgetNode(HostSession* s, fuse_ino_t ino, uint64_t n);
// Write and search permission on a directory, as the VFS asks before a
// name is made or removed in it.
int mayChangeIn(void* vfs, cxiNode_t* dir, ext_cred_t* cred);
// Unlink (slot ZELT_REMOVE) or rmdir of name in dir for a kernel request,
// after the VFS's permission check: 0 or the module's error.
int removeChild(void* vfs, cxiNode_t* dir, const char* name, ext_cred_t* cred, int slot);
// What a write or a truncation by cred takes from a regular file, as Linux
// takes it: set-user-id always, set-group-id with group execute or when the
// writer is not in the file's group; nothing for root.  0 or the module's
// error.
int killPrivs(void* vfs, cxiNode_t* node, const ext_cred_t* cred);
// Whether the OS inode is known to have no security.capability, which a
// write takes away (OSNodes.cpp): a look at the file's attribute begins and
// ends (none: it has none); a set of a security. attribute and any notice
// that the node is stale forget what a look found, or is finding.
bool knownWithoutCapability(void* osNodeP);
void beginCapabilityLook(void* osNodeP);
void endCapabilityLook(void* osNodeP, bool none);
void forgetCapability(void* osNodeP);
// Whether the OS inode is known to be bare: neither a named attribute nor
// an access ACL, as the module's attributes of the file last said (a look
// around each request for them); looks and forgetting as above, and any
// change the module makes to the OS inode's attributes forgets too.
bool knownBare(void* osNodeP);
void beginBareLook(void* osNodeP);
void endBareLook(void* osNodeP, bool bare);
void forgetBare(void* osNodeP);
// The count of attribute invalidations (attrInvalidations, FuseNotify.h) at
// the latest that made the kernel's attributes of the OS inode stale
// (OSNodes.cpp).
void noteAttrsStale(void* osNodeP, uint64_t count);
uint64_t attrsStaleAt(void* osNodeP);
// A request of the kernel's on the OS inode begins and ends being served
// (OSNodes.cpp): the daemon's updates of the inode meanwhile may be that
// request's.  When its answer tells the kernel of them (answersAttrs) no
// notice goes; else the kernel is told at its end that its attributes of
// the inode are stale.
void beginNodeRequest(void* osNodeP);
void endNodeRequest(void* osNodeP, bool answersAttrs);

}  // namespace host
