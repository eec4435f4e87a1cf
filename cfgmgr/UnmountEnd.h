// The end of an unmount on this node: Linux lets the mount go before the
// file system's own end (the host's session, the daemon's unmount) has run,
// so a command that must find the file system unused waits for that end;
// and the mount table's word on a mount point.
#pragma once

class StripeGroup;

// When the file system counts as mounted here but the node's mount table no
// longer lists it, waits (at most UnmountEndSeconds) until it is neither
// mounted nor used beyond the caller's ownUses, or is listed again.  Call
// it without the mount mutex, which the ending unmount takes.
void awaitUnmountEnd(StripeGroup* sg, int ownUses);

constexpr int UnmountEndSeconds = 30;

// Whether the node's mount table lists a mount on dir (true when the table
// cannot be read).
bool mountPointListed(const char* dir);
