// The /dev/log listener.
#include "platform/syslogd/SyslogListener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

// Receives syslog datagrams on a UNIX socket and keeps them parsed in memory. A successful start
// binds the socket and launches a thread that polls it, parses each datagram and appends the
// result to a list under a mutex. waitFor and messages return copies of that list. The descriptor
// doubles as the stop signal: stop, which the destructor also runs, sets it to -1 and joins the
// thread.
SyslogMessage parseSyslogMessage(const std::string& raw)
{
  SyslogMessage m;
  size_t pos = 0;
  if (raw.size() > 2 && raw[0] == '<') {
    size_t close = raw.find('>');
    if (close != std::string::npos) {
      m.priority = std::atoi(raw.substr(1, close - 1).c_str());
      pos = close + 1;
    }
  }
  // The timestamp is 15 characters and a blank: "Dec 21 17:52:13 ".
  if (raw.size() >= pos + 16 && raw[pos + 3] == ' ' && raw[pos + 15] == ' ')
    pos += 16;
  // For "<13>Dec 21 17:52:13 app: hi", pos is 4 after the priority and 20 after the timestamp, so
  // ident is "app" and text is "hi".
  size_t colon = raw.find(": ", pos);
  if (colon != std::string::npos) {
    m.ident = raw.substr(pos, colon - pos);
    m.text = raw.substr(colon + 2);
  } else {
    m.text = raw.substr(pos);
  }
  while (!m.text.empty() && (m.text.back() == '\n' || m.text.back() == '\0'))
    m.text.pop_back();
  return m;
}

SyslogListener::~SyslogListener() { stop(); }

bool SyslogListener::start(const std::string& p)
{
  struct sockaddr_un a {};
  // Equality is refused too, because strcpy also writes the terminating null.
  if (p.size() >= sizeof a.sun_path)
    return false;
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, p.c_str());
  unlink(p.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
    return false;
  }
  path = p;
  receiver = std::thread([this] { receive(); });
  return true;
}

void SyslogListener::stop()
{
  if (fd < 0)
    return;
  shutdown(fd, SHUT_RDWR);
  // The thread must see -1 and be joined before the close; otherwise it could poll a descriptor
  // number already reused elsewhere.
  int f = fd;
  fd = -1;
  if (receiver.joinable())
    receiver.join();
  close(f);
  unlink(path.c_str());
}

void SyslogListener::receive()
{
  char buf[8192];
  for (;;) {
    int f = fd;
    if (f < 0)
      return;
    struct pollfd pfd {f, POLLIN, 0};
    // The 50 ms limit brings the loop back to the descriptor check even when nothing arrives.
    if (poll(&pfd, 1, 50) <= 0)
      continue;
    ssize_t n = recv(f, buf, sizeof buf, 0);
    if (n <= 0)
      continue;
    std::lock_guard<std::mutex> g(mu);
    got.push_back(parseSyslogMessage(std::string(buf, n)));
  }
}

std::vector<SyslogMessage> SyslogListener::waitFor(size_t n, int timeoutMs)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      // This scope releases the lock before the sleep, so the receiver can append meanwhile.
      std::lock_guard<std::mutex> g(mu);
      if (got.size() >= n || std::chrono::steady_clock::now() >= end)
        return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<SyslogMessage> SyslogListener::messages()
{
  std::lock_guard<std::mutex> g(mu);
  return got;
}
