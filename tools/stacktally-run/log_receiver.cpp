#include "log_receiver.h"

#include <time.h>
#include <unistd.h>

#include <chrono>

#include "logcat.h"

namespace stacktally_run {

Receiver::Receiver(logdw::UniqueFd socket, FILE* log, TreeTrust* trust)
    : log_(log), trust_(trust) {
  logdw::Receiver::Options options;
  options.keep = false;
  options.on_record = [this](const logdw::Record& record) { handle(record); };
  receiver_ = std::make_unique<logdw::Receiver>(std::move(socket), std::move(options));
}

Receiver::~Receiver() { finish(); }

void Receiver::finish() {
  if (!receiver_) return;
  // Called once the senders have ended: a datagram is on the socket's queue by
  // the time its send returns, so what they sent is all there to drain.
  receiver_->sync();
  receiver_.reset();
}

std::string Receiver::command(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = commands_.find(pid);
  return it == commands_.end() ? std::string() : it->second;
}

size_t Receiver::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

std::string Receiver::first_refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_refused_;
}

void Receiver::handle(const logdw::Record& record) {
  const pid_t pid = record.pid;
  if (trust_ != nullptr && !trust_->sender(pid, record.uid)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused_++ == 0)
      first_refused_ = "pid " + std::to_string(pid) + ", uid " + std::to_string(record.uid);
    return;
  }
  std::string message = record.message;
  while (!message.empty() && message.back() == '\n') message.pop_back();

  bool summary = message.rfind("find most common stack, size: ", 0) == 0 ||
                 message == "failed to find most common stack";
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = commands_.find(pid) == commands_.end();
  }
  std::string command;
  bool have_command = false;
  if ((first || summary) && pid > 0) {
    // The process is still dumping, so its command line is still there; read
    // again at each summary, since an exec keeps the pid and changes the program.
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    if (FILE* f = fopen(path.c_str(), "re")) {
      char line[512];
      size_t got = fread(line, 1, sizeof(line) - 1, f);
      fclose(f);
      for (size_t i = 0; i + 1 < got; ++i)
        if (line[i] == '\0') line[i] = ' ';
      command.assign(line, got > 0 && line[got - 1] == '\0' ? got - 1 : got);
      have_command = got > 0;
    }
  }

  const time_t seconds = static_cast<time_t>(record.seconds);
  struct tm when {};
  gmtime_r(&seconds, &when);
  char stamp[64];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &when);
  if (log_ != nullptr) {
    fprintf(log_, "%s.%06u %5d %5u %c %s: %s\n", stamp, record.nanoseconds / 1000, pid,
            unsigned{record.tid}, logdw::priority_letter(record.priority), record.tag.c_str(),
            message.c_str());
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first || have_command) commands_[pid] = command;
    // The summary is a dump's last record: what the log holds is whole.
    if (summary && log_ != nullptr) fflush(log_);
  }
}

}  // namespace stacktally_run
