// Writes the attach record fuzzer's first inputs: runs of records in the
// layout the BPF programs write (attach_bpf_record.h), as a traced process
// makes them: an open and its close, a pipe whose two numbers lie in the
// stack copy, a close_range, a fork with the child's own open, an exec and
// an exit.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <vector>

#include "attach_bpf_record.h"

namespace {

std::vector<uint8_t> record(uint32_t kind, long nr, long ret, std::vector<uint8_t> stack = {},
                            uint64_t arg0 = 0, uint32_t pid = 1) {
  attach_bpf_record r{};
  r.kind = kind;
  r.nr = static_cast<uint32_t>(nr);
  r.pid = r.tid = pid;
  r.ret = ret;
  r.regs[5] = arg0;            // rdi
  r.regs[7] = 0x7ffc0000;      // rsp
  r.regs[16] = 0x401000 + nr;  // rip
  r.stack_size = static_cast<uint32_t>(stack.size());
  std::vector<uint8_t> out(sizeof(r) + stack.size());
  memcpy(out.data(), &r, sizeof(r));
  if (!stack.empty()) memcpy(out.data() + sizeof(r), stack.data(), stack.size());
  return out;
}

void append(std::vector<uint8_t>& run, const std::vector<uint8_t>& r) {
  const uint16_t length = static_cast<uint16_t>(r.size());
  run.insert(run.end(), reinterpret_cast<const uint8_t*>(&length),
             reinterpret_cast<const uint8_t*>(&length) + 2);
  run.insert(run.end(), r.begin(), r.end());
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  std::vector<uint8_t> stack(64, 0);
  const int pair[2] = {6, 7};
  memcpy(stack.data() + 16, pair, sizeof(pair));

  std::vector<uint8_t> open_close, pipe_range, tree;
  append(open_close, record(ATTACH_BPF_MADE, SYS_openat, 3, stack));
  append(open_close, record(ATTACH_BPF_MADE, SYS_openat, 4, stack));
  append(open_close, record(ATTACH_BPF_ENDED, SYS_close, 0, {}, 3));

  append(pipe_range, record(ATTACH_BPF_MADE, SYS_pipe2, 0, stack, 0x7ffc0000 + 16));
  append(pipe_range, record(ATTACH_BPF_ENDED, SYS_close_range, 0, {}, 6));

  append(tree, record(ATTACH_BPF_MADE, SYS_socket, 5, stack));
  attach_bpf_record fork{};
  fork.kind = ATTACH_BPF_FORK;
  fork.pid = fork.tid = 2;
  fork.ppid = fork.ptid = 1;
  std::vector<uint8_t> fork_bytes(sizeof(fork));
  memcpy(fork_bytes.data(), &fork, sizeof(fork));
  append(tree, fork_bytes);
  append(tree, record(ATTACH_BPF_MADE, SYS_dup, 4, stack, 5, 2));
  append(tree, record(ATTACH_BPF_ENDED, SYS_execve, 0, {}, 0, 2));
  attach_bpf_record exit = fork;
  exit.kind = ATTACH_BPF_EXIT;
  exit.pid = exit.tid = 2;
  std::vector<uint8_t> exit_bytes(sizeof(exit));
  memcpy(exit_bytes.data(), &exit, sizeof(exit));
  append(tree, exit_bytes);

  return write(dir + "/open_close", open_close) && write(dir + "/pipe_close_range", pipe_range) &&
                 write(dir + "/fork_exec_exit", tree)
             ? 0
             : 1;
}
