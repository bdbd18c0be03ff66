/*
 * Passes the command line to vxRunConverter; a failing phase exits without returning here.
 */
#include "converter.h"

int main(int argc, char** argv) { return vxRunConverter(argc, argv); }
