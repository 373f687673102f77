/*
 * Forwards the process arguments to core_main and returns its status as the exit code.
 */
#include "core/app_server/server.hpp"

int main(int argc, char** argv) { return vyr::core::core_main(argc, argv); }
