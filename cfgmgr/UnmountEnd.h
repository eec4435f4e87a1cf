// The end of an unmount on this node: Linux lets the mount go before the
// file system's own end (the host's session, the daemon's unmount) has run,
// so a command that must find the file system unused waits for that end.
#pragma once

class StripeGroup;

// Waits, at most UnmountEndSeconds, while the file system still counts as
// mounted here, or is used beyond the caller's ownUses, although the node's
// mount table no longer lists it.  Call it without the mount mutex, which
// the ending unmount takes.
void awaitUnmountEnd(StripeGroup* sg, int ownUses);

constexpr int UnmountEndSeconds = 30;
