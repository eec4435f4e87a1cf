// Small string routines of the command and configuration code: splitting a
// text in place, finding an option in a comma-separated list, taking the
// next token, and dropping a device name's "/dev/" prefix.
#pragma once

// Splits s in place at sep into at most max items; returns their number.
// A separator at the very end adds no empty item.
int parseList(char* s, char sep, int max, char** items);

// The option name (a trailing '=' of name is ignored) within a comma-
// separated option list, or null; its value, if any, is copied into value
// (at most valueLen - 1 characters).
const char* parseOptions(const char* options, const char* name, char* value, int valueLen);

// The next token after blanks, tabs and newlines, up to one of separators,
// which is cut off with a NUL; *cursor moves past it.
char* nextToken(char** cursor, const char* separators);

// The device name without its leading "/dev/" (and any '/' after it).
char* bypassDevPrefix(char* name);
