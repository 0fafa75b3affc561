/*
 * Passes the command line to Main and returns its exit code.
 */
#include "pavra2/app.h"

int main(int argc, char** argv) { return nvx::pavra2::Main(argc, argv); }
