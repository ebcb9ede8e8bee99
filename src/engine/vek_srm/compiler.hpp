// Compiler hints the engine uses, with plain fallbacks for compilers that
// lack them: a hint changes speed, never a result.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define VEK_SRM_PREFETCH(address) __builtin_prefetch(address)
#else
#define VEK_SRM_PREFETCH(address) ((void)(address))
#endif
