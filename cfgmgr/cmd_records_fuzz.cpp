// Fuzz target: the records of a command's call-back connection.  The first
// byte picks the side.  The program's side: a print record as the daemon
// sends it (header, print words, format, arguments), rendered as the
// program shows it.  The daemon's side: the program's answers as the
// daemon reads them off the connection (argument and descriptor blocks,
// yes/no, line and edit answers).
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClientFormat.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/FuzzSupport.h"

namespace {

enum Side { PrintRecord, Params, DiskDesc, YesNo, Line, Edit, Sides };

constexpr int TEST_PID = 4242;   // the program's pid that the blocks must carry

void programSide(const uint8_t* data, size_t size)
{
  if (size < (size_t)CMD_PRINT_HEAD_SIZE || size > (size_t)CMD_PRINT_HEAD_SIZE + CMD_MAX_ANSWER)
    return;
  // The record in a buffer of its own length, as the program reads it.
  unsigned char* rec = (unsigned char*)std::malloc(size);
  std::memcpy(rec, data, size);
  CmdHeader h = decodeCmdHeader(rec);
  int used = 0;
  char out[CMD_PRINT_BUF_SIZE * 2];
  if (printRecordText(rec, (int)size, &used, out, sizeof out) == 0)
    fuzzKeep(h.type + std::strlen(out) + (size_t)used);
  std::free(rec);
}

void daemonSide(int side, const uint8_t* data, size_t size)
{
  int peer;
  int fd = fuzzSocketWith(data, size, &peer);
  if (fd < 0)
    return;
  char* block = nullptr;
  switch (side) {
    case Params: {
      int argc, length;
      if (getParams(fd, TEST_PID, &argc, &block, &length) == 0)
        fuzzKeep(std::strlen(block) + argc);
      break;
    }
    case DiskDesc:
      if (getDiskDesc(fd, TEST_PID, &block) == 0)
        fuzzKeep(std::strlen(block));
      break;
    case YesNo: {
      unsigned answer;
      if (cgetyesno(&answer, fd, 0, 0, "%s?", "really") == 0)
        fuzzKeep(answer);
      break;
    }
    case Line: {
      char line[128];
      if (cgets(line, sizeof line, fd, 0, 0, "%s: ", "name") == 0)
        fuzzKeep(std::strlen(line));
      break;
    }
    case Edit: {
      char text[256];
      if (cedits(text, sizeof text, fd, "the text") == 0)
        fuzzKeep(std::strlen(text));
      break;
    }
  }
  std::free(block);
  close(fd);
  close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzInput in{data, size};
  int side = in.take() % Sides;
  if (side == PrintRecord)
    programSide(in.data, in.size);
  else
    daemonSide(side, in.data, in.size);
  return 0;
}
