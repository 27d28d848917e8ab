// What the probe puts back into the environment of an exec or a spawn (see
// exec_env.cpp). Async-signal-safe.
#ifndef STACKTALLY_PROBE_EXEC_ENV_H
#define STACKTALLY_PROBE_EXEC_ENV_H

namespace probe {

// envp itself when it holds all the probe needs (or following is off), else a
// new array that does.
char* const* env_for_exec(char* const* envp);
// After a failed exec, or once a spawn has returned: gives back what
// env_for_exec made in place of given.
void env_for_exec_failed(char* const* given, char* const* made);
// In the parent, once its vfork child has exec'd or ended: gives back what the
// child built in the memory they shared.
void env_after_vfork();

}  // namespace probe

#endif  // STACKTALLY_PROBE_EXEC_ENV_H
