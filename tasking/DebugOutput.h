// Debug output of dump and debug routines: dprintf prints to the calling
// thread's destination, either its dump stream (a file) or, buffered in
// 4000-byte blocks, the command program that asked over its call-back
// connection.
#pragma once

#include <cstdarg>
#include <cstdio>

constexpr int DPRINTF_BUF_SIZE = 4000;
constexpr int DPRINTF_FLUSH_AT = 3991;
constexpr int DPRINTF_LINE_MAX = 2048;

// One command program's channel; channels stack per thread.
struct DprintfChannel {
  int socket;
  int pos;                       // bytes buffered
  DprintfChannel* below;
  char buf[DPRINTF_BUF_SIZE];
};

// The debug-output state of a thread.  Kept in a thread-local record until
// the thread object carries these two fields.
struct DebugOutputState {
  FILE* dumpStream = nullptr;
  DprintfChannel* channelTop = nullptr;
};
DebugOutputState& threadDebugOutput();

// Sets the calling thread's dump stream (null: none); returns the old one.
FILE* setDumpStream(FILE* stream);

int dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dcprintf(int socket, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The common body of dprintf (socket -1) and dcprintf.  (The C library
// owns the name vdprintf with this very signature.)
int vdcprintf(int socket, const char* format, va_list args);

// Pushes a channel for the socket; null when it cannot be allocated.
DprintfChannel* dprintfInit(int socket);
// Flushes, pops and frees the top channel.
void dprintfTerm();
// Sends the top channel's buffered text to its program.
void dprintfFlush();
// dprintfFlush when the top channel belongs to socket or there is none.
void dcflush(int socket);
