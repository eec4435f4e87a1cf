// The configuration value that the error log reads, for programs without the
// daemon's configuration: structure errors are reported, not asserted.
// Weak: the daemon links the configuration's own (karvd/ConfigSettings.cpp).
#include "logger/ErrorLogInterim.h"

__attribute__((weak)) int AssertOnStructureError = 0;
