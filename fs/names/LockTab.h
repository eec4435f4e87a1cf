// The lock table of a namespace operation that changes several files: one
// entry (with its own operation context) per file, locked in ascending
// inode order so that every operation on the node takes file locks in the
// same order; it also lets go and starts again for a stronger lock or an
// SMB oplock that another client must give back first.
#pragma once

#include <climits>
#include <cstdint>

#include "fs/names/FSOperation.h"

constexpr int MAX_LOCKTAB = 12;
constexpr int MAX_OIDEFER = 10;
// An SMB oplock must be broken before the open can go on.
constexpr Errno E_OPLOCK_BREAK = 243;
// Oplock breaks that one lockAll waits for before it gives up with E_AGAIN.
constexpr int MAX_OPLOCK_RESTARTS = 100;

// Lock flags of the namespace operations (multi-acquire row in the top byte).
constexpr int LT_DIR_FLAGS = 0xB002000;
constexpr int LT_OPEN_FLAGS = 0x6000000;
constexpr int LT_CREATE_FLAGS = 0x5000000;

class LockTabEntry {
 public:
  int32_t birthday;
  int32_t fileCounted;
  int32_t locked;
  FileUID fileId;
  OperationLockMode olm;
  int lmNeed;
  int32_t lockFlags;
  FSOperation* opP;
  int32_t ownOp;

  LockTabEntry(const FileUID& fid, OperationLockMode o, int lm, FSOperation* op, int flags);
  virtual ~LockTabEntry();
  virtual Errno lock(StripeGroup* sg) = 0;
  virtual void ldestroy() {}
  virtual Errno oplockbreak() { return E_INVAL; }
  virtual OpenInstance* extractOI() { return nullptr; }

  Errno allocOp();
  void lrelease();
  void brelease();

 protected:
  void countFile();
  Errno lockPlain(StripeGroup* sg, int flags, OpenFile** ofPP);
};

class DirLTE : public LockTabEntry {
 public:
  OpenFile** ofPP;
  DirLTE(const FileUID& fid, OperationLockMode o, int lm, FSOperation* op, OpenFile** ofPP,
         int flags);
  Errno lock(StripeGroup* sg) override;

 private:
  Errno lockOnce(StripeGroup* sg, bool* copiedP);
};

class FileLTE : public LockTabEntry {
 public:
  OpenFile** ofPP;
  FileLTE(const FileUID& fid, FSOperation* op, OpenFile** ofPP, int flags);
  Errno lock(StripeGroup* sg) override;
};

class ReadLTE : public LockTabEntry {
 public:
  OpenFile** ofPP;
  ReadLTE(const FileUID& fid, FSOperation* op, OpenFile** ofPP, int flags);
  Errno lock(StripeGroup* sg) override;
};

class InstLTE : public LockTabEntry {
 public:
  uint32_t noOplockCheck;
  int64_t allocCookie;
  OpenInstancePurpose purpose;
  OpenInstance** oiPP;
  InstLTE(const FileUID& fid, FSOperation* op, int64_t cookie, OpenInstancePurpose p,
          OpenInstance** oiPP, uint32_t noOplockCheck, int flags);
  void ILTECreate(int64_t cookie, OpenInstancePurpose p, OpenInstance** oiPP,
                  uint32_t noOplockCheck);
  Errno lock(StripeGroup* sg) override;
  void ldestroy() override;
  Errno oplockbreak() override;
  OpenInstance* extractOI() override;
};

class LockTab {
 public:
  enum AddOption { permanent = 0, transient = 1 };

  int32_t nextBirthday;
  int32_t nEntries;
  LockTabEntry* entries[MAX_LOCKTAB];
  int32_t nDefer;
  int32_t anyCounted;
  OpenInstance* deferredOI[MAX_OIDEFER];

  LockTab();
  ~LockTab();
  LockTab(const LockTab&) = delete;
  LockTab& operator=(const LockTab&) = delete;

  void add(LockTabEntry* e, AddOption opt);
  void del(int inodeNum);
  Errno lockAll(StripeGroup* sg);
  Errno upgradeLock(StripeGroup* sg, int inodeNum, int newMode);
  LockTabEntry* lookup(int inodeNum);
  void releaseTransients();
  void releaseAll();
  void destruct();

 private:
  Errno sortEntries();
  int prepareRelock();
  Errno lockFrom(StripeGroup* sg, int k);
};

// The SMB oplock test of an open, by the file's share and oplock locks:
// without waiting (0, or nonzero when another client's oplock must
// be broken first), and the break with its wait.  Both run under the
// file's object mutex.
Errno oplockOpenNonBlockingM(OpenInstance* oiP, int accessMode);
Errno oplockOpenM(OpenInstance* oiP, int accessMode);
