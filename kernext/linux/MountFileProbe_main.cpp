// The calls of the mount's tests that no ordinary program makes as the
// tests need them: a directory listed with getdents64 buffers of a few
// entries (another process adding names between the calls if asked), a
// truncate and sync through an open descriptor, a hole punched through a
// descriptor of either access.
//   karv_mount_probe list DIR BUFFER_BYTES [NAMES_ADDED_PER_CALL]
//   karv_mount_probe ftruncate FILE SIZE
//   karv_mount_probe punch FILE OFFSET LENGTH ro|rw
// list prints one name a line; ftruncate prints the size fstat gives after
// the sync; punch prints "ok".  A refused call prints its errno's name and
// exits 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int refused(const char* call)
{
  const char* name = strerrorname_np(errno);
  std::printf("%s\n", name != nullptr ? name : "unknown");
  std::fprintf(stderr, "%s: %s\n", call, std::strerror(errno));
  return 1;
}

int usage()
{
  std::fprintf(stderr,
               "usage: karv_mount_probe list DIR BUFFER_BYTES [NAMES_ADDED_PER_CALL]\n"
               "       karv_mount_probe ftruncate FILE SIZE\n"
               "       karv_mount_probe punch FILE OFFSET LENGTH ro|rw\n");
  return 2;
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// The adding process: for each byte read from the pipe, perCall new
// files in dir, then one byte back when they are there.
[[noreturn]] void addNames(const std::string& dir, int perCall, int in, int out)
{
  char c;
  int next = 0;
  while (read(in, &c, 1) == 1) {
    for (int k = 0; k < perCall; k++, next++) {
      std::string path = dir + "/added-" + std::to_string(next);
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
      if (fd < 0) {
        std::perror(path.c_str());
        _exit(1);
      }
      close(fd);
    }
    if (write(out, &c, 1) != 1)
      _exit(1);
  }
  _exit(0);
}

int list(const char* dir, size_t bufBytes, int perCall)
{
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return refused("open");
  int toAdder[2], fromAdder[2];
  pid_t adder = -1;
  if (perCall > 0) {
    if (pipe(toAdder) != 0 || pipe(fromAdder) != 0)
      return refused("pipe");
    adder = fork();
    if (adder == 0) {
      close(toAdder[1]);
      close(fromAdder[0]);
      close(fd);
      addNames(dir, perCall, toAdder[0], fromAdder[1]);
    }
    close(toAdder[0]);
    close(fromAdder[1]);
  }
  std::vector<char> buf(bufBytes);
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0)
      return refused("getdents64");
    if (n == 0)
      break;
    for (long at = 0; at < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf.data() + at);
      std::printf("%s\n", d->d_name);
      at += d->d_reclen;
    }
    char c = 'a';
    if (adder > 0 && (write(toAdder[1], &c, 1) != 1 || read(fromAdder[0], &c, 1) != 1)) {
      std::fprintf(stderr, "the adding process ended early\n");
      return 1;
    }
  }
  if (adder > 0) {
    close(toAdder[1]);
    int status = 0;
    waitpid(adder, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return 1;
  }
  return close(fd) == 0 ? 0 : refused("close");
}

int ftruncateAndSync(const char* file, off_t size)
{
  int fd = open(file, O_RDWR);
  if (fd < 0)
    return refused("open");
  if (ftruncate(fd, size) != 0)
    return refused("ftruncate");
  if (fsync(fd) != 0)
    return refused("fsync");
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return refused("fstat");
  std::printf("%lld\n", (long long)st.st_size);
  return close(fd) == 0 ? 0 : refused("close");
}

int punch(const char* file, off_t offset, off_t length, bool readOnly)
{
  int fd = open(file, readOnly ? O_RDONLY : O_RDWR);
  if (fd < 0)
    return refused("open");
  if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0)
    return refused("fallocate");
  std::printf("ok\n");
  return close(fd) == 0 ? 0 : refused("close");
}

}  // namespace

int main(int argc, char** argv)
{
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "list" && (argc == 4 || argc == 5))
    return list(argv[2], std::strtoul(argv[3], nullptr, 10), argc == 5 ? std::atoi(argv[4]) : 0);
  if (cmd == "ftruncate" && argc == 4)
    return ftruncateAndSync(argv[2], std::strtoll(argv[3], nullptr, 10));
  if (cmd == "punch" && argc == 6)
    return punch(argv[2], std::strtoll(argv[3], nullptr, 10), std::strtoll(argv[4], nullptr, 10),
                 std::string(argv[5]) == "ro");
  return usage();
}
