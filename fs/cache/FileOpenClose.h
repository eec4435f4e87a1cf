// Opening and closing files in the daemon (FileOpenClose.cpp): the kernel's
// open, close and inode-delete requests, the opens of daemon components,
// and the deferred deletions after recovery.  The instance's own close
// steps are members of OpenInstance.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"

class OpenFile;
class OpenInstance;
class StripeGroup;
struct ext_cred_t;

// The Linux open flags the daemon's open acts on.
constexpr int KO_READ = 0x0001, KO_WRITE = 0x0002, KO_SET_TIMES = 0x0040, KO_EXCL = 0x0080,
              KO_TRUNC = 0x0200, KO_RDWR_INTENT = 0x0400, KO_DIRECT = 0x4000;
// Close flags: treat the instance as written; keep the last block while
// the metanode token is below ww.
constexpr int CLOSE_AS_WRITTEN = 0x2, CLOSE_NO_SHRINK_BELOW_WW = 0x400;
// A writing or truncating open of a file in data shipping.
constexpr Errno E_TXTBSY = (Errno)26;

enum KVL_Open_Mode { OpenOrdinary = 0, OpenForNFS = 1 };

// An open instance of the file (its generation returned in fileId); no
// access check: the kernel module makes it.
Errno KVLOpen(StripeGroup* sgP, FileUID* fileId, int flags, KVL_Open_Mode mode, ext_cred_t* credP,
              void* mapPointer, OpenInstance** out, unsigned int dataManagementCaller,
              int recordSize, unsigned int recordFlags);
// Ends the open and deletes the instance (also when the clean-up failed);
// 666 on a panicked file system, the instance left open.
Errno KVLClose(OpenInstance* oiP, int closeFlags);
// Opens and closes a file that the kernel forgot, so that its last close
// runs here.
Errno KVLInodeDelete(StripeGroup* sgP, FileUID* fileId, int flags, KVL_Open_Mode mode,
                     ext_cred_t* credP);
// An unlinked file whose destruction waits for a last close that no user
// is left to make (the kernel's node gone too) has that close run here.
void destroyIfUnused(OpenFile* ofP);
// A removal that this thread serves for this node's kernel names a file of
// the kernel's: the kernel learns from the answer that the link went and
// ends its node of the file as an unlinked inode's, whose inode delete runs
// the file's last close then.  While the scope lasts, a last close of that
// file here has no need to ask the kernel to let its node go.
class KernelRemovalScope {
 public:
  explicit KernelRemovalScope(const FileUID& victim);
  ~KernelRemovalScope();
  KernelRemovalScope(const KernelRemovalScope&) = delete;
  KernelRemovalScope& operator=(const KernelRemovalScope&) = delete;

 private:
  FileUID victim_;   // a copy: the removal may follow the name to another file
  uintptr_t was_;
};
// Whether uid is the file (same generation) that the kernel's removal
// served by this thread names.
bool removedForItsKernel(const FileUID& uid);
// Shrinks the last block that a close of the file left whole while the
// blocks below it waited for their space (nothing when none was left).
Errno shrinkLeftByClose(OpenFile* ofP);
// Finishes the deletions and creations a failed node left in the inode map.
void KVLDoDeferredDeletions(StripeGroup* sgP);
// The file system's recovery-log entries that name inode (always 0).
Errno CheckLogFile(StripeGroup* sgP, int inode, int* count);
