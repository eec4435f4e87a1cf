// The reference the control-device benchmarks are judged against: a raw
// ping-pong between two processes over a shared word, each side sleeping on
// a futex until the other wakes it, which is the least one request and its
// reply can cost on this machine.
#pragma once

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

// Microseconds per round trip (one wake-up each way), or -1.
inline double futexPingPongMicros(int rounds)
{
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED)
    return -1;
  uint32_t* word = static_cast<uint32_t*>(page);
  auto waitFor = [word](uint32_t want) {
    for (;;) {
      uint32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
      if (v == want)
        return;
      ::syscall(SYS_futex, word, FUTEX_WAIT, v, nullptr, nullptr, 0);
    }
  };
  auto set = [word](uint32_t v) {
    __atomic_store_n(word, v, __ATOMIC_RELEASE);
    ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  };
  pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < rounds; i++) {
      waitFor(2 * uint32_t(i) + 1);
      set(2 * uint32_t(i) + 2);
    }
    ::_exit(0);
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) {
    set(2 * uint32_t(i) + 1);
    waitFor(2 * uint32_t(i) + 2);
  }
  auto t1 = std::chrono::steady_clock::now();
  ::waitpid(child, nullptr, 0);
  ::munmap(page, 4096);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds;
}
