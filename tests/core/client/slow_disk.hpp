#pragma once
// A slow (or broken) disk for the tests of this program, which defines its
// own fsync: while a test holds it, fsync waits (at most 3 s) until the test
// lets it go, then flushes; when a test asks for it, the next fsync throws.
// Every other fsync passes straight through.
#include <atomic>

namespace ferrows::test {

// Set by a test; the held fsync clears it when it goes on (let go, or 3 s).
extern std::atomic<bool> fsync_held;
// Set by a test; the next fsync clears it and throws std::runtime_error.
extern std::atomic<bool> fsync_throws;

}  // namespace ferrows::test
