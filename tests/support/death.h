// The style of death tests. They normally run the test program again in the
// child ("threadsafe"); an emulated program cannot start itself again unless
// the kernel knows the emulator, so under one (TAVIK_EMULATED, set by CTest
// for a cross build) the child is a plain fork: CTest runs each test alone in
// its process, with no other thread to inherit a held lock from.
#pragma once

#include <cstdlib>

namespace testsupport {

inline const char* deathTestStyle() { return std::getenv("TAVIK_EMULATED") ? "fast" : "threadsafe"; }

}  // namespace testsupport
