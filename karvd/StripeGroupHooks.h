// The hooks that the layers above the stripe group register with it when
// the daemon starts; programs that build file systems of their own (tests,
// test rigs) register them the same way.
#pragma once

// Registers every layer's stripe-group hooks, once: later calls do nothing,
// so a test program that replaces a hook after its first call keeps its own.
void registerStripeGroupHooks();
