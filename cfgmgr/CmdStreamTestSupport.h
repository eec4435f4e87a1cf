// Tests: the command program's standard error as a pipe, and the text that
// the print records sent to it show.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cfgmgr/ClientFormat.h"
#include "cfgmgr/CmdFormat.h"

inline std::string printRecordsText(const std::string& records)
{
  std::string text;
  auto* p = reinterpret_cast<const unsigned char*>(records.data());
  int left = (int)records.size(), used = 0;
  char line[CMD_PRINT_BUF_SIZE];
  while (left > 0 && printRecordText(p, left, &used, line, sizeof line) == 0) {
    text += line;
    p += used;
    left -= used;
  }
  return text;
}

struct ErrStream {
  int fds[2];
  ErrStream() { EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0); }
  ~ErrStream()
  {
    close(fds[0]);
    close(fds[1]);
  }
  int fd() const { return fds[1]; }
  // What was printed since the last take.
  std::string take()
  {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      s.append(buf, size_t(n));
    return printRecordsText(s);
  }
};
