#include "recbin.h"
int recbin_play (int argc, char **argv) { (void) argc; (void) argv; return 1; }
int recbin_export (int argc, char **argv) { (void) argc; (void) argv; return 1; }
