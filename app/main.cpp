// vyr-mail: the desktop mail client.
#include <csignal>
#include <iostream>

#include "app/entry.hpp"
#include "app/shell/builder.hpp"

int main(int argc, char** argv) {
  // A peer closing a socket or pipe must give an error value, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return vyr::app_main(argc, argv, [argc, argv]() -> int { vyr::run(argc, argv); }, std::cout, std::cerr);
}
