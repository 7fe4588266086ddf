// Forced in front of every stub source in the image build: every declaration, extern ones
// included, is hidden, so the compiler reaches the stub's data PC-relatively and never
// through the global offset table, which nobody has fixed up while the stub runs.
// Weak symbols still go through the GOT, so stub headers define constants as plain constexpr
// (internal linkage), never as inline variables.
#pragma GCC visibility push(hidden)
