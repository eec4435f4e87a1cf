// The byte order of the values of data management's own attributes
// (application id 2): "eventlist" (one 32-bit word) and "region" (24-byte
// managed-region records), as attribute images of another byte order
// carry them.
#pragma once

// Converts value (valueLen bytes) of the attribute name in place; values
// of other names, and bytes past the last whole record, stay as they are.
void dmSwapAttrValue(int nameLen, const char* name, int valueLen, char* value);
