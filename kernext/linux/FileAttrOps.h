// The per-file command multiplexer of the user library's vrfattr call
// (zelt_ops slot 24) and the state of one call that its commands share.
#pragma once

#include "classes/basic/Errno.h"
#include "kernext/KernelFileLock.h"

class KernelOperation;
struct KARVVInfo;
struct ext_cred_t;
struct zeltNode_t;
struct zeltVfsData_t;

// Results of the commands beyond the common codes.
constexpr Errno E_BAD_SNAP_IDENT = Errno(190), E_BAD_IFILE_MAGIC = Errno(192),
                E_IATTR_CHECKSUM = Errno(193), E_RESTORE_NOT_RDONLY = Errno(197);
// The two answers that reach the caller as -1 unconverted.
constexpr Errno FATTR_MINUS_ONE = Errno(-1);

struct FattrCall {
  KernelOperation* kop;
  zeltVfsData_t* vfs;
  zeltNode_t* node;
  KARVVInfo* vinfo;          // null only for GET_REPL_FACTORS and the attribute commands
  int openFlags;             // bit 0 read, bit 1 write
  int code;
  void* a1;
  void* a2;
  ext_cred_t* cred;
  OpenFile* of = nullptr;    // the one file a command locks
  WhatLocked wl;
  bool resultToA2 = false;   // the command's main step ran: its result goes to a2 too
};

// Whether the code is one of the commands the module serves (others: 22).
bool fattrServed(int code);
// The inode scan, the by-inode commands and the attribute images.
Errno fattrRestoreCommand(FattrCall& c);
// The commands that name their file by inode number (ByInodeOps.cpp):
// directory blocks and entries, data, link targets, attribute images.
Errno fattrByInodeCommand(FattrCall& c);
struct zelt_ifile;
// The record at the first address, its kernel word cleared (192 for a bad
// magic number when checked).
Errno copyInIfile(FattrCall& c, zelt_ifile* f, bool checkMagic);
// ZELT_IOPEN's creation or truncation for a restore: the inode of the
// record's attribute record made under the call's directory node.
Errno iopenCreate(FattrCall& c, zelt_ifile* f, int openFlags);

// The per-file-system commands (zelt_ops slot 25, FsAttrOps.cpp) and the
// handle of a file system's snapshot (0 or 190).
struct zelt_fssnap_handle;
class StripeGroup;
int zeltFsAttr(int code, void* handle);
Errno initFsSnapHandle(StripeGroup* sg, int snapId, zelt_fssnap_handle* h);

// The result is the system's Errno converted for the caller, or -1 for a
// buffering value below -1 and GET_BUFFERING without an address.
int zeltFattr(zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vinfo, int openFlags, int code,
              void* a1, void* a2, ext_cred_t* cred);
