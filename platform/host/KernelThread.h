// The host's record of the thread it runs module code on: the kernel thread
// that serves one caller's connection, or one of the layer's own threads
// (kernel processes, the death watcher).  Small ids, caller identity, the
// kernel errno and the interrupt state of interruptible waits live here.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct cxiWaitElement_t;
namespace host {
class Connection;

struct KernelThread {
  int id = 0;                     // small kernel thread id, 1..32767
  Connection* conn = nullptr;     // the caller's connection, if serving one
  pid_t callerPid = -1;
  uid_t callerUid = 0;
  gid_t callerGid = 0;
  int callerTid = 0;
  bool fileRequest = false;       // serving a FUSE request of callerPid
  int kernelErrno = 0;
  bool interruptPending = false;  // guarded by the wait-event lock
  bool answered = false;          // a waker answered the running request
  // The argument block the running request sent beside it: what the
  // caller's memory held at argAddr when it made the call.
  bool argsInline = false;
  uint64_t argAddr = 0;
  int64_t argWords[5] = {};
  cxiWaitElement_t* waiting = nullptr;
  // Kept sleepers this thread has still to answer (see giveOwedAnswers);
  // only a thread that gives them at the end of each request owes any.
  bool owesAnswers = false;
  cxiWaitElement_t* owed = nullptr;
};

// The current thread's record, made on first use (a layer thread of its own).
KernelThread* currentKernelThread();
// Binds rec to the calling thread (the connection's server thread); ids are
// handed out here.
void bindKernelThread(KernelThread* rec);
void unbindKernelThread();

// Answers the kept sleepers that the thread owes: before it sleeps (also
// for a blocking mutex), when it lets a mutex of the module go and at the
// end of each request it serves.
void giveOwedAnswers(KernelThread* kt);

// Marks the thread interrupted and ends its interruptible wait, if any.
void interruptKernelThread(KernelThread* kt);
// Forgets an interrupt of an earlier request.
void clearInterrupt(KernelThread* kt);

// The host's own process id, read once (the C library asks the kernel at
// every getpid): the caller of the work the host does in its own context.
pid_t hostPid();

// Whether the thread acts for a caller (a connection's or a file request's).
inline bool actsForCaller(const KernelThread* kt) { return kt->conn || kt->fileRequest; }

// The thread acts for a caller while module code runs on its behalf: a file
// request's requester, or the host itself where a kernel would run the call
// in the context of the process that ended a mount.
class CallerScope {
 public:
  CallerScope(pid_t pid, uid_t uid, gid_t gid) : kt_(currentKernelThread()), was_(kt_->fileRequest)
  {
    kt_->callerUid = uid;
    kt_->callerGid = gid;
    kt_->callerPid = pid;
    kt_->callerTid = pid;
    kt_->fileRequest = true;
  }
  ~CallerScope() { kt_->fileRequest = was_; }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  KernelThread* kt_;
  bool was_;
};

// The first max supplementary groups of a caller with user id uid, from its
// thread's or process's /proc status file: how many were stored, or -1.
// They are read afresh at each call, since a process may drop groups at any
// time.  The super-user's are not read (0): every check of the module and
// the daemon lets user id 0 pass before it looks at a group.  A file whose
// task does not act as uid (another task that took the number) gives -1.
int readCallerGroups(uid_t uid, const char* statusPath, uint32_t* groups, int max);
// The same of thread tid, whose status file the calling thread keeps open
// until it serves another thread: each call reads it again.
int readThreadGroups(uid_t uid, pid_t tid, uint32_t* groups, int max);

int allocKernelThreadId();
void freeKernelThreadId(int id);

}  // namespace host
