// The entry on POSIX: the arguments are bytes already.
#include "app/main.hpp"

int main(int argc, char** argv) { return scanlink::app::runProgram(argc, argv); }
