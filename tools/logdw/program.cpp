/*
 * Resolves a program name to a path and replaces the process with it. The lookup tests each
 * candidate and keeps the most telling errno; the exec step reuses it for the program and, in
 * builds that define an emulator, for that too. Control comes back to the caller only on failure.
 */
#include "program.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace logdw {

namespace {

bool usable(const std::string& candidate, int& error) {
  struct stat st {};
  if (stat(candidate.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  // Checked before access(), because a directory with search permission passes X_OK too.
  if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
    return false;
  }
  if (access(candidate.c_str(), X_OK) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace

bool find_program(const std::string& name, std::string& path, int& error) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return usable(name, error);
  }
  const char* env_path = getenv("PATH");
  const std::string dirs = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  int first_error = 0;
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty piece stands for the current directory: "/a::/b" yields /a/name, ./name and
    // /b/name.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (usable(candidate, error)) {
      path = candidate;
      return true;
    }
    // ENOENT and ENOTDIR only mean "not in this entry". With a non-executable match in the first
    // directory and none in the second, the caller gets EACCES, not ENOENT.
    if (error != ENOENT && error != ENOTDIR && first_error == 0) first_error = error;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  error = first_error != 0 ? first_error : ENOENT;
  return false;
}

int exec_program(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    fprintf(stderr, "logdw: no program to run\n");
    return 127;
  }
  std::string path;
  int error = 0;
  if (!find_program(argv[0], path, error)) {
    fprintf(stderr, "logdw: cannot run %s: %s\n", argv[0].c_str(), strerror(error));
    return 127;
  }
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the execv call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execv(path.c_str(), args.data());
  int saved = errno;
#ifdef LOGDW_CROSSCOMPILING_EMULATOR
  if (saved == ENOEXEC) {
    // A program for the target architecture, and no binfmt handler to run it.
    std::string emulator;
    if (find_program(LOGDW_CROSSCOMPILING_EMULATOR, emulator, error)) {
      std::vector<char*> emulated{const_cast<char*>(emulator.c_str()),
                                  const_cast<char*>(path.c_str())};
      // Copies from the second argument through the closing null, so {"tool", "-v"} becomes
      // emulator, resolved path, "-v", null.
      emulated.insert(emulated.end(), args.begin() + 1, args.end());
      execv(emulator.c_str(), emulated.data());
      saved = errno;
    } else {
      saved = error;
    }
  }
#endif
  fprintf(stderr, "logdw: cannot run %s: %s\n", path.c_str(), strerror(saved));
  return 127;
}

}  // namespace logdw
