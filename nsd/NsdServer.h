// The server of network shared disks: RPC service 16, whose requests name a
// disk by its id; the disks this node serves; the queue of requests that
// the I/O workers of thread pool 10 run on the local devices; the buffers
// they read and write through; purging the requests of failed nodes; the
// suspension of I/O during membership changes; the server's dump.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "nsd/NsdDescFormat.h"

constexpr int NSD_SERVICE = 16;
constexpr int NSD_SERVICE_VERSION = 1;
constexpr uint32_t NSD_SERVICE_WORD = uint32_t(NSD_SERVICE) << 16 | NSD_SERVICE_VERSION;

// The message types of service 16.
enum NsdMsgType {
  nsdMsgGetInfo = 0,   // id → geometry
  nsdMsgRead = 1,      // id, sector, bytes → the data
  nsdMsgWrite = 2,     // id, sector, bytes; the data pulled from the sender
  nsdMsgPurge = 3,     // failed nodes → dropped and finished
  NSD_MSG_TYPES = 4,
};

// The request record of read and write (big-endian): id 8 bytes, sector
// 8, byte count 4, reserved 4.
constexpr int NSD_IO_REQ_LEN = 24;
// The geometry reply: total sectors, largest request in sectors, track
// boundaries, first physical sector, sector size, 4 bytes each.
constexpr int NSD_INFO_REPLY_LEN = 20;
// The largest transfer of one request.
constexpr uint32_t NSD_MAX_IO_BYTES = 16u << 20;

struct NsdIoReq {
  NsdId id;
  int64_t sector;
  uint32_t nBytes;
};
void encodeNsdIoReq(const NsdIoReq& r, unsigned char out[NSD_IO_REQ_LEN]);
NsdIoReq decodeNsdIoReq(const unsigned char in[NSD_IO_REQ_LEN]);

struct NsdInfo {
  int32_t totalSectors;
  int32_t maxRequestSectors;
  uint32_t hasTrackBoundaries;
  int32_t startPhysicalSector;
  int32_t sectorSize;
};
void encodeNsdInfo(const NsdInfo& i, unsigned char out[NSD_INFO_REPLY_LEN]);
NsdInfo decodeNsdInfo(const unsigned char in[NSD_INFO_REPLY_LEN]);

// The checks of a read or write request before its disk is looked up: the
// record's length, a byte count of whole sectors up to the largest
// transfer, no negative sector, no write of sector 0 (E_WRITE_SECTOR0).
Errno nsdCheckIoRequest(uint32_t msgLen, const void* data, int type, NsdIoReq* io);
// Whether a checked request's sectors lie within a disk of sizeKB.
bool nsdRequestFits(const NsdIoReq& io, long sizeKB);
// One whole transfer on a local device (n bytes at off); short transfers
// go on, a device that ends early gives E_IO.
Errno nsdLocalTransfer(int fd, bool write, off_t off, char* p, size_t n);

// Registers service 16.
Errno nsdServerRegister();
// Brings the served disks in line with the configuration: opens the local
// devices of the disks this node serves, closes the others, and starts the
// workers when there is something to serve.
Errno nsdServerRefresh();
// Stops the workers and closes the devices.
void nsdServerTerm();
// Whether the server runs (this node serves a disk).
bool nsdServerRunning();
// Drops the queued requests of the nodes and waits for their running ones,
// on this node only.
void nsdServerPurgeLocal(const int32_t* nodes, int n);
// Wakes the workers once I/O resumes.
void nsdServerResume();
// The buffers' size follows the file systems' largest block size.
Errno nsdServerBlocksizeChange(int blockSize);
void nsdServerDump();
// The serving state of a named disk ("unknown" when not served here) and
// its I/O count and size in MB.
const char* nsdServedDiskState(const char* name, int* ioCount, int* sizeMB);
