#include "entry_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "unique_fd.h"

namespace stacktally_run {
namespace {

// Whether an ELF file names an interpreter (the dynamic loader). Files that are
// not ELF, or that cannot be read, count as having one: the exec decides.
template <typename Ehdr, typename Phdr>
bool has_interpreter(int fd) {
  Ehdr header;
  if (pread(fd, &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) return true;
  if (header.e_phentsize != sizeof(Phdr)) return true;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof(Phdr));
    if (pread(fd, &segment, sizeof(segment), at) != static_cast<ssize_t>(sizeof(segment))) return true;
    if (segment.p_type == PT_INTERP) return true;
  }
  return false;
}

std::string check(const std::string& path, int depth) {
  logdw::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) return {};
  // A set-uid file runs with its owner's uid; the loader turns secure only when
  // that changes the uid (root running a set-uid-root file stays as it is).
  if ((st.st_mode & S_ISUID) != 0 && st.st_uid != geteuid()) {
    return "it is set-uid (owner " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & S_ISGID) != 0 && st.st_gid != getegid()) {
    return "it is set-gid (group " + std::to_string(st.st_gid) + ")";
  }
  if (geteuid() != 0 && fgetxattr(fd.get(), "security.capability", nullptr, 0) > 0) {
    return "it has file capabilities";
  }
  unsigned char ident[EI_NIDENT] = {};
  const ssize_t got = pread(fd.get(), ident, sizeof(ident), 0);
  if (got >= 2 && ident[0] == '#' && ident[1] == '!' && depth == 0) {
    char line[256] = {};
    const ssize_t n = pread(fd.get(), line, sizeof(line) - 1, 2);
    if (n <= 0) return {};
    std::string interpreter(line, static_cast<size_t>(n));
    interpreter = interpreter.substr(0, interpreter.find('\n'));
    const size_t start = interpreter.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    interpreter = interpreter.substr(start, interpreter.find_first_of(" \t", start) - start);
    std::string why = check(interpreter, depth + 1);
    return why.empty() ? why : "its interpreter " + interpreter + " " + why.substr(3);
  }
  if (got != EI_NIDENT || memcmp(ident, ELFMAG, SELFMAG) != 0) return {};
  const bool dynamic = ident[EI_CLASS] == ELFCLASS64 ? has_interpreter<Elf64_Ehdr, Elf64_Phdr>(fd.get())
                                                     : has_interpreter<Elf32_Ehdr, Elf32_Phdr>(fd.get());
  return dynamic ? std::string() : "it is statically linked";
}

}  // namespace

std::string why_probe_cannot_enter(const std::string& path) { return check(path, 0); }

}  // namespace stacktally_run
