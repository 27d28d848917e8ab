// The environment of a new image. A program that builds its children's
// environment (env -i, a shell's clean-room subprocess, a CI runner) would
// otherwise start them without the probe, and their leaks would be lost: what
// the probe needs (its LD_PRELOAD entry and its STACKTALLY_PROBE_* settings) is
// put back where it is missing, as valgrind's --trace-children=yes does.
// STACKTALLY_PROBE_FOLLOW_ENV=0 leaves every environment as the program made it.
//
// Exec may be called from a signal handler or a forked child of a threaded
// program, so nothing here allocates from the heap or locks: the settings are
// copied once at load, and a new environment is built in pages of its own,
// given back only if the exec fails.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "exec_env.h"
#include "runtime.h"

extern char** environ;

namespace probe {
namespace {

constexpr size_t kMaxSettings = 16;
constexpr char kPreload[] = "LD_PRELOAD=";
constexpr size_t kPreloadName = sizeof(kPreload) - 1;

struct Saved {
  bool follow;
  char preload[4096];  // LD_PRELOAD's value at load, which names the probe
  char probe_path[4096];
  char text[16384];    // the settings' "NAME=value" strings, one after another
  const char* settings[kMaxSettings];
  size_t count;
};
constinit Saved g_saved{};

// What a vfork child built: its pages are its parent's memory, which the exec
// does not give back, so the parent unmaps them once it runs again.
__thread char* const* t_vfork_made __attribute__((tls_model("initial-exec"))) = nullptr;

void give_back(char* const* made) {
  void* pages = const_cast<char*>(reinterpret_cast<const char*>(made)) - sizeof(size_t);
  munmap(pages, *static_cast<size_t*>(pages));
}

size_t name_length(const char* entry) {
  const char* equals = strchr(entry, '=');
  return equals != nullptr ? static_cast<size_t>(equals - entry) + 1 : strlen(entry);
}

const char* find(char* const* envp, const char* entry, size_t length) {
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e)
    if (strncmp(*e, entry, length) == 0) return *e;
  return nullptr;
}

bool holds_probe(const char* preload_entry) {
  return preload_entry != nullptr && g_saved.probe_path[0] != '\0' &&
         strstr(preload_entry + kPreloadName, g_saved.probe_path) != nullptr;
}

__attribute__((constructor(101))) void save_settings() {
  const char* follow = getenv("STACKTALLY_PROBE_FOLLOW_ENV");
  g_saved.follow = follow == nullptr || strcmp(follow, "0") != 0;
  const char* preload = getenv("LD_PRELOAD");
  Dl_info self{};
  if (preload == nullptr || strlen(preload) >= sizeof(g_saved.preload) ||
      dladdr(reinterpret_cast<void*>(&save_settings), &self) == 0 || self.dli_fname == nullptr ||
      strlen(self.dli_fname) >= sizeof(g_saved.probe_path)) {
    g_saved.follow = false;
    return;
  }
  strcpy(g_saved.preload, preload);
  strcpy(g_saved.probe_path, self.dli_fname);
  size_t used = 0;
  for (char** e = environ; e != nullptr && *e != nullptr && g_saved.count < kMaxSettings; ++e) {
    if (strncmp(*e, "STACKTALLY_PROBE_", 17) != 0) continue;
    const size_t n = strlen(*e) + 1;
    if (used + n > sizeof(g_saved.text)) break;
    memcpy(g_saved.text + used, *e, n);
    g_saved.settings[g_saved.count++] = g_saved.text + used;
    used += n;
  }
}

}  // namespace

char* const* env_for_exec(char* const* envp) {
  if (!g_saved.follow) return envp;
  const char* preload = find(envp, kPreload, kPreloadName);
  size_t missing = holds_probe(preload) ? 0 : 1;
  for (size_t i = 0; i < g_saved.count; ++i)
    if (find(envp, g_saved.settings[i], name_length(g_saved.settings[i])) == nullptr) ++missing;
  if (missing == 0) return envp;

  size_t entries = 0;
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) ++entries;
  // The program's own preload list follows the probe's, as the tool sets it.
  const size_t theirs = preload != nullptr ? strlen(preload + kPreloadName) : 0;
  const size_t preload_text = kPreloadName + strlen(g_saved.preload) + 1 + theirs + 1;
  const size_t size = (entries + g_saved.count + 2) * sizeof(char*) + preload_text + sizeof(size_t);
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return envp;
  *static_cast<size_t*>(pages) = size;
  char** out = reinterpret_cast<char**>(static_cast<char*>(pages) + sizeof(size_t));
  char* text = reinterpret_cast<char*>(out + entries + g_saved.count + 2);
  size_t at = 0;
  bool preload_done = holds_probe(preload);
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    if (!preload_done && *e == preload) continue;
    out[at++] = *e;
  }
  if (!preload_done) {
    char* p = text;
    memcpy(p, kPreload, kPreloadName);
    p += kPreloadName;
    const size_t mine = strlen(g_saved.preload);
    memcpy(p, g_saved.preload, mine);
    p += mine;
    if (theirs > 0) {
      *p++ = ':';
      memcpy(p, preload + kPreloadName, theirs);
      p += theirs;
    }
    *p = '\0';
    out[at++] = text;
  }
  for (size_t i = 0; i < g_saved.count; ++i)
    if (find(envp, g_saved.settings[i], name_length(g_saved.settings[i])) == nullptr)
      out[at++] = const_cast<char*>(g_saved.settings[i]);
  out[at] = nullptr;
  if (in_vfork_child()) t_vfork_made = out;
  return out;
}

void env_for_exec_failed(char* const* given, char* const* made) {
  if (made == given || made == nullptr) return;
  if (made == t_vfork_made) t_vfork_made = nullptr;
  give_back(made);
}

void env_after_vfork() {
  if (t_vfork_made == nullptr) return;
  give_back(t_vfork_made);
  t_vfork_made = nullptr;
}

}  // namespace probe
