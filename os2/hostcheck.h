// hostcheck.h: CHECKED_RULE, a rule that the checked builds (the sanitizer
// builds, or -DTARVEX_CHECKED) stop on when it is broken, rather than go on
// to a hang, a wrong result or a wrong descriptor; other builds leave it
// out. HOST_CHECK (the host layer's rules) and RUN_CHECK (the program's,
// c/check.h) are its two names.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(TARVEX_CHECKED) || !defined(NDEBUG)
#define CHECKED_RULE(what, cond)                                                      \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, what, #cond);      \
            abort();                                                                  \
        }                                                                             \
    } while (0)
#else
#define CHECKED_RULE(what, cond) ((void)0)
#endif
