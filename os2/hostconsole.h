// hostconsole.h: the console rule of console.cpp that the program's own
// terminal display shares, so that the banner and the reports agree on what
// a terminal's locale is.
#pragma once

// True when the user's locale (LC_ALL, LC_CTYPE, LANG) uses UTF-8. Looked at
// through a locale object of its own: the program's C locale is not changed.
bool HostLocaleIsUtf8(void);
