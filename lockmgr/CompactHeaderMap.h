// The one mapping between a file's cached inode header (136 bytes, at byte
// 564 of the open file) and its compact form (bytes 44-163 of a compacted
// file): expansion here, and its exact inverse for the file layer's
// compaction.  The callers copy the 64-bit file quantities and the times
// under the atomic-value lock; these routines move bytes only.
#pragma once

#include <cstdint>

constexpr int cachedInodeHeaderSize = 136;
constexpr int compactOpenFileSize = 192;
constexpr int compactHeaderStart = 44;   // in a compacted file
constexpr int compactHeaderEnd = 164;

// Header state kept in the top three bits of compact byte 96.
constexpr int civComplete = 1;
constexpr int civCompleteX = 3;
constexpr int compactStateByte = 96;
constexpr int compactStateShift = 5;
// The extended part (six words) while the state is civCompleteX.
constexpr int compactExtendedStart = 136;
constexpr int compactExtendedLen = 24;
// The inode mode (a host-order word); a directory has type 0x4000.
constexpr int compactModeByte = 108;
constexpr uint32_t inodeTypeMask = 0xF000;
constexpr uint32_t inodeTypeDir = 0x4000;

// compactP and headerP point at byte 0 of the compacted file and of the header.
void compactHeaderExpand(const uint8_t* compactP, uint8_t* headerP);
void compactHeaderPack(const uint8_t* headerP, uint8_t* compactP);
