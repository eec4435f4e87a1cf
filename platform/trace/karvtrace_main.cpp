// karvtrace: the trace device stand-in.  "karvtrace mkdev PATH" makes the
// FIFO that the daemon writes its records to (one write per record, so
// records never mix); "karvtrace read PATH" prints each record on a line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "platform/trace/TraceReader.h"

static int readDevice(const char* path)
{
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "karvtrace: cannot open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  std::vector<uint8_t> pending;
  uint8_t buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    pending.insert(pending.end(), buf, buf + n);
    std::vector<TraceRecord> recs;
    bool bad;
    size_t used = splitTraceRecords(pending.data(), pending.size(), &recs, &bad);
    for (const TraceRecord& r : recs)
      std::printf("%s\n", formatTraceRecord(r).c_str());
    std::fflush(stdout);
    if (bad) {
      std::fprintf(stderr, "karvtrace: bad record header at byte %zu\n", used);
      return 2;
    }
    pending.erase(pending.begin(), pending.begin() + used);
  }
  close(fd);
  return 0;
}

int main(int argc, char** argv)
{
  if (argc == 3 && std::strcmp(argv[1], "mkdev") == 0) {
    if (mkfifo(argv[2], 0600) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "karvtrace: cannot make %s: %s\n", argv[2], std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "read") == 0)
    return readDevice(argv[2]);
  std::fprintf(stderr, "Usage: karvtrace mkdev|read PATH\n");
  return 1;
}
