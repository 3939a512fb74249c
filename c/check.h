// check: RUN_CHECK, a rule of the program's own that checked builds (the
// sanitizer builds, or -DTARVEX_CHECKED) stop on when it is broken, rather
// than go on to a hang or a wrong result; other builds leave it out.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(TARVEX_CHECKED) || !defined(NDEBUG)
#define RUN_CHECK(cond)                                                               \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: rule broken: %s\n", __FILE__, __LINE__, #cond);   \
            abort();                                                                  \
        }                                                                             \
    } while (0)
#else
#define RUN_CHECK(cond) ((void)0)
#endif
