// Attaching with BPF: the events of attach_events.h from programs on the
// descriptor calls' own kernel entry points (see attach_bpf.bpf.c) instead of
// syscall tracepoints, so that a call that is not followed costs nothing,
// in the attached process or any other.
#ifndef STACKTALLY_RUN_ATTACH_BPF_H
#define STACKTALLY_RUN_ATTACH_BPF_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "attach_events.h"

namespace stacktally_run::attach {

// Whether this build has the BPF programs at all.
bool bpf_built();

// Loads and attaches the programs, following pids and the children they
// start: on the descriptor calls' entry points (fexit) where the kernel
// allows it, else on the system call exit tracepoint, and then fexit_why
// says why not fexit. On failure, null and in why what stopped it (no BTF,
// not permitted), for the user.
std::unique_ptr<EventSource> attach_with_bpf(const std::vector<pid_t>& pids, size_t stack_bytes,
                                             std::string& why, std::string& fexit_why);

// One record of the programs' ring buffer, as read from it: a sample or a
// task record. kNone for anything malformed (a short record, a stack size
// beyond the record's end, an unknown kind).
enum class BpfRecordKind { kNone, kSample, kTask };
BpfRecordKind decode_bpf_record(const void* data, size_t size, Sample& sample, TaskRecord& task);

}  // namespace stacktally_run::attach

#endif  // STACKTALLY_RUN_ATTACH_BPF_H
