// Where the debug print of a value class goes.  The display and dump
// operations print through dprintf or dcprintf; each also has a form that
// takes a DumpOut, so that a caller (or a test) can collect the text.
#pragma once

class DumpOut {
 public:
  typedef void (*Sink)(void* arg, const char* text);

  DumpOut(Sink sink, void* arg) : sink(sink), arg(arg) {}

  static DumpOut debugOutput();          // dprintf of the calling thread
  static DumpOut channel(int socket);    // dcprintf to a command program

  void printf(const char* format, ...) const
      __attribute__((format(printf, 2, 3)));

 private:
  Sink sink;
  void* arg;
};
