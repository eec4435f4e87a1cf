// The parallel inode traversal's messages (RPC service 9, version 1): their
// types, fixed lengths and the records they carry.  Bodies travel in the
// sender's byte order; file-system ids are the 8 unconverted bytes of the
// DiskUID.
#pragma once

#include <cstdint>

#include "fs/meta/FileIdSearch.h"   // MAX_FIDU_DISK_ADDRESSES, the packet

constexpr int PIT_SERVICE = 9;
constexpr uint32_t PIT_SERVICE_WORD = PIT_SERVICE * 65536 + 1;
enum PITMsgType : int { PIT_Start = 0, PIT_GetInodes = 1, PIT_ReportIOError = 2, PIT_MSG_TYPES = 3 };

// Fixed parts: PIT_Start (the two words and at least the name's NUL), the
// disk-address packet, PIT_GetInodes and its reply, PIT_ReportIOError and
// one of its lists.
constexpr int PIT_START_FIXED = 9, PIT_PACKET_FIXED = 8, PIT_GETINODES_LEN = 72,
              PIT_GETINODES_REPLY_LEN = 24, PIT_REPORT_FIXED = 12, PIT_LIST_HEADER = 24;
constexpr int PIT_BLOCK_RECORD = 40;      // IOErrorBlockInfo
constexpr int PIT_DISKADDR_ENTRY = 24;    // fidDiskAddr

// pitForWhat: 1 repairs or checks every inode; 0 and 2 hand out ranges only.
constexpr int PIT_FOR_REPAIR = 1;
// Flags of the traversal.
constexpr int PIT_REPORT_UNREADABLE = 0x200, PIT_ADDRESS_SEARCH = 0x800;
// Kinds of the report lists.
constexpr int PIT_KIND_LOG_FILE = 5;
