// The end of a recovery thread's use of a file system (see SGQuorumLoss.cpp);
// HandleQuorumLoss itself is declared with the membership layer's calls.
#pragma once

class StripeGroup;

void sgDropRecoveryUse(StripeGroup* sg);
