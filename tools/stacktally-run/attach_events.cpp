#include "attach_events.h"

#include "attach_bpf.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace stacktally_run::attach {
namespace {

#if defined(__x86_64__)
// perf's x86 register numbers: ax bx cx dx si di bp sp ip, then r8 to r15 at
// 16 to 23. The segment registers are refused on a 64-bit task.
constexpr uint64_t kRegsMask = 0x1ffULL | (0xffULL << 16);
// Where each of them, in the order the kernel writes them, goes among the
// unwinder's registers; the syscall arguments are read from rdi, rsi, rdx, r10.
constexpr int kDwarfOf[] = {0 /*ax*/, 3 /*bx*/, 2 /*cx*/, 1 /*dx*/, 4 /*si*/, 5 /*di*/,
                            6 /*bp*/, 7 /*sp*/, 16 /*ip*/, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int kRegCount = sizeof(kDwarfOf) / sizeof(kDwarfOf[0]);
constexpr int kArgAt[] = {5 /*rdi*/, 4 /*rsi*/, 3 /*rdx*/, 11 /*r10, 12th written*/};
#endif

struct Ring {
  int fd = -1;
  void* base = MAP_FAILED;
  size_t data_size = 0;
};

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long tid = strtol(e->d_name, &end, 10);
      if (*end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
    }
    closedir(d);
  }
  return tids;
}

std::vector<int> online_cpus() {
  // "0-3,5,7-8"
  std::vector<int> cpus;
  const std::string list = read_line("/sys/devices/system/cpu/online");
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    const size_t dash = part.find('-');
    const int first = atoi(part.c_str());
    const int last = dash == std::string::npos ? first : atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last; ++c) cpus.push_back(c);
    at = end + 1;
  }
  if (cpus.empty())
    for (long c = 0; c < sysconf(_SC_NPROCESSORS_ONLN); ++c) cpus.push_back(static_cast<int>(c));
  return cpus;
}

std::string why_not(int error, pid_t pid) {
  const std::string paranoid = read_line("/proc/sys/kernel/perf_event_paranoid");
  switch (error) {
    case EACCES:
    case EPERM:
      return "not allowed to trace process " + std::to_string(pid) +
             " (perf_event_paranoid is " + (paranoid.empty() ? "unknown" : paranoid) +
             "): run as root or with CAP_PERFMON and CAP_SYS_PTRACE, or lower "
             "/proc/sys/kernel/perf_event_paranoid to -1";
    case ESRCH:
      return "no process " + std::to_string(pid);
    case ENOENT:
    case ENODEV:
    case EOPNOTSUPP:
      return "the kernel has no syscalls tracepoint events (CONFIG_FTRACE_SYSCALLS)";
    case EMFILE:
      return "out of descriptors for the kernel's events (raise ulimit -n)";
    default:
      return std::string("perf_event_open: ") + strerror(error);
  }
}

// How long a record waits for records of other CPUs that came before it.
constexpr uint64_t kHoldBackNs = 20 * 1000 * 1000;

class PerfEventSource final : public EventSource {
 public:
  ~PerfEventSource() override { release(); }

  bool open(const std::vector<pid_t>& pids, size_t stack_bytes, std::string& why) {
    std::string dir_why;
    const std::string tracefs = tracefs_dir(dir_why);
    if (tracefs.empty()) {
      why = dir_why.empty() ? why_not(EACCES, pids.empty() ? 0 : pids[0]) : dir_why;
      return false;
    }
    // One tracepoint per call: a call the process makes that is not
    // followed costs it a look at a bitmap, not a sample or a filter.
    for (const FollowedCall& call : followed_calls()) {
      const std::string id_text =
          read_line(tracefs + "/events/syscalls/sys_exit_" + call.name + "/id");
      if (id_text.empty()) continue;  // a call this kernel does not have
      tracepoints_.push_back({strtoull(id_text.c_str(), nullptr, 10), call.ends});
    }
    if (tracepoints_.empty()) {
      why = "the kernel has no syscalls tracepoint events under " + tracefs +
            "/events/syscalls (CONFIG_FTRACE_SYSCALLS)";
      return false;
    }
    stack_bytes_ = stack_bytes;
    cpus_ = online_cpus();
    rings_.resize(cpus_.size());
    // One event per thread and CPU: a process with many threads needs many.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (pid_t pid : pids) {
      // Threads started while the first ones are attached inherit from them;
      // going over the list until it holds no new one catches those started
      // before their creator was attached.
      for (;;) {
        bool added = false;
        for (pid_t tid : threads_of(pid)) {
          if (!attached_.insert(tid).second) continue;
          added = true;
          for (size_t c = 0; c < cpus_.size(); ++c) {
            int error = 0;
            for (size_t t = 0; t < tracepoints_.size() && error == 0; ++t) error = open_one(tid, c, t);
            if (error == ESRCH && tid != pid) break;  // the thread ended meanwhile
            if (error != 0) {
              why = why_not(error, pid);
              return false;
            }
          }
        }
        if (!added) break;
      }
      if (attached_.count(pid) == 0) {
        why = why_not(ESRCH, pid);
        return false;
      }
    }
    // Enabling an event enables what threads started meanwhile inherited.
    for (int fd : events_)
      if (ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0) {
        why = std::string("cannot start the kernel's events: ") + strerror(errno);
        return false;
      }
    return true;
  }

  void drain(int timeout_ms, const std::function<void(const Sample&)>& on_sample,
             const std::function<void(const TaskRecord&)>& on_task,
             const std::function<void(const Lost&)>& on_lost) override {
    std::vector<pollfd> fds;
    for (const Ring& ring : rings_)
      if (ring.fd >= 0) fds.push_back(pollfd{ring.fd, POLLIN, 0});
    if (!has_data()) poll(fds.data(), fds.size(), timeout_ms);
    for (Ring& ring : rings_) read_ring(ring);
    // Each CPU's buffer is in order, but a close on one CPU and the open that
    // reuses its number on another must be taken in the order they happened:
    // all records by time, and those of the last moments held back until
    // every CPU has had the time to write what came before them.
    std::stable_sort(held_.begin(), held_.end(),
                     [](const Record& a, const Record& b) { return a.time < b.time; });
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t horizon = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                             static_cast<uint64_t>(now.tv_nsec) - kHoldBackNs;
    size_t taken = 0;
    for (; taken < held_.size() && (timeout_ms == 0 || held_[taken].time <= horizon); ++taken) {
      Record& record = held_[taken];
      if (record.sample) {
        on_sample(*record.sample);
      } else if (record.lost.events != 0) {
        on_lost(record.lost);
      } else {
        on_task(record.task);
      }
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(taken));
  }

  std::string name() const override { return "perf tracepoints (syscalls:sys_exit_*)"; }

  // Stops the events; what they wrote stays readable until the source goes.
  void detach() override {
    for (int fd : events_) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  }

 private:
  void release() {
    detach();
    for (Ring& ring : rings_) {
      if (ring.base != MAP_FAILED) munmap(ring.base, ring.data_size + page_size());
      ring.base = MAP_FAILED;
      ring.fd = -1;
    }
    for (int fd : events_) close(fd);
    events_.clear();
  }

  static size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

  // Room for some 64 samples with stacks a CPU, in a power of two of pages.
  size_t ring_pages() const {
    size_t pages = 1;
    while (pages * page_size() < 64 * (stack_bytes_ + 512)) pages *= 2;
    return pages;
  }

  int open_one(pid_t tid, size_t cpu_index, size_t tracepoint) {
    const bool makes = !tracepoints_[tracepoint].ends;
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = tracepoints_[tracepoint].id;
    attr.sample_period = 1;
    // The identifier first in every record tells the two events apart.
    attr.sample_type = PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TID | PERF_SAMPLE_TIME |
                       PERF_SAMPLE_RAW | PERF_SAMPLE_REGS_USER;
#if defined(__x86_64__)
    attr.sample_regs_user = kRegsMask;
#endif
    if (makes) {
      attr.sample_type |= PERF_SAMPLE_STACK_USER;
      attr.sample_stack_user = static_cast<uint32_t>(stack_bytes_);
    }
    if (tracepoint == 0) {
      // The task's fork, exit and exec, from one of its events only.
      attr.task = 1;
      attr.comm = 1;
      attr.comm_exec = 1;
    }
    // Off until its filter and buffer are in place: an event on before then
    // samples every system call, with nowhere to put them.
    attr.disabled = 1;
    attr.inherit = 1;
    // One clock for every CPU's records, and the reader's.
    attr.use_clockid = 1;
    attr.clockid = CLOCK_MONOTONIC;
    attr.sample_id_all = 1;
    attr.exclude_callchain_kernel = 1;
    // The reader is woken when a quarter of the buffer is used, not at every
    // sample (a wake-up costs the traced thread more than its sample); it
    // looks at least every 100 ms anyway.
    attr.watermark = 1;
    attr.wakeup_watermark = static_cast<uint32_t>(ring_pages() * page_size() / 4);
    const int fd = static_cast<int>(
        syscall(SYS_perf_event_open, &attr, tid, cpus_[cpu_index], -1, PERF_FLAG_FD_CLOEXEC));
    if (fd < 0) return errno;
    events_.push_back(fd);
    uint64_t id = 0;
    if (ioctl(fd, PERF_EVENT_IOC_ID, &id) != 0) return errno;
    if (makes) stack_events_.insert(id);
    // A call that failed made nothing; close's failures are looked at still.
    if (makes && ioctl(fd, PERF_EVENT_IOC_SET_FILTER, "ret >= 0") != 0) return errno;
    Ring& ring = rings_[cpu_index];
    if (ring.fd >= 0) return ioctl(fd, PERF_EVENT_IOC_SET_OUTPUT, ring.fd) == 0 ? 0 : errno;
    // A smaller buffer where the locked-memory limit refuses the first.
    for (size_t pages = ring_pages(); pages >= 8; pages /= 2) {
      void* base = mmap(nullptr, (pages + 1) * page_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base != MAP_FAILED) {
        ring = Ring{fd, base, pages * page_size()};
        return 0;
      }
      if (errno != EPERM && errno != ENOMEM) return errno;
    }
    return errno;
  }

  bool has_data() const {
    for (const Ring& ring : rings_) {
      if (ring.base == MAP_FAILED) continue;
      auto* meta = static_cast<perf_event_mmap_page*>(ring.base);
      if (__atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE) != meta->data_tail) return true;
    }
    return false;
  }

  void read_ring(Ring& ring) {
    if (ring.base == MAP_FAILED) return;
    auto* meta = static_cast<perf_event_mmap_page*>(ring.base);
    const char* data = static_cast<const char*>(ring.base) + page_size();
    const uint64_t head = __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
    uint64_t tail = meta->data_tail;
    while (tail < head) {
      perf_event_header header;
      copy_out(data, ring.data_size, tail, &header, sizeof(header));
      if (header.size < sizeof(header) || tail + header.size > head) break;
      record_.resize(header.size);
      copy_out(data, ring.data_size, tail, record_.data(), header.size);
      tail += header.size;
      decode(header);
    }
    __atomic_store_n(&meta->data_tail, tail, __ATOMIC_RELEASE);
  }

  static void copy_out(const char* data, size_t size, uint64_t at, void* to, size_t n) {
    const size_t start = at % size;
    const size_t first = n < size - start ? n : size - start;
    memcpy(to, data + start, first);
    memcpy(static_cast<char*>(to) + first, data, n - first);
  }

  // A cursor over one record: a read past its end gives zeros and sticks.
  struct Reader {
    const uint8_t* at;
    const uint8_t* end;
    bool bad = false;
    template <typename T>
    T take() {
      T value{};
      if (static_cast<size_t>(end - at) < sizeof(T)) {
        bad = true;
        at = end;
        return value;
      }
      memcpy(&value, at, sizeof(T));
      at += sizeof(T);
      return value;
    }
    const uint8_t* skip(size_t n) {
      const uint8_t* start = at;
      if (static_cast<size_t>(end - at) < n) {
        bad = true;
        at = end;
        return nullptr;
      }
      at += n;
      return start;
    }
  };

  // A record other than a sample ends in its sample_id: pid and tid, time,
  // identifier.
  uint64_t trailer_time() const {
    uint64_t time = 0;
    if (record_.size() >= sizeof(perf_event_header) + 24)
      memcpy(&time, record_.data() + record_.size() - 16, sizeof(time));
    return time;
  }

  void decode(const perf_event_header& header) {
    Reader r{record_.data() + sizeof(header), record_.data() + record_.size()};
    switch (header.type) {
      case PERF_RECORD_SAMPLE: {
        auto sample = std::make_shared<Sample>();
        Sample& s = *sample;
        const bool with_stack = stack_events_.count(r.take<uint64_t>()) != 0;
        s.pid = static_cast<pid_t>(r.take<uint32_t>());
        s.tid = static_cast<pid_t>(r.take<uint32_t>());
        s.time = r.take<uint64_t>();
        const uint32_t raw_size = r.take<uint32_t>();
        const uint8_t* raw = r.skip(raw_size);
        if (raw == nullptr || raw_size < 24) return;
        int32_t id = 0;
        int64_t ret = 0;
        memcpy(&id, raw + 8, sizeof(id));  // __syscall_nr
        memcpy(&ret, raw + 16, sizeof(ret));
        s.nr = static_cast<long>(id);
        s.ret = static_cast<long>(ret);
        const uint64_t abi = r.take<uint64_t>();
        uint64_t regs[32] = {};
#if defined(__x86_64__)
        if (abi != PERF_SAMPLE_REGS_ABI_64) return;  // a 32-bit task: not followed
        for (int i = 0; i < kRegCount; ++i) regs[i] = r.take<uint64_t>();
        for (int i = 0; i < kRegCount; ++i) s.regs[kDwarfOf[i]] = regs[i];
        for (int i = 0; i < 4; ++i) s.args[i] = regs[kArgAt[i]];
#else
        (void)abi;
        (void)regs;
        return;
#endif
        s.stack_base = s.regs[kDwarfSp];
        s.stack.clear();
        if (with_stack) {
          const uint64_t size = r.take<uint64_t>();
          const uint8_t* bytes = r.skip(size);
          const uint64_t dyn_size = size != 0 ? r.take<uint64_t>() : 0;
          if (r.bad) return;
          s.stack.assign(bytes, bytes + (dyn_size < size ? dyn_size : size));
        }
        if (r.bad) return;
        held_.push_back(Record{s.time, std::move(sample), {}, {}});
        return;
      }
      case PERF_RECORD_FORK:
      case PERF_RECORD_EXIT: {
        TaskRecord t{header.type == PERF_RECORD_FORK ? TaskRecord::kFork : TaskRecord::kExit};
        t.pid = static_cast<pid_t>(r.take<uint32_t>());
        t.ppid = static_cast<pid_t>(r.take<uint32_t>());
        t.tid = static_cast<pid_t>(r.take<uint32_t>());
        t.ptid = static_cast<pid_t>(r.take<uint32_t>());
        if (!r.bad) held_.push_back(Record{trailer_time(), nullptr, t, {}});
        return;
      }
      case PERF_RECORD_COMM: {
        if ((header.misc & PERF_RECORD_MISC_COMM_EXEC) == 0) return;
        TaskRecord t{TaskRecord::kExec};
        t.pid = static_cast<pid_t>(r.take<uint32_t>());
        t.tid = static_cast<pid_t>(r.take<uint32_t>());
        if (!r.bad) held_.push_back(Record{trailer_time(), nullptr, t, {}});
        return;
      }
      case PERF_RECORD_LOST: {
        r.take<uint64_t>();  // the event's id
        const uint64_t lost = r.take<uint64_t>();
        if (!r.bad && lost != 0) held_.push_back(Record{trailer_time(), nullptr, {}, Lost{lost}});
        return;
      }
      default:
        return;
    }
  }

  struct Tracepoint {
    uint64_t id;
    bool ends;
  };
  std::vector<Tracepoint> tracepoints_;
  std::set<uint64_t> stack_events_;  // the ids of the events that copy stacks
  size_t stack_bytes_ = 0;
  std::vector<int> cpus_;
  std::vector<Ring> rings_;
  std::vector<int> events_;
  std::set<pid_t> attached_;
  std::vector<uint8_t> record_;
  struct Record {
    uint64_t time;
    std::shared_ptr<Sample> sample;  // or else
    TaskRecord task;
    Lost lost;  // when events is not 0
  };
  std::vector<Record> held_;  // decoded, not yet handed on
};

}  // namespace

const std::vector<FollowedCall>& followed_calls() {
  static const std::vector<FollowedCall> calls = {
#if defined(__x86_64__)
#define CALL(name, ends) {SYS_##name, #name, ends}
    CALL(open, false), CALL(openat, false), CALL(openat2, false), CALL(creat, false),
    CALL(open_by_handle_at, false), CALL(socket, false), CALL(socketpair, false),
    CALL(accept, false), CALL(accept4, false), CALL(dup, false), CALL(dup2, false),
    CALL(dup3, false), CALL(fcntl, false), CALL(pipe, false), CALL(pipe2, false),
    CALL(eventfd, false), CALL(eventfd2, false), CALL(epoll_create, false),
    CALL(epoll_create1, false), CALL(timerfd_create, false), CALL(signalfd, false),
    CALL(signalfd4, false), CALL(inotify_init, false), CALL(inotify_init1, false),
    CALL(memfd_create, false), CALL(pidfd_open, false), CALL(pidfd_getfd, false),
    CALL(fanotify_init, false), CALL(perf_event_open, false), CALL(userfaultfd, false),
    CALL(mq_open, false), CALL(io_uring_setup, false),
    CALL(close, true), CALL(close_range, true), CALL(execve, true), CALL(execveat, true),
#undef CALL
#endif
  };
  return calls;
}

std::string tracefs_dir(std::string& why) {
  for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    struct stat st {};
    if (stat((std::string(dir) + "/events/syscalls").c_str(), &st) == 0) return dir;
    // Mounted, but only for root's eyes: the same want of privilege as the
    // events themselves.
    if (errno == EACCES) {
      why = "";
      return {};
    }
  }
  // Mounting it changes nothing of any process; it only lets the ids be read.
  if (mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) == 0) {
    struct stat st {};
    if (stat("/sys/kernel/tracing/events/syscalls", &st) == 0) return "/sys/kernel/tracing";
    why = "tracefs has no syscalls events (a kernel without CONFIG_FTRACE_SYSCALLS)";
    return {};
  }
  why = std::string("tracefs is not mounted and cannot be mounted here (") + strerror(errno) +
        "): as root, mount -t tracefs nodev /sys/kernel/tracing";
  return {};
}

std::unique_ptr<EventSource> attach_to(const std::vector<pid_t>& pids, size_t stack_bytes,
                                       Backend backend, std::string& why, std::string& fallback_why) {
  if (followed_calls().empty()) {
    why = "attaching is supported on x86-64 only";
    return nullptr;
  }
  if (backend != Backend::kPerf) {
    std::string fexit_why;
    if (auto source = attach_with_bpf(pids, stack_bytes, why, fexit_why)) {
      if (!fexit_why.empty()) fallback_why = "fexit: " + fexit_why;
      return source;
    }
    if (backend == Backend::kBpf) return nullptr;
    fallback_why = "BPF: " + why;
    why.clear();
  }
  auto source = std::make_unique<PerfEventSource>();
  if (!source->open(pids, stack_bytes, why)) return nullptr;
  return source;
}

}  // namespace stacktally_run::attach
