// Test helper: console text without the time prefix that consprintf puts
// before each message ("Tue Dec 15 11:43:38 2026: ").
#pragma once

#include <string>

inline bool startsWithConsoleTime(const std::string& s, size_t at)
{
  if (s.size() < at + 26)
    return false;
  const char* p = s.c_str() + at;
  return p[3] == ' ' && p[7] == ' ' && p[10] == ' ' && p[13] == ':' && p[16] == ':' &&
         p[19] == ' ' && p[24] == ':' && p[25] == ' ';
}

inline std::string stripConsoleTimes(const std::string& s)
{
  std::string out;
  size_t at = 0;
  while (at < s.size()) {
    if (startsWithConsoleTime(s, at))
      at += 26;
    size_t nl = s.find('\n', at);
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    out.append(s, at, end - at);
    at = end;
  }
  return out;
}
