// The first failure of each kind that a program sees as EIO: an operation
// and the internal code behind it, so that a user's EIO leaves a trace in
// the log without a failing loop filling it.
#pragma once

// Whether this operation and code are met for the first time: true once
// for each pair, while fewer than kEioKinds pairs are known (later kinds
// are not traced).  Safe from any thread, without a lock.
constexpr int kEioKinds = 64;
bool firstEioOfKind(const char* op, int code);
