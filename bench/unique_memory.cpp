// Memory of a group of processes with each physical page counted once: the unique set.
// Pss splits a shared page among everyone on the machine who maps it, so it moves with whatever
// else runs (another Chromium, another WebKit program); the physical pages a program keeps
// resident do not. Needs root: /proc/PID/pagemap hides page frame numbers from others.
//
//   unique_memory PID...      prints "<unique KiB> <resident pages seen> <swapped pages>"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::uint64_t kPresent = 1ULL << 63;
constexpr std::uint64_t kSwapped = 1ULL << 62;
constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;

struct Range {
  std::uint64_t start, end;
};

// Mappings that hold at least one resident or swapped page: huge reservations that were never
// touched (WebKit's JavaScript heap cages are tens of GiB) would otherwise be walked page by page.
std::vector<Range> populated_ranges(const std::string& pid) {
  std::ifstream smaps("/proc/" + pid + "/smaps");
  std::vector<Range> out;
  std::string line;
  Range current{0, 0};
  bool have = false;
  while (std::getline(smaps, line)) {
    std::size_t dash = line.find('-');
    std::size_t space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      current = {std::stoull(line.substr(0, dash), nullptr, 16), std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16)};
      have = true;
      continue;
    }
    if (have && (line.rfind("Rss:", 0) == 0 || line.rfind("Swap:", 0) == 0)) {
      std::istringstream fields(line.substr(line.find(':') + 1));
      long kib = 0;
      fields >> kib;
      if (kib > 0) {
        out.push_back(current);
        have = false;
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unique_memory PID...\n");
    return 2;
  }
  const long page = sysconf(_SC_PAGESIZE);
  std::unordered_set<std::uint64_t> frames, swapped;
  frames.reserve(1 << 18);
  std::vector<std::uint64_t> entries(1 << 16);
  for (int i = 1; i < argc; ++i) {
    const std::string pid = argv[i];
    int fd = open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the process ended meanwhile
    for (const Range& r : populated_ranges(pid)) {
      for (std::uint64_t at = r.start; at < r.end;) {
        std::uint64_t pages = std::min<std::uint64_t>((r.end - at) / page, entries.size());
        ssize_t got = pread(fd, entries.data(), pages * 8, static_cast<off_t>(at / page * 8));
        if (got <= 0) break;
        for (ssize_t k = 0; k < got / 8; ++k) {
          std::uint64_t e = entries[k];
          if (e & kPresent) {
            frames.insert(e & kFrameMask);
          } else if (e & kSwapped) {
            swapped.insert(e & kFrameMask);
          }
        }
        at += static_cast<std::uint64_t>(got / 8) * page;
      }
    }
    close(fd);
  }
  // Without root every frame number reads as 0 and the set would hold one page.
  if (frames.size() == 1 && frames.count(0)) {
    std::fprintf(stderr, "unique_memory: page frame numbers are hidden (run as root)\n");
    return 1;
  }
  std::printf("%" PRIu64 " %zu %zu\n", static_cast<std::uint64_t>((frames.size() + swapped.size()) * page / 1024),
              frames.size(), swapped.size());
  return 0;
}
