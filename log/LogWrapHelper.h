// The log-wrap helpers, shared by every log of the node: eight threads that
// a running wrap asks to write logged objects beside it, and sixteen wrap
// buffers lent to the helpers and to appenders that help while they wait.
#pragma once

#include <cstdint>

#include "tasking/ThMutex.h"

class Buffer;

class LogFile;
class Thread;

class LogWrapHelper {
 public:
  static constexpr int N_HELPERS = 8;
  static constexpr int N_WRAP_BUFS = 16;
  static constexpr int WRAP_BUF_SIZE = 4096;

  struct HelperStuff {
    ThMutex* hMutexP;
    ThCond* hCondP;
    Thread* hThP;
    LogFile* lfP;            // the log to help; none while idle
    long long newTailLsn;
    int waiting;
  };

  // Once when the file-system layer starts: the buffers and the threads.
  static void classInit();
  // Once at daemon shutdown: waits for busy helpers and frees the buffers.
  static void classTerm();

  // A wrap buffer, or null when all are lent out; and its return.
  Buffer* newWrapBuf();
  void deleteWrapBuf(Buffer* bufP);
  // Hands a wrap's target to every idle helper.
  void startHelper(LogFile* lfP, long long newTailLsn);
  // A helper thread's wait for a log to help.
  LogFile* waitForWork(int helpId, long long* newTailLsnP);
  void workDone(int helpId);
  void display();
  void resetStats();

  // Until classInit no buffer is there to lend and no helper to start.
  StaticThMutex mutex;
  int running = 0;
  int nextWrapBuf = N_WRAP_BUFS;
  Buffer* logWrapHelperBuf[N_WRAP_BUFS] = {};
  int nLogWraps = 0, helpLogWrapTries = 0, nBufsObtained = 0, nBufsUnavail = 0;
  int nAssistLogWrap = 0, nWaitLogWrap = 0;
  int bufHWM = 0, nHelpersStarted = 0, nWrapsNoHelper = 0, helperHWM = 0;
  HelperStuff helpers[N_HELPERS] = {};
};

extern LogWrapHelper LWH;
