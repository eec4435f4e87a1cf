// The configured network shared disks of this node.
#pragma once

// The configured network shared disk of that name, or null.
void* nsdLookup(const char* name);
