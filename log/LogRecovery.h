// Replay of a failed node's log: two passes over its records, the first to
// find the last complete record and the LSN each block was last written at,
// the second to redo what the blocks on disk lack, over a small cache of
// metadata blocks that is written back through each block's flush callback.
#pragma once

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"
#include "log/LogFile.h"

// A log object in the shared segment (null when none can be had), and its
// end.
LogFile* newLogFile();
void deleteLogFile(LogFile* logP);

// Damage in a record that our writer never produces: reported to syslog
// with what was found; 214, which ends the replay of the log.
Errno logRecordDamaged(const char* what, LogRecordType type, long long lsn);

class LogRecovery {
 public:
  enum FlushCBReason { beforeWrite = 0, afterWrite = 1 };
  struct RecoveryBufferDesc;
  typedef RecoveryBufferDesc* Handle;
  typedef Errno (*FlushCB)(StripeGroup* sgP, LogRecovery* recP, FlushCBReason reason,
                           Buffer* bufP, Handle h, Errno ioResult, void* argP);

  struct RecoveryBufferDesc {
    RepDiskAddr addr;
    int nSectors = 0;
    int memIndex = -1;
    long long doneLsn = 0;
    bool dirty = false;
    bool wasWritten = false;
    bool incomplete = false;
    FlushCB flushCB = nullptr;
    void* flushArgP = nullptr;
    int auxNum = -1;
    RepDiskAddr auxAddr;
    RecoveryBufferDesc* hashNextP = nullptr;
  };
  struct RecoveryMemDesc {
    Buffer* bufP;   // one full block
    RecoveryBufferDesc* descP;
    bool referenced;
  };

  static constexpr int HASH_SIZE = 63;

  LogRecovery(StripeGroup* sgP, void* inodeRecoveryList);
  ~LogRecovery();

  // *needRecoveryP: 1 when records must be replayed (recover), 0 when the
  // log is already marked available.
  Errno open(int logGroup, const RepDiskAddr& logAddr, unsigned int* needRecoveryP);
  Errno recover(int nBuffers);
  LogFile* getLogFile() const { return logP; }
  void* getInodeRecoveryList() const { return inodeRecoveryList; }

  // For the redo routines.
  Errno setDoneLsn(const RepDiskAddr& addr, long long lsn);
  long long getDoneLsn(const RepDiskAddr& addr);
  Errno getData(const RepDiskAddr& addr, int nSectors, Buffer** bufPP, Handle* hP,
                BlockValidator validateFn, void* validateArgP, FlushCB flushCB,
                void* flushArgP, int auxNum, const RepDiskAddr& auxAddr);
  void makeBufDirty(Handle h);
  Errno lookupData(const RepDiskAddr& addr, Buffer** bufPP, Handle* hP);
  bool wasWritten(Handle h);
  RepDiskAddr getBufRepDA(Handle h);
  int getBufNSectors(Handle h);
  void getBufAuxData(Handle h, int* auxNumP, RepDiskAddr* auxAddrP);
  static Errno DefaultFlushCB(StripeGroup* sgP, LogRecovery* recP, FlushCBReason reason,
                              Buffer* bufP, Handle h, Errno ioResult, void* argP);

 private:
  RecoveryBufferDesc* findDesc(const RepDiskAddr& addr);
  RecoveryBufferDesc* findOrAddDesc(const RepDiskAddr& addr, int nSectors);
  Errno openLog(LogFile::RecoveryNeed* needP);
  Errno initBuffers(int n);
  Errno pass1(long long* lastGoodLsnP);
  Errno pass2(long long lastGoodLsn);
  Errno getFreeBuffer(int* memIndexP);
  Errno writeBuf(RecoveryBufferDesc* rbdP);
  Errno flushAllBufs();
  Errno verifyAllComplete();
  void validateHandle(Handle h);

  StripeGroup* sgP;
  LogFile* logP = nullptr;
  int logGroup = -1;
  const RepDiskAddr* logAddrP = nullptr;
  void* inodeRecoveryList;
  RecoveryBufferDesc* hash[HASH_SIZE] = {};
  RecoveryMemDesc* memP = nullptr;
  int nBuffers = 0;
  int nextBuffer = 0;
};
