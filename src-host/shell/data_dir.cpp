/*
 * Keeps stored files owner-only, by folder mode and by process-wide umask.
 */
#include "shell/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

namespace lunaro::shell {

Result<std::string> private_dir(const std::string& base, const std::string& name) {
  std::string path = base + "/" + name;
  // An existing folder passes the first call with its mode unchanged, hence the chmod.
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0 || chmod(path.c_str(), 0700) != 0) {
    return Error{"cannot create " + path + ": " + std::strerror(errno)};
  }
  return path;
}

void create_owner_only() { umask(077); }

}  // namespace lunaro::shell
