/*
 * Passes the command line to Main, whose result becomes the exit status.
 */
#include "hamon/app.h"

int main(int argc, char** argv) { return nvx::hamon::Main(argc, argv); }
