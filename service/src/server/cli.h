#pragma once
// The lunaro-service command line: `serve` and `user add`.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace lunaro::server {

struct CliIo {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool terminal;  // `in` is a terminal: prompt, and turn echo off for passwords
};

// Runs one command; answers the process exit status (0 done, 1 failed, 2 bad usage,
// 3 `migrate` refused a database that already holds rows).
// `serve` blocks until SIGINT or SIGTERM.
int run_cli(const std::vector<std::string>& args, CliIo io);

}  // namespace lunaro::server
