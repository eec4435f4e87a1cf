// Interim file-layer answers for the stripe-group layer (see the header);
// weak, so that the file layer's own definitions replace them.
#include "fs/cache/FileLayerInterim.h"

