// The server executable's entry point.
#include "runtime.hpp"

int main(int argc, char** argv) { return tidewire::run_process(argc, argv); }
