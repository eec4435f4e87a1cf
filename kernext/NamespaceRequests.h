// The module's namespace requests to the daemon: create, mkdir, symlink,
// link, rmdir, remove, rename, the restore path's create-mix and the inode
// delete by id.  The daemon makes every change; the module refuses what it
// can without it and takes over what the daemon hands back for a new file.
#pragma once

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"

class KernelOperation;
class OpenFile;
class OpenInstance;
struct ext_cred_t;
struct zelt_iattr;
struct zeltVfsData_t;

// The new file's FileUID into *uidP (in: the caller's), its OpenFile and
// OpenInstance when asked for (non-null); outputs only on success.
Errno kKVLCreate(KernelOperation* kop, FileUID dir, char* name, int createFlags, ext_cred_t* cred,
                 unsigned mode, unsigned umask, unsigned long long rdev, OpenFile** ofP,
                 OpenInstance** oiP, FileUID* uidP);
Errno kKVLMkdir(KernelOperation* kop, FileUID parent, char* name, unsigned mode, unsigned umask,
                ext_cred_t* cred, OpenFile** ofP, FileUID* uidP);
Errno kKVLSymlink(KernelOperation* kop, FileUID dir, char* name, char* target, ext_cred_t* cred,
                  OpenFile** ofP, FileUID* uidP);
Errno kKVLLink(KernelOperation* kop, FileUID dir, char* name, FileUID target, ext_cred_t* cred,
               OpenFile** ofP);
Errno kKVLRmdir(KernelOperation* kop, FileUID parent, char* name, FileUID victim,
                ext_cred_t* cred);
Errno kKVLRemove(KernelOperation* kop, FileUID dir, char* name, FileUID file, ext_cred_t* cred,
                 unsigned removeFlags);
Errno kKVLRename(KernelOperation* kop, FileUID srcDir, char* srcName, FileUID srcFile,
                 FileUID dstDir, char* dstName, FileUID dstFile, ext_cred_t* cred);
Errno kKVLCreateMix(KernelOperation* kop, FileUID dir, char* name, int arg, ext_cred_t* cred,
                    const char* symlinkTarget, zelt_iattr* attrs);
Errno kKVLInodeDelete(KernelOperation* kop, FileUID* file, unsigned async, ext_cred_t* cred,
                      zeltVfsData_t* vfs);
