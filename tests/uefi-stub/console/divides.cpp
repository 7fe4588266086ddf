// Negative control for check_no_divide.sh: each function needs a divide. With
// KOVRA_ONLY_32_BIT_DIVIDE only the 32-bit one is left, which armv7ve does in one instruction.
unsigned quotient32(unsigned a, unsigned b) { return a / b; }
#ifndef KOVRA_ONLY_32_BIT_DIVIDE
unsigned long long remainder64(unsigned long long a, unsigned b) { return a % b; }
#endif
