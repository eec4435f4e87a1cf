// Round trip of a null request, kernel thread to daemon handler and back:
// a host thread takes a mailbox, queues it, wakes a handler thread of the
// daemon and sleeps for the reply.  The time includes the caller's control
// device call that starts the request in the host.  Printed beside it: the
// call alone, and a posted call with the caller's wait for it.
#include <sched.h>

#include <chrono>
#include <cstdio>

#include "classes/basic/KxRequestCodes.h"
#include "tasking/MailboxTestRig.h"
#include "tasking/linux/FutexPingPong.h"

int main(int argc, char** argv)
{
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  mbrig::MailboxRig rig;
  std::string why;
  if (!rig.start(0, &why)) {
    std::fprintf(stderr, "cannot start: %s\n", why.c_str());
    return 1;
  }
  // The caller's own trip to the host, for comparison.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++)
    qdCall(KX_NO_OP);
  auto t1 = std::chrono::steady_clock::now();
  // A posted call and the wait for it, as a daemon thread that gives up a
  // lock after a posted update makes them.
  for (int i = 0; i < n; i++) {
    QdDevice::post(KX_NO_OP, QdArgs{});
    QdDevice::settle();
  }
  auto t1s = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++)
    if (mbrig::testCall(1, i) != 0) {
      std::fprintf(stderr, "request %d failed\n", i);
      break;
    }
  auto t2 = std::chrono::steady_clock::now();
  double call = std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
  double posted = std::chrono::duration<double, std::micro>(t1s - t1).count() / n;
  double trip = std::chrono::duration<double, std::micro>(t2 - t1s).count() / n;
  double ref = futexPingPongMicros(n);
  cpu_set_t cpus;
  int ncpu = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1)
      load = -1;
    std::fclose(f);
  }
  std::printf("processors this run may use: %d; load average %.1f\n", ncpu, load);
  std::printf("reference: two-process futex ping-pong: %.1f us\n", ref);
  std::printf("control-device call alone: %.1f us (%.1fx the ping-pong, goal 3x)\n", call, call / ref);
  std::printf("posted call and its settle: %.1f us (%.1fx the ping-pong)\n", posted, posted / ref);
  std::printf("null request round trip:   %.1f us (%.1fx the ping-pong, goal 2x; %.1f us beyond the call)\n",
              trip, trip / ref, trip - call);
  return rig.stop() == 0 ? 0 : 1;
}
