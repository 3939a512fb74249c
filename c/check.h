// check: RUN_CHECK, a rule of the program's own that checked builds (the
// sanitizer builds, or -DTARVEX_CHECKED) stop on when it is broken, rather
// than go on to a hang or a wrong result; other builds leave it out.
#pragma once

#include "hostcheck.h"

#define RUN_CHECK(cond) CHECKED_RULE("rule broken", cond)
