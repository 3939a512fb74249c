// hostconsole.h: the console rules of console.cpp that the program's own
// output shares: the terminal display, so that the banner and the reports
// agree on what a terminal's locale is, and --help, which writes the banner
// as UTF-8 to a pipe or a file.
#pragma once

#include <cstddef>
#include <cstdio>

// True when the user's locale (LC_ALL, LC_CTYPE, LANG) uses UTF-8. Looked at
// through a locale object of its own: the program's C locale is not changed.
bool HostLocaleIsUtf8(void);

// Writes cb bytes of code page 437 to standard output (its stdio stream), or
// to the stream given, as UTF-8; bytes below 0x80 pass unchanged.
void HostWriteUtf8(const char* pch, size_t cb, FILE* to = stdout);
