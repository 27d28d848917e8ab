#include "attach_bpf.h"

#if defined(STACKTALLY_HAVE_BPF)

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "attach_bpf_record.h"

// The object that clang -target bpf made of attach_bpf.bpf.c, built in.
asm(".pushsection .rodata\n"
    ".balign 8\n"
    ".globl stacktally_attach_bpf_object\n"
    "stacktally_attach_bpf_object:\n"
    ".incbin \"" STACKTALLY_ATTACH_BPF_OBJECT "\"\n"
    ".globl stacktally_attach_bpf_object_end\n"
    "stacktally_attach_bpf_object_end:\n"
    ".popsection\n");
extern "C" const char stacktally_attach_bpf_object[];
extern "C" const char stacktally_attach_bpf_object_end[];

namespace stacktally_run::attach {
namespace {

// libbpf's messages, kept for the reason of a failure rather than printed.
std::mutex g_log_mutex;
std::string g_log;

int keep_log(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[1024];
  vsnprintf(line, sizeof(line), format, args);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log.size() < 4096) g_log += line;
  return 0;
}

std::string last_log_line() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::string log = g_log;
  while (!log.empty() && log.back() == '\n') log.pop_back();
  const size_t nl = log.rfind('\n');
  return nl == std::string::npos ? log : log.substr(nl + 1);
}

std::string refused(int error, const char* what) {
  if ((error == EPERM || error == EACCES) && geteuid() != 0)
    return std::string("not permitted to ") + what +
           " (run as root, or with CAP_BPF, CAP_PERFMON and CAP_SYS_PTRACE)";
  // Refused to root: the kernel's lockdown or a security module.
  if (error == EPERM || error == EACCES)
    return std::string("the kernel refuses to ") + what + " even to root (" + strerror(error) + ")";
  std::string why = std::string("cannot ") + what + ": " + strerror(error);
  const std::string log = last_log_line();
  if (!log.empty()) why += " (libbpf: " + log + ")";
  return why;
}

size_t power_of_two_at_least(size_t n) {
  size_t p = 4096;
  while (p < n) p *= 2;
  return p;
}

// Where the programs sit: on the descriptor calls' own entry points, or, where
// the kernel refuses programs on functions, on each call's syscall exit
// tracepoint.
enum class Hook { kFexit, kTracepoints };

class BpfEventSource final : public EventSource {
 public:
  explicit BpfEventSource(Hook hook) : hook_(hook) {}

  ~BpfEventSource() override {
    detach();
    if (ring_ != nullptr) ring_buffer__free(ring_);
    if (object_ != nullptr) bpf_object__close(object_);
  }

  std::string name() const override {
    return hook_ == Hook::kFexit ? "BPF (fexit on the descriptor calls)"
                                 : "BPF (on the descriptor calls' syscalls:sys_exit_* tracepoints)";
  }

  bool open(const std::vector<pid_t>& pids, size_t stack_bytes, std::string& why) {
    // BPF sees every process of the machine: the same right to read the
    // process as the perf events ask for, checked here, before anything.
    for (pid_t pid : pids) {
      const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
      DIR* dir = opendir(fd_dir.c_str());
      if (dir == nullptr) {
        why = errno == ENOENT ? "no process " + std::to_string(pid)
                              : "not allowed to trace process " + std::to_string(pid) +
                                    ": run as root or with CAP_BPF, CAP_PERFMON and CAP_SYS_PTRACE";
        return false;
      }
      closedir(dir);
    }
    libbpf_set_print(keep_log);
    std::string tracefs;
    if (hook_ == Hook::kTracepoints) {
      tracefs = tracefs_dir(why);
      if (tracefs.empty()) {
        if (why.empty()) why = "tracefs cannot be read here";
        return false;
      }
    }
    btf* kernel = btf__load_vmlinux_btf();
    if (kernel == nullptr) {
      why = "the kernel has no BTF (/sys/kernel/btf/vmlinux), which fexit programs need";
      return false;
    }
    LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "stacktally");
    object_ = bpf_object__open_mem(stacktally_attach_bpf_object,
                                   static_cast<size_t>(stacktally_attach_bpf_object_end -
                                                       stacktally_attach_bpf_object),
                                   &opts);
    if (object_ == nullptr) {
      why = refused(errno, "open the BPF programs");
      btf__free(kernel);
      return false;
    }
    // A call this kernel does not have is not followed, as with the
    // tracepoints.
    bpf_program* program;
    size_t wanted = 0;
    bpf_object__for_each_program(program, object_) {
      const char* section = bpf_program__section_name(program);
      const bool fexit = strncmp(section, "fexit/", 6) == 0;
      const bool tracepoint = strncmp(section, "tracepoint/", 11) == 0;
      if ((fexit && (hook_ != Hook::kFexit ||
                     btf__find_by_name_kind(kernel, section + 6, BTF_KIND_FUNC) < 0)) ||
          (tracepoint && (hook_ != Hook::kTracepoints ||
                          access((tracefs + "/events/" + (section + 11)).c_str(), F_OK) != 0))) {
        bpf_program__set_autoload(program, false);
        continue;
      }
      ++wanted;
    }
    btf__free(kernel);
    const size_t record = sizeof(attach_bpf_record) + stack_bytes;
    // Room for some 512 stacks: 8 MiB at the default copy.
    const size_t ring_bytes = power_of_two_at_least(512 * (record + 8));
    attach_bpf_settings settings{};
    settings.stack_bytes = static_cast<uint32_t>(stack_bytes);
    settings.wake_bytes = ring_bytes / 4;
    bpf_map* rodata = nullptr;
    bpf_map* map;
    bpf_object__for_each_map(map, object_) {
      const char* name = bpf_map__name(map);
      const size_t length = strlen(name);
      if (bpf_map__is_internal(map) && length >= 7 && strcmp(name + length - 7, ".rodata") == 0)
        rodata = map;
    }
    size_t rodata_size = 0;
    const void* initial = rodata != nullptr ? bpf_map__initial_value(rodata, &rodata_size) : nullptr;
    if (initial == nullptr || rodata_size < sizeof(settings)) {
      why = "the built-in BPF object has no settings to fill";
      return false;
    }
    // The settings are all the object's read-only data; the verifier takes
    // them as constants once the object is loaded.
    std::vector<char> values(static_cast<const char*>(initial), static_cast<const char*>(initial) + rodata_size);
    memcpy(values.data(), &settings, sizeof(settings));
    if (bpf_map__set_initial_value(rodata, values.data(), values.size()) != 0) {
      why = "the built-in BPF object's settings cannot be set";
      return false;
    }
    bpf_map* events = bpf_object__find_map_by_name(object_, "events");
    followed_ = bpf_object__find_map_by_name(object_, "followed");
    lost_ = bpf_object__find_map_by_name(object_, "lost");
    if (events == nullptr || followed_ == nullptr || lost_ == nullptr ||
        bpf_map__set_max_entries(events, static_cast<uint32_t>(ring_bytes)) != 0) {
      why = "the built-in BPF object lacks its maps";
      return false;
    }
    if (const int error = bpf_object__load(object_); error != 0) {
      why = refused(-error, hook_ == Hook::kFexit ? "load BPF programs on its functions"
                                                  : "load the BPF programs");
      return false;
    }
    // Followed before the programs are on, so that the first call after
    // each attach is seen.
    for (pid_t pid : pids) {
      const uint32_t key = static_cast<uint32_t>(pid);
      const uint8_t yes = 1;
      if (bpf_map__update_elem(followed_, &key, sizeof(key), &yes, sizeof(yes), BPF_ANY) != 0) {
        why = refused(errno, "fill the BPF map of followed processes");
        return false;
      }
    }
    ring_ = ring_buffer__new(bpf_map__fd(events), &BpfEventSource::on_record, this, nullptr);
    if (ring_ == nullptr) {
      why = refused(errno, "map the BPF ring buffer");
      return false;
    }
    bpf_object__for_each_program(program, object_) {
      if (!bpf_program__autoload(program)) continue;
      bpf_link* link = bpf_program__attach(program);
      if (link == nullptr) {
        why = refused(errno, (std::string("attach to ") + bpf_program__section_name(program)).c_str());
        return false;
      }
      links_.push_back(link);
    }
    if (links_.size() != wanted || links_.empty()) {
      why = "no descriptor call of this kernel could be followed with BPF";
      return false;
    }
    return true;
  }

  void drain(int timeout_ms, const std::function<void(const Sample&)>& on_sample,
             const std::function<void(const TaskRecord&)>& on_task,
             const std::function<void(const Lost&)>& on_lost) override {
    on_sample_ = &on_sample;
    on_task_ = &on_task;
    // One ring for all CPUs, in the order the records were reserved: at
    // the calls' returns, as the perf backend orders them by time.
    // The programs wake the reader only when a quarter of the ring is used
    // (see wake_flags), and the kernel's wake-up can come late (seen: 60 ms,
    // with two thirds of the ring full): the ring is read every 20 ms at
    // least, and a poll that timed out still reads what is there.
    if (timeout_ms > 0) ring_buffer__poll(ring_, timeout_ms < 20 ? timeout_ms : 20);
    ring_buffer__consume(ring_);
    on_sample_ = nullptr;
    on_task_ = nullptr;
    const uint64_t now = lost_total();
    if (now > lost_reported_) {
      on_lost(Lost{now - lost_reported_});
      lost_reported_ = now;
    }
  }

  void detach() override {
    // Nothing is followed from here on, at once: taking the programs off
    // waits for the kernel's grace periods, some 100 ms a program, while
    // no one reads the ring.
    if (followed_ != nullptr) {
      uint32_t key = 0, next = 0;
      std::vector<uint32_t> keys;
      for (const void* at = nullptr;
           bpf_map__get_next_key(followed_, at, &next, sizeof(next)) == 0; at = &key) {
        keys.push_back(next);
        key = next;
      }
      for (uint32_t k : keys) bpf_map__delete_elem(followed_, &k, sizeof(k), 0);
    }
    // The grace periods of all the programs at once rather than in turn.
    std::vector<std::thread> takers;
    for (bpf_link* link : links_) takers.emplace_back([link] { bpf_link__destroy(link); });
    for (std::thread& t : takers) t.join();
    links_.clear();
  }

 private:
  static int on_record(void* context, void* data, size_t size) {
    auto* self = static_cast<BpfEventSource*>(context);
    Sample& sample = self->sample_;
    TaskRecord task;
    switch (decode_bpf_record(data, size, sample, task)) {
      case BpfRecordKind::kSample:
        if (self->on_sample_ != nullptr) (*self->on_sample_)(sample);
        break;
      case BpfRecordKind::kTask:
        if (self->on_task_ != nullptr) (*self->on_task_)(task);
        break;
      case BpfRecordKind::kNone:
        break;
    }
    return 0;
  }

  uint64_t lost_total() const {
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) return lost_reported_;
    std::vector<uint64_t> values(static_cast<size_t>(cpus));
    const uint32_t zero = 0;
    if (bpf_map__lookup_elem(lost_, &zero, sizeof(zero), values.data(), values.size() * sizeof(uint64_t), 0) != 0)
      return lost_reported_;
    uint64_t total = 0;
    for (uint64_t v : values) total += v;
    return total;
  }

  const Hook hook_;
  bpf_object* object_ = nullptr;
  bpf_map* followed_ = nullptr;
  bpf_map* lost_ = nullptr;
  ring_buffer* ring_ = nullptr;
  std::vector<bpf_link*> links_;
  uint64_t lost_reported_ = 0;
  Sample sample_;  // reused: its stack's buffer stays allocated
  const std::function<void(const Sample&)>* on_sample_ = nullptr;
  const std::function<void(const TaskRecord&)>* on_task_ = nullptr;
};

}  // namespace

bool bpf_built() { return true; }

std::unique_ptr<EventSource> attach_with_bpf(const std::vector<pid_t>& pids, size_t stack_bytes,
                                             std::string& why, std::string& fexit_why) {
  auto source = std::make_unique<BpfEventSource>(Hook::kFexit);
  if (source->open(pids, stack_bytes, fexit_why)) return source;
  source = std::make_unique<BpfEventSource>(Hook::kTracepoints);
  if (source->open(pids, stack_bytes, why)) return source;
  return nullptr;
}

}  // namespace stacktally_run::attach

#else  // !STACKTALLY_HAVE_BPF

namespace stacktally_run::attach {

bool bpf_built() { return false; }

std::unique_ptr<EventSource> attach_with_bpf(const std::vector<pid_t>&, size_t, std::string& why,
                                             std::string&) {
  why = "this build of stacktally-run has no BPF programs";
  return nullptr;
}

}  // namespace stacktally_run::attach

#endif
