// What the file-system manager's node-failure path asks of a running
// check (pfsck/): the failed nodes' steps given back, or the participant's
// scan stopped when its manager failed.
#pragma once

class StripeGroup;

void fsckNodeFailure(StripeGroup* sg);
