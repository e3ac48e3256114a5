// The server executable's entry point.
#include "tidewire/server/daemon/runtime.hpp"
#include "tidewire/server/server_main.hpp"

int main(int argc, char** argv) { return tidewire::run_process(argc, argv, tidewire::server_main); }
