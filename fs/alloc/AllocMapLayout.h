// The arithmetic of a new file system's allocation-map layout that callers
// outside the map also use: region counts are primes.
#pragma once

// True for every m below 9; otherwise whether no odd divisor from 3 up to
// the square root divides m.  Meant for odd m.
bool oddIsPrime(int m);
// 2 below 3; otherwise the smallest odd number at least n that oddIsPrime
// accepts.
int nextPrime(int n);
