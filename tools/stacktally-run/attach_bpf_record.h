/* What the BPF programs of attach_bpf.bpf.c write into their ring buffer, and
 * the settings user space gives them before they are loaded. Plain C with
 * fixed-width fields: this header is read by the BPF compiler and by the C++
 * side alike, and the layout is all they share. */
#ifndef STACKTALLY_RUN_ATTACH_BPF_RECORD_H
#define STACKTALLY_RUN_ATTACH_BPF_RECORD_H

#ifdef __cplusplus
#include <cstdint>
typedef uint32_t attach_bpf_u32;
typedef uint64_t attach_bpf_u64;
typedef int64_t attach_bpf_s64;
#else
typedef unsigned int attach_bpf_u32;
typedef unsigned long long attach_bpf_u64;
typedef long long attach_bpf_s64;
#endif

enum attach_bpf_kind {
  ATTACH_BPF_MADE = 1,   /* a call that made descriptors, with a stack copy */
  ATTACH_BPF_ENDED = 2,  /* close, close_range, execve, execveat */
  ATTACH_BPF_FORK = 3,
  ATTACH_BPF_EXIT = 4,   /* the last thread of a process */
  ATTACH_BPF_EXEC = 5,
};

/* The user registers, in the x86-64 DWARF numbering the unwinder takes. */
#define ATTACH_BPF_REGISTERS 17

struct attach_bpf_record {
  attach_bpf_u32 kind;
  attach_bpf_u32 nr;        /* the system call's number */
  attach_bpf_u32 pid, tid;  /* tgid and thread; for a fork, the child's */
  attach_bpf_u32 ppid, ptid;  /* for a fork, the parent's */
  attach_bpf_u64 time;      /* CLOCK_MONOTONIC, ns */
  attach_bpf_s64 ret;
  attach_bpf_u64 regs[ATTACH_BPF_REGISTERS];
  attach_bpf_u32 stack_size;  /* the bytes copied from regs[7] up, which follow */
  attach_bpf_u32 reserved;
};

struct attach_bpf_settings {
  attach_bpf_u32 stack_bytes;  /* room for the stack copy in a MADE record */
  attach_bpf_u32 reserved;
  attach_bpf_u64 wake_bytes;   /* the reader is woken past this much unread */
};

#endif
