// The client side of the control device /dev/qd0, used by every daemon thread
// and command program to make kernel calls.  The host serves the device as a
// UNIX-domain stream socket; each calling thread has its own connection, made
// on first use, and the host serves it on a host thread of its own.
//
// A call writes the request code and the argument word into the
// connection's call area, which the host mapped for it, and sleeps on a
// futex word of the area until the host's kernel thread writes the reply
// (both sides spin briefly first).  For most codes the argument word is the
// address of an argument block of five pointer-sized words in the caller's
// memory, which the host copies in itself (a bad address gives the copy
// error, as a kernel's copy would); qdCall builds such a block.  While the
// call runs the host may pass memory-file descriptors, which are mapped here
// at the fixed address the host names (MAP_FIXED_NOREPLACE), or ask for an
// unmap; both finish before the call returns.  A signal handler that runs
// while the call waits interrupts it, also one installed with SA_RESTART (the
// wait is a timed one): the host is told, and an interruptible wait there
// then ends with 4.  The wait looks for the host's end a few times a second,
// so a call whose host has gone fails within a second.
#pragma once

#include <cstdint>

// A kernel-call argument block: five pointer-sized words.
struct QdArgs {
  long w[5];
};

namespace QdDevice {

// The path of the control device (a setting; default "/dev/qd0", or the
// environment variable KARV_QD_PATH when set).  Takes effect for connections
// made afterwards.
void setPath(const char* path);
const char* path();

// One kernel call: returns the dispatcher's result unchanged and sets errno to
// the errno the handler left (0 when it set none).  When the device cannot be
// reached the result is -1 and transportError() gives the reason (an errno).
long ioctl(unsigned code, unsigned long arg);

// ioctl with the address of args as its argument: the block's words travel
// with the request, so the host need not read the caller's memory for them.
long call(unsigned code, const QdArgs& args);

// Sends one kernel call with argument block args and returns at once: its
// answer is not waited for, and the thread's next call, or settle(), first
// waits for it.  For a call whose result the caller drops and that reads
// nothing of the caller's that may change before the caller settles.  0, or
// -1 when the device cannot be reached (transportError() gives the reason).
long post(unsigned code, const QdArgs& args);

// Keeps one call like post's back instead of sending it: about names the
// one object of the caller's it reads.  The thread's next call, post or
// hold of another, its next settle(), or a settleAbout(about) sends it
// first.  For a call that a later one of the same object joins (takeHeld).
// 0, or -1 when the device cannot be reached.
long hold(unsigned code, const QdArgs& args, const void* about);

// Takes the call of code about that object back, when one is held: true
// and its argument block in *argsP, which the caller then sends itself.
bool takeHeld(unsigned code, const void* about, QdArgs* argsP);

// Sends the call held back, if any, and returns once the call this thread
// posted, if any, was answered.
void settle();

// As settle() where no call is held back or the held one reads obj; else the
// held call stays back and only a posted call is waited for.
void settleAbout(const void* obj);

// The errno of the last transport failure of this thread, 0 when the last
// call reached the host.
int transportError();

// Whether addr lies in a region mapped here from the host (memory the host
// reaches at the same address).
bool isSharedWithHost(const void* addr);

// Set by the daemon's display of waiting threads: the calling thread waits
// for a late answer (text says for which), and true when it is shown so,
// or its wait ended (text null).  Null in other programs.
extern bool (*lateAnswerShown)(const char* text);

// Closes this thread's connection (the next call makes a new one).  Threads
// that end close theirs by themselves; a forked child starts without any.
void closeThread();

}  // namespace QdDevice

// Calls code with an argument block of the given words (unused ones 0).
inline long qdCall(unsigned code, long w0 = 0, long w1 = 0, long w2 = 0,
                   long w3 = 0, long w4 = 0)
{
  return QdDevice::call(code, QdArgs{{w0, w1, w2, w3, w4}});
}
