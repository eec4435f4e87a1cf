// Assertions of the system.  Every failed assertion goes through
// logAssertFailed, which logs it, prints a traceback and ends the process.
#pragma once

[[noreturn]] void logAssertFailed(unsigned flags, const char* file, int line,
                                  int returnCode, int reasonCode, int tag,
                                  const char* extraText, const char* expression);

// The kernel module's assertions pass flags 2: they are not logged as a
// generic entry before the daemon is asked to die.
#ifdef KARV_KERNEL
#define ASSERT_FLAGS 2
#else
#define ASSERT_FLAGS 0
#endif

#define ASSERT(expr)                                                          \
  ((expr) ? (void)0                                                           \
          : logAssertFailed(ASSERT_FLAGS, __FILE__, __LINE__, 0, 0, 0, nullptr, #expr))

// An assertion reported under the given text in place of the expression's
// own, where the logged text is part of the interface.
#define ASSERT_TEXT(expr, text)                                               \
  ((expr) ? (void)0                                                           \
          : logAssertFailed(ASSERT_FLAGS, __FILE__, __LINE__, 0, 0, 0, nullptr, (text)))

// An assertion that always fails, reported under the given text: for the
// places that must never be reached.
#define ASSERT_FAIL(text)                                                     \
  logAssertFailed(ASSERT_FLAGS, __FILE__, __LINE__, 0, 0, 0, nullptr, (text))

// An assertion with a return code, reason code and extra text for the log.
#define ASSERTRC(expr, rc, reason, text)                                      \
  ((expr) ? (void)0                                                           \
          : logAssertFailed(0, __FILE__, __LINE__, (rc), (reason), 0, (text), \
                            #expr))
