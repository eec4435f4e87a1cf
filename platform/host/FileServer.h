// The host's service to file servers of the node (FileServer.cpp): the
// calls of tasking/linux/HostFileServer.h, and the end of a connection,
// which closes what it opened.
#pragma once

namespace host {

int serveFileServerCall(unsigned code, unsigned long arg);
void fileServerCallerGone(const void* conn);

}  // namespace host
