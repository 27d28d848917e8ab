// A scratch directory for one test, removed with everything in it at the end.
// path() is the resolved path, the form the kernel reports for what lies in it.
#ifndef STACKTALLY_TESTS_SUPPORT_TEMP_DIR_H
#define STACKTALLY_TESTS_SUPPORT_TEMP_DIR_H

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

class TempDir {
 public:
  explicit TempDir(const char* prefix = "stacktally-test") {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      char resolved[PATH_MAX];
      path_ = realpath(pattern.c_str(), resolved) != nullptr ? resolved : pattern;
    }
  }
  ~TempDir() {
    if (path_.empty()) return;
    const std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) perror(command.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

#endif  // STACKTALLY_TESTS_SUPPORT_TEMP_DIR_H
