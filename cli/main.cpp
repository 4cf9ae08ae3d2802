// Program entry of marnel: everything is decided by the command line.
#include "cli/commands.h"

int main(int argc, char** argv) { return cli::run(argc, argv); }
