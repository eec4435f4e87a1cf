// Names of the control device's request codes (0-122), "??" for any other.
#pragma once

constexpr int KX_CALL_CODES = 123;
const char* kxCallName(int code);
