// Compiler hints the engine uses, with plain fallbacks for compilers that
// lack them: a hint changes speed, never a result.
#pragma once

#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define VEK_SRM_PREFETCH(address) __builtin_prefetch(address)
#else
#define VEK_SRM_PREFETCH(address) ((void)(address))
#endif

namespace vek_srm {

// value > 0 ? ifPositive : otherwise, for 64-bit integers and pointers, by
// a conditional move where the processor has one. Compilers turn the plain
// choice into a branch when they guess it predictable, and for the root
// lookups of the merge pass it is not: a mispredicted branch costs more
// than the few instructions of both sides.
template <class T>
inline T selectIfPositive(int32_t value, T ifPositive, T otherwise)
{
    static_assert(sizeof(T) == 8);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // Both assembler dialects spelled out, so that -masm=intel builds too.
    __asm__("{testl %k[value], %k[value]|test %k[value], %k[value]}\n\t"
            "{cmovg %[yes], %[result]|cmovg %[result], %[yes]}"
            : [result] "+r"(otherwise)
            : [value] "r"(value), [yes] "r"(ifPositive)
            : "cc");
    return otherwise;
#else
    return value > 0 ? ifPositive : otherwise;
#endif
}

} // namespace vek_srm
