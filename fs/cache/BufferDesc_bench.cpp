// Block hits and misses per second through the block cache, on a file
// system of two "file" disks.  A hit makes an already valid 8 KB block
// valid again (the cache's look at its own state); a miss drops the block's
// data and reads it again through the stripe group's replicated read.
// Beside them, measured in the same run: an 8 KB pread of a file in tmpfs
// (the reference of a hit) and an 8 KB pread of the disk's backing file,
// which the kernel has cached (the reference of a miss).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "fs/cache/BufferTestEnv.h"

using namespace buftest;

namespace {

constexpr int HITS = 2000000;
constexpr int MISSES = 20000;

double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double preadRate(const char* path, int n)
{
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return 0;
  char buf[BLOCK];
  double t0 = now();
  for (int i = 0; i < n; i++)
    if (pread(fd, buf, BLOCK, off_t(i % 64) * BLOCK) != BLOCK)
      break;
  double t = now() - t0;
  close(fd);
  return n / t;
}

void run()
{
  BufferTestEnv::setUpFS();
  BufferTestEnv env;
  env.setUpFile();
  BufferDesc* d = env.block(0, twoCopies(100));
  if (d->makeBufferValid(nullptr, 0, 0, 0) != E_OK) {
    std::printf("the first read failed\n");
    return;
  }
  double t0 = now();
  for (int i = 0; i < HITS; i++)
    d->makeBufferValid(nullptr, 0, BLOCK, 0);
  double hits = HITS / (now() - t0);
  t0 = now();
  for (int i = 0; i < MISSES; i++) {
    d->discardBuffer();
    d->makeBufferValid(nullptr, 0, 0, 0);
  }
  double misses = MISSES / (now() - t0);

  std::string tmpfsFile = "/dev/shm/karv-buffer-bench-" + std::to_string(getpid());
  int fd = open(tmpfsFile.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  std::string block(64 * BLOCK, 'b');
  bool wrote = fd >= 0 && write(fd, block.data(), block.size()) == (ssize_t)block.size();
  if (fd >= 0)
    close(fd);
  double tmpfs = wrote ? preadRate(tmpfsFile.c_str(), HITS / 10) : 0;
  unlink(tmpfsFile.c_str());
  double backing = preadRate(BufferTestEnv::files[0].c_str(), MISSES);

  std::printf("block cache hits:   %12.0f per second  (tmpfs 8 KB pread: %12.0f per second)\n",
              hits, tmpfs);
  std::printf("block cache misses: %12.0f per second  (8 KB pread of the disk file: %12.0f "
              "per second)\n",
              misses, backing);
  env.tearDownFile();
}

}  // namespace

int main(int argc, char** argv)
{
  (void)argc;
  (void)argv;
  diskTestMain([](void*) {
    run();
    diskTestEnd(0);
  });
}
