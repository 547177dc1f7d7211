/*
 * Passes the arguments after the program name, the standard streams and whether stdin is a
 * terminal to run_cli().
 */
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "server/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return lunaro::server::run_cli(args, {std::cin, std::cout, std::cerr, ::isatty(STDIN_FILENO) == 1});
}
