// The host's mounts: each mounted file system of the module is one FUSE
// low-level session on its mount point, served by host threads that run the
// module's operations with the requester's identity.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

namespace host {

// The two control-device calls of HostMount.h, made by a caller's
// connection with the address of its argument block; 0 or an errno.
int serveMountCall(unsigned code, unsigned long arg);
// Forcibly unmounts every session (the host's end); returns once each has
// ended or its deadline has passed.
void unmountAll();
// The period of the host's sync of every served mount (30 s), which stands
// in for the sync that Linux's sync(2) cannot pass to the module.
void setSyncInterval(std::chrono::milliseconds interval);
struct HostSession;
// The served session whose files have device dev, if any.
std::shared_ptr<HostSession> sessionOfDevice(dev_t dev);
// Mounts the host serves now.
int mountCount();
// The daemon is gone, and the rights that kept mounts busy with it.
void dropRightPins();

// The mount points of this namespace's mount table, unescaped, each with
// the device numbers ("major:minor") of its last mount.
std::map<std::string, std::string> listedMountPoints();
// The id of a FUSE connection, given by its mount's device numbers, as the
// kernel's control file system names it; 0 if unreadable.
unsigned connectionId(const std::string& numbers);

// The FUSE connections of the host's served mounts, by id (the minor of the
// mount's device), kept from the mount until the session's end, while the
// session's device (a descriptor of /dev/fuse) is still open; the keeper
// holds them too.
void noteConnection(unsigned id, int device, const std::string& mountPoint);
void forgetConnection(unsigned id);
// Ends the given connections (ids of 0 are skipped): every request on them
// fails, and so does every notice under way.  Used where the host cannot
// serve them any longer, so that no process is left waiting on it.
void abortConnections(const unsigned* ids, int count);
// Ends every connection of the host's own: the last step of an end that
// cannot wait for its sessions, a fatal one included.
void abortOwnConnections();

// The keeper of the connections (ConnectionKeeper.cpp), started by the host
// before any thread: once the host ends, by any cause, it ends the
// connections it was given and frees their mount points.  0 or an errno.
int startConnectionKeeper();
void keeperHold(unsigned id, int device, const std::string& mountPoint);
void keeperDrop(unsigned id);
// The dead-man switch armed until the deadline for the daemon (its process
// descriptor, -1 when it has gone), or disarmed: the keeper ends the node
// once the deadline has passed with the host unable to (DeadManSwitch.cpp).
void keeperSwitch(bool armed, int daemonPidFd, std::chrono::steady_clock::time_point deadline);

}  // namespace host
