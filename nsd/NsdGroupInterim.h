// Interim: the network-shared-disk layer's group, until that layer joins
// one.  The body is weak, so the real one replaces it.
#pragma once

// Joins the layer's group-services group.  Interim: nothing to join, 0.
int NsdJoinGroup();
