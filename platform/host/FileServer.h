// The host's service to file servers of the node (FileServer.cpp): the
// calls of tasking/linux/HostFileServer.h, and the end of a connection or
// of a mount, which closes what was opened on it.
#pragma once

namespace host {

int serveFileServerCall(unsigned code, unsigned long arg);
void fileServerCallerGone(const void* conn);
struct HostSession;
// At the end of a mount: every server's opens on it are closed.
void closeServerOpens(HostSession* s);

}  // namespace host
