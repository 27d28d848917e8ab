// The thread that drains a bound datagram socket and decodes every datagram.
// Needed by whoever holds a daemon socket (from a sandbox or of its own) and
// wants its records; it knows nothing of namespaces or of how records print.
#ifndef STACKTALLY_TOOLS_LOGDW_RECEIVER_H
#define STACKTALLY_TOOLS_LOGDW_RECEIVER_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record.h"
#include "unique_fd.h"

namespace logdw {

// Drains a bound datagram socket in a thread of its own. It never trusts the
// bytes it reads: what is not a record comes out as a Malformed entry.
class Receiver {
 public:
  struct Options {
    // Keep every record and malformed datagram for records()/malformed().
    bool keep = true;
    // Called in the receiver's thread for every datagram, in arrival order.
    std::function<void(const Record&)> on_record;
    std::function<void(const Malformed&)> on_malformed;
  };

  Receiver(UniqueFd socket, Options options);
  explicit Receiver(UniqueFd socket) : Receiver(std::move(socket), Options{}) {}
  ~Receiver();  // stops the thread (after draining what is queued) and closes the socket
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Returns once every datagram queued on the socket at the time of the call
  // has been read and handed on. After the senders are known to be done (their
  // process has exited), the records are then complete.
  void sync();

  // Waits until count datagrams in all have arrived; false on timeout.
  bool wait_for(size_t count, std::chrono::milliseconds timeout);

  std::vector<Record> records() const;
  std::vector<Malformed> malformed() const;
  size_t datagrams() const;  // records and malformed ones, whether kept or not

 private:
  void run();
  bool drain_queue();  // false once the socket fails for good

  UniqueFd socket_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  std::vector<Malformed> malformed_;
  size_t datagrams_ = 0;
  uint64_t sync_requested_ = 0;
  uint64_t sync_done_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::vector<char> buffer_;
  std::thread thread_;
};

// A datagram socket bound at path for a Receiver: it passes each sender's
// credentials (Record::pid), takes receive_buffer bytes where that is not 0
// (forced where the process may), and the uids that mode lets write may send
// to it (any, by default: a sandboxed sender takes whatever uid it maps to).
// On failure an empty descriptor, and *error says why.
UniqueFd bind_receiving_socket(const char* path, int receive_buffer, std::string* error,
                               mode_t mode = 0666);

}  // namespace logdw

#endif  // STACKTALLY_TOOLS_LOGDW_RECEIVER_H
