// String routines of the command and configuration code.
#include "classes/basic/ParseStr.h"

#include <cstring>

// Splits and searches option text without allocating: the pointers returned lead into the caller's
// string, which must outlive them. parseList and nextToken write terminators over separators and
// so need writable text, while parseOptions only reads its options and copies a value out.
int parseList(char* s, char sep, int max, char** items)
{
  if (max <= 0)
    return 0;
  int n = 0;
  items[n++] = s;
  while (n < max) {
    char* p = std::strchr(s, sep);
    if (p == nullptr)
      break;
    *p = '\0';
    s = p + 1;
    // A trailing separator adds no item: "a,b," gives two, but "a,,b" gives three with an empty
    // middle one.
    if (*s == '\0')
      break;
    items[n++] = s;
  }
  // With max items stored the rest of the text is dropped.
  char* rest = std::strchr(items[n - 1], sep);
  if (n == max && rest != nullptr)
    *rest = '\0';
  return n;
}

const char* parseOptions(const char* options, const char* name, char* value, int valueLen)
{
  if (value != nullptr && valueLen > 0)
    value[0] = '\0';
  if (name == nullptr || options == nullptr)
    return nullptr;
  size_t nameLen = std::strlen(name);
  // "size=" and "size" look for the same option.
  if (nameLen > 0 && name[nameLen - 1] == '=')
    nameLen--;
  if (nameLen == 0 || options[0] == '\0')
    return nullptr;
  const char* p = options;
  for (;;) {
    // The name's bytes first: an option shorter than the name ends before
    // the byte after it.
    if (std::strncmp(p, name, nameLen) == 0 &&
        (p[nameLen] == '\0' || p[nameLen] == ',' || p[nameLen] == '='))
      break;
    const char* comma = std::strchr(p, ',');
    if (comma == nullptr || comma[1] == '\0')
      return nullptr;
    p = comma + 1;
  }
  if (p[nameLen] == '=' && value != nullptr && valueLen > 0) {
    const char* v = p + nameLen + 1;
    size_t len = std::strcspn(v, ",");
    // An overlong value is cut to fit: "12345" with valueLen 4 is stored as "123".
    if (len > static_cast<size_t>(valueLen - 1))
      len = valueLen - 1;
    std::memcpy(value, v, len);
    value[len] = '\0';
  }
  return p;
}

// The result is never null; at the end of the text it is an empty string, as it also is between
// two adjacent separators.
char* nextToken(char** cursor, const char* separators)
{
  char* t = *cursor + std::strspn(*cursor, " \t\n");
  char* end = t + std::strcspn(t, separators);
  if (*end != '\0') {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = end;
  }
  return t;
}

char* bypassDevPrefix(char* name)
{
  // Names starting "/dev/nb" keep their prefix, and so does a bare "/dev/", which is too short.
  if (name == nullptr || name[0] != '/' || std::strncmp(name, "/dev/nb", 7) == 0 ||
      std::strlen(name) < 6)
    return name;
  if (std::strncmp(name, "/dev/", 5) != 0)
    return name;
  name += 5;
  while (*name == '/')
    name++;
  return name;
}
