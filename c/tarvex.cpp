// tarvex: the main module (placeholder until the command line lands).
#include <cstdio>

#ifndef TARVEX_NO_MAIN
int main() { return 255; }
#endif
