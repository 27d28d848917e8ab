// The ring buffer's records, turned into the events the tracker takes. Kept
// apart from the loader so that the fuzzer reads records without libbpf.
#include <string.h>

#include "attach_bpf.h"
#include "attach_bpf_record.h"

namespace stacktally_run::attach {

// The decoder fills a sample's registers with one memcpy sized by the destination, so the two
// counts must agree or it would read beyond the record's array.
static_assert(ATTACH_BPF_REGISTERS == kUnwindRegisters, "the programs write the unwinder's registers");

// Only the output that matches the returned kind is written; on kNone both keep what they held.
BpfRecordKind decode_bpf_record(const void* data, size_t size, Sample& s, TaskRecord& t) {
  attach_bpf_record r;
  if (data == nullptr || size < sizeof(r)) return BpfRecordKind::kNone;
  // Copied out first, so data needs no particular alignment.
  memcpy(&r, data, sizeof(r));
  switch (r.kind) {
    case ATTACH_BPF_MADE:
    case ATTACH_BPF_ENDED: {
      // The size check above keeps this subtraction from wrapping. With a 184-byte header and size
      // 200, a stack_size of 16 passes and 17 is refused; surplus bytes are tolerated.
      if (r.stack_size > size - sizeof(r)) return BpfRecordKind::kNone;
      if (r.kind == ATTACH_BPF_ENDED && r.stack_size != 0) return BpfRecordKind::kNone;
      s.pid = static_cast<pid_t>(r.pid);
      s.tid = static_cast<pid_t>(r.tid);
      s.time = r.time;
      s.nr = static_cast<long>(r.nr);
      s.ret = static_cast<long>(r.ret);
      memcpy(s.regs, r.regs, sizeof(s.regs));
      // The system call's arguments: rdi, rsi, rdx, r10.
      s.args[0] = r.regs[5];
      s.args[1] = r.regs[4];
      s.args[2] = r.regs[1];
      s.args[3] = r.regs[10];
      s.stack_base = r.regs[kDwarfSp];
      const auto* bytes = static_cast<const uint8_t*>(data) + sizeof(r);
      // Replaces any earlier stack, so a reused Sample keeps no stale bytes.
      s.stack.assign(bytes, bytes + r.stack_size);
      return BpfRecordKind::kSample;
    }
    case ATTACH_BPF_FORK:
    case ATTACH_BPF_EXIT:
    case ATTACH_BPF_EXEC:
      t = TaskRecord{};
      t.kind = r.kind == ATTACH_BPF_FORK ? TaskRecord::kFork
               : r.kind == ATTACH_BPF_EXIT ? TaskRecord::kExit
                                           : TaskRecord::kExec;
      t.pid = static_cast<pid_t>(r.pid);
      t.tid = static_cast<pid_t>(r.tid);
      t.ppid = static_cast<pid_t>(r.ppid);
      t.ptid = static_cast<pid_t>(r.ptid);
      return BpfRecordKind::kTask;
    default:
      return BpfRecordKind::kNone;
  }
}

}  // namespace stacktally_run::attach
