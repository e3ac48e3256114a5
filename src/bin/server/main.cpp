// The server executable's entry point.
#include "tidewire/server/process/runtime.hpp"

int main(int argc, char** argv) { return tidewire::run_process(argc, argv); }
