/*
 * Decides whether a mirror region speaks for a pid, by comparing the start time or dump uid it
 * holds with what /proc says now. process_start_ticks supplies the live side, and its 0 selects
 * the rule for ended processes.
 */
#include "region_word.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "mirror_reader.h"
#include "unique_fd.h"

namespace stacktally_run {

uint64_t process_start_ticks(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  logdw::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[1024];
  const ssize_t n = read(fd.get(), text, sizeof(text) - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name in parentheses may hold anything: count from its end.
  const char* at = strrchr(text, ')');
  // The ')' closes field 2, and each step moves to the space before the next field, so after 20
  // steps at stands before field 22.
  for (int field = 2; at != nullptr && field < 22; ++field) at = strchr(at + 1, ' ');
  return at != nullptr ? strtoull(at + 1, nullptr, 10) : 0;
}

std::string mirror_name_key() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return {};
  std::string key;
  for (unsigned char b : bytes) {
    key += "0123456789abcdef"[b >> 4];
    key += "0123456789abcdef"[b & 15];
  }
  return key;
}

bool region_vouches(const std::string& mirror_dir, pid_t pid, uid_t uid,
                    const std::function<bool(uid_t)>& trusted_owner) {
  if (mirror_dir.empty() || pid <= 0) return false;
  const uint64_t now = process_start_ticks(pid);
  const RegionTrust owner_trusted = [&](pid_t, uid_t owner) { return trusted_owner(owner); };
  for (const Image& image : read_mirror(mirror_dir, owner_trusted, nullptr, pid)) {
    // A live pid with another start time has been reused, and its matching dump uid then counts
    // for nothing.
    if (now != 0 && image.start_ticks != 0 && image.start_ticks == now) return true;
    if (now == 0 && image.dump_uid_known && image.dump_uid == uid) return true;
  }
  return false;
}

}  // namespace stacktally_run
