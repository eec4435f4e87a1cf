// A tiny /dev/log listener, standing in for the system logger of a node:
// binds a UNIX datagram socket and keeps (or prints) every message.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SyslogMessage {
  int priority = -1;       // facility * 8 + severity
  std::string ident;       // the identity before ": "
  std::string text;        // the message itself
};

// "<pri>Mmm dd hh:mm:ss ident: text" as the C library sends it.
SyslogMessage parseSyslogMessage(const std::string& raw);

class SyslogListener {
 public:
  ~SyslogListener();
  // Binds path (replacing a stale socket file) and starts receiving.
  bool start(const std::string& path);
  void stop();
  // Waits up to timeoutMs until at least n messages arrived.
  std::vector<SyslogMessage> waitFor(size_t n, int timeoutMs = 2000);
  std::vector<SyslogMessage> messages();

 private:
  void receive();
  std::atomic<int> fd{-1};
  std::string path;
  std::thread receiver;
  std::mutex mu;
  std::vector<SyslogMessage> got;
};
