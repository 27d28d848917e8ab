// The tests' one way of reading what a program or a tool left in a file, and
// of asking whether something is at a path (a link counts, not followed).
#ifndef STACKTALLY_TESTS_SUPPORT_FILE_TEXT_H
#define STACKTALLY_TESTS_SUPPORT_FILE_TEXT_H

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

// The whole file, byte for byte; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

#endif  // STACKTALLY_TESTS_SUPPORT_FILE_TEXT_H
