/*
 * Hands the process to the supervisor, whose result becomes the exit status.
 */
#include "server/supervisor/supervisor.h"

int main(int argc, char** argv) { return brinewick::supervisor::run_process(argc, argv); }
