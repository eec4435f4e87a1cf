// What the metadata files ask of a file system's snapshot items before
// they are built.  Interim (weak) until then: each says what it answers now.
#pragma once

class LLOpenFile;
class StripeGroup;

// The next newer usable snapshot after id (0: the active file system); -1
// when there is none.  Interim: -1.
int sgGetNextSnapshotId(StripeGroup* sgP, int id, unsigned* beingDeleted);
// The inode file of a snapshot (0: the active one).  Interim: none.
LLOpenFile* sgGetSnapshotFileP(StripeGroup* sgP, int snapId);
// The newest snapshot's id.  Interim: 0.
int sgGetMaxSnapId(StripeGroup* sgP);
