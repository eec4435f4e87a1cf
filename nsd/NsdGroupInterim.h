// Interim: the network-shared-disk layer's group, until that layer joins
// one.  The body is weak, so the real one replaces it.
#pragma once

// Joins the layer's group-services group.  Interim: nothing to join, 0.
int NsdJoinGroup();

// What the layer does as nodes join and leave the daemon group of
// core-quorum mode.  Interim: the layer keeps no per-node state yet, so
// each does nothing.
class NodeArray;
void NsdNodeJoinSinglePhase(NodeArray* newlyUp, NodeArray* alreadyUp);
void NsdNodeLeavePhaseOne(NodeArray* leaving);
void NsdNodeLeavePhaseTwo(NodeArray* leaving);
void NsdResumeAfterRecovery();
