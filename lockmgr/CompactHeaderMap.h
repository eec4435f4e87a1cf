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

// compactP and headerP point at byte 0 of the compacted file and of the header.
void compactHeaderExpand(const uint8_t* compactP, uint8_t* headerP);
void compactHeaderPack(const uint8_t* headerP, uint8_t* compactP);
