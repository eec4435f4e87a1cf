// Start-up entry points of the file-system configuration and descriptors:
// the stripe-group table (StripeGroupTable.h) and the descriptor classes.
#pragma once

#include "classes/basic/Errno.h"
#include "stripe/DiskDesc.h"
#include "stripe/StripeGroupDesc.h"
#include "stripe/StripeGroupTable.h"
