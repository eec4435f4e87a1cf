// The test programs' page faulter: a thread that touches random pages of a
// shared mapping of a file, each round's pages dropped first (unmapped,
// then out of the page cache) so that every touch is a page-in.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <thread>

class PageFaulter {
 public:
  // False when the file cannot be mapped (errno says why).
  bool start(int fd, size_t size)
  {
    page = size_t(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED || size < page)
      return false;
    map = static_cast<char*>(m);
    length = size;
    worker = std::thread([this, fd] { run(fd); });
    return true;
  }
  ~PageFaulter()
  {
    if (worker.joinable())
      stop();
  }
  // The pages touched.
  long stop()
  {
    stopping = true;
    worker.join();
    munmap(map, length);
    return faults.load();
  }

 private:
  void run(int fd)
  {
    unsigned seed = 1;
    while (!stopping) {
      madvise(map, length, MADV_DONTNEED);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      for (int i = 0; i < 64 && !stopping; i++, faults++)
        (void)*static_cast<volatile char*>(map + size_t(rand_r(&seed)) % (length / page) * page);
    }
  }

  char* map = nullptr;
  size_t length = 0, page = 0;
  std::atomic<bool> stopping{false};
  std::atomic<long> faults{0};
  std::thread worker;
};
