// The environment that system() and popen() start their shell with. The C
// library spawns that shell itself with environ as it stands, past every exec
// wrapper, so a program that emptied or rebuilt environ would start it without
// the probe (see shell_env.cpp).
#ifndef STACKTALLY_PROBE_SHELL_ENV_H
#define STACKTALLY_PROBE_SHELL_ENV_H

namespace probe {

// Around the C library's call, on the calling thread.
void shell_env_enter();
void shell_env_leave();

}  // namespace probe

#endif  // STACKTALLY_PROBE_SHELL_ENV_H
