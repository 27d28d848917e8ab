// The BPF ring buffer's records on arbitrary bytes: an input is a run of
// records, each a 2-byte length and its bytes, as the ring hands them on.
// Each is decoded and what it gives is fed to the tracker, as the attach mode
// does. Checked: a record shorter than its header, or whose stack runs past
// its end, gives nothing; a sample's stack is the record's tail and starts at
// its stack pointer; the tracker takes any sequence and reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "attach_bpf.h"
#include "attach_bpf_record.h"
#include "attach_tracker.h"

using namespace stacktally_run::attach;

namespace {

void check(bool condition) {
  if (!condition) abort();
}

// A process that holds 0 to 5 and lets nothing of its memory be read.
class FixedView final : public ProcessView {
 public:
  std::optional<std::vector<int>> open_fds(pid_t pid) override {
    if (pid % 7 == 0) return std::nullopt;  // gone
    return std::vector<int>{0, 1, 2, 3, 4, 5};
  }
  uint64_t identity(pid_t, int fd) override { return static_cast<uint64_t>(fd) + 1; }
  bool read_memory(pid_t, uint64_t, void*, size_t) override { return false; }
  std::vector<std::string> command_line(pid_t) override { return {"fuzzed"}; }
  std::vector<stacktally_run::Frame> unwind(const Sample& s) override {
    stacktally_run::Frame f;
    f.object = "/bin/fuzzed";
    f.offset = s.regs[kDwarfIp] & 0xffff;
    return {f};
  }
  void exec_happened(pid_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FixedView view;
  DescriptorTracker tracker(view);
  tracker.attached(1);
  size_t at = 0;
  int records = 0;
  while (at + 2 <= size && records++ < 64) {
    uint16_t length;
    memcpy(&length, data + at, sizeof(length));
    at += 2;
    if (length > size - at) length = static_cast<uint16_t>(size - at);
    const uint8_t* record = data + at;
    at += length;
    Sample sample;
    TaskRecord task;
    switch (decode_bpf_record(record, length, sample, task)) {
      case BpfRecordKind::kNone:
        break;
      case BpfRecordKind::kSample: {
        check(length >= sizeof(attach_bpf_record));
        check(sample.stack.size() <= length - sizeof(attach_bpf_record));
        check(sample.stack.empty() ||
              memcmp(sample.stack.data(), record + sizeof(attach_bpf_record), sample.stack.size()) == 0);
        check(sample.stack_base == sample.regs[kDwarfSp]);
        // Small process ids, so that a run's records meet in one process.
        sample.pid = 1 + (sample.pid & 7);
        tracker.on_sample(sample);
        break;
      }
      case BpfRecordKind::kTask:
        check(length >= sizeof(attach_bpf_record));
        task.pid = 1 + (task.pid & 7);
        task.ppid = 1 + (task.ppid & 7);
        tracker.on_task(task);
        break;
    }
    if (records % 8 == 0) tracker.settle();
  }
  tracker.processes(false);
  tracker.processes(true);
  return 0;
}
