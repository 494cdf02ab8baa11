// The service's heap on small routers: freed memory goes back to the system
// instead of staying with the process.
#pragma once

namespace korb {

// Fixes the allocator's thresholds: large buffers (a whole data file as
// text) get pages of their own that return on free, and a heap whose top
// grows free shrinks again. glibc raises both thresholds by itself after the
// first large buffer is freed, which would keep several MiB for good. The
// threads share two pools of memory instead of one each.
void tuneAllocatorForSmallMemory();

// Gives back what is free after whole-document work (load, first apply, a
// save of the data file).
void returnFreedMemory();

}  // namespace korb
