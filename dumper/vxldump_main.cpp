/*
 * Passes the command line to vxRunDumper and exits with its status.
 */
#include "dumper.h"

int main(int argc, char** argv) { return vxRunDumper(argc, argv); }
