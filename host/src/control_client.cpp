/*
 * Reaches ports and WMI data in a daemon's process over a Unix stream socket.
 * ControlClient::Connect opens the socket, starts the connection's reader thread and settles the
 * protocol version before it hands out a client. A request gets a tag, is registered as pending
 * and is then written; the reader matches the tag in the reply and finishes the operation, on
 * which the blocking calls wait. Port handles share the connection with the client, so the socket
 * lives until the last of them is gone. Once the socket fails, pending requests and later ones
 * that reach the link finish with STATUS_DEVICE_NOT_CONNECTED.
 */
#include "host/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "host/control_protocol.h"

namespace host {

namespace proto = control;

// One socket to the daemon: requests go out under a mutex, a reader thread takes the replies and
// finishes the operation waiting for each.  The reader thread shares the link, so that the
// connection may go from inside a completion callback (on the reader thread) while the thread
// still runs.
namespace {

// Owns the descriptor and closes it only in the destructor, which cannot run before the reader
// thread has dropped its reference. Until then Shutdown and Break merely shut the socket down, so
// the descriptor number cannot be reused under a running recv.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  ~Link() { ::close(fd_); }
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  bool connected() const {
    std::lock_guard lock(mutex_);
    return !broken_;
  }

  // Sends a request; the operation completes with its reply.  *tag_out (when given) receives the
  // request's tag, for a cancel.
  std::shared_ptr<platform::IoOperation> Send(uint8_t kind, std::span<const uint8_t> body,
                                              uint32_t* tag_out = nullptr) {
    auto op = std::make_shared<platform::IoOperation>();
    uint32_t tag;
    {
      std::lock_guard lock(mutex_);
      // Break has already emptied pending_, so an operation added now would have nobody to finish
      // it.
      if (broken_) {
        op->Finish({STATUS_DEVICE_NOT_CONNECTED, 0, {}});
        return op;
      }
      // The operation goes into pending_ before its frame is written; otherwise a quick reply
      // would find no entry and be dropped, and the caller would wait on.
      tag = next_tag_++;
      // Tags wrap from 0xFFFFFFFF to 1: RemotePortHandle::Cancel uses 0 to mean that no tag was
      // found.
      if (next_tag_ == 0) next_tag_ = 1;
      pending_[tag] = op;
    }
    if (tag_out != nullptr) *tag_out = tag;
    const std::vector<uint8_t> frame = proto::EncodeFrame(kind, tag, body);
    bool sent;
    {
      // With a lock of its own, a send that blocks on a full socket leaves mutex_ free, and the
      // reader can go on completing replies.
      std::lock_guard lock(send_mutex_);
      sent = WriteAll(frame.data(), frame.size());
    }
    // The failed request is finished along with the rest of pending_, so the caller still gets an
    // operation that completes.
    if (!sent) Break();
    return op;
  }

  // Blocks until the reply arrives or the link breaks. It must not be called from a completion
  // callback on the reader thread: that thread would wait for a reply which only it can read.
  platform::IoResult Call(uint8_t kind, std::span<const uint8_t> body) {
    auto op = Send(kind, body);
    op->Wait();
    return op->Result();
  }

  // Runs until the socket ends.
  void Run() { ReaderLoop(); }

 private:
  bool WriteAll(const uint8_t* data, size_t size) {
    while (size > 0) {
      // A stream socket may take part of the frame: if 60 of 100 bytes go, the loop sends the
      // other 40 from data + 60. MSG_NOSIGNAL turns a closed peer into an error return instead of
      // a SIGPIPE that could end the process.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool ReadAll(uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the peer closed its end; a record cut short by that counts as a failure
      // like any other error.
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void ReaderLoop() {
    for (;;) {
      uint8_t length_field[4];
      if (!ReadAll(length_field, 4)) break;
      const std::optional<uint32_t> length = proto::FrameLength(std::span<const uint8_t, 4>(length_field, 4));
      // After an impossible length the start of the next frame is unknown, so the stream is given
      // up instead of searched.
      if (!length) break;
      std::vector<uint8_t> rest(*length);
      if (!ReadAll(rest.data(), rest.size())) break;
      const proto::Frame frame = proto::DecodeFrame(rest);
      proto::Reply reply;
      std::shared_ptr<platform::IoOperation> op;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(frame.tag);
        if (it == pending_.end()) continue;  // nothing asked for it: ignored
        // The entry is taken out under the lock, so the reader and Break cannot both finish the
        // same operation. Finish itself runs after the lock is released, because a completion
        // callback may send again and mutex_ is not recursive.
        op = std::move(it->second);
        pending_.erase(it);
      }
      // The frame was read whole, so the stream is still in step: only this request fails and the
      // loop goes on.
      if (!proto::DecodeReply(frame.body, &reply)) {
        op->Finish({STATUS_INVALID_PARAMETER, 0, {}});
        continue;
      }
      op->Finish({reply.status, static_cast<ULONG_PTR>(reply.information), std::move(reply.data)});
    }
    Break();
  }

  // The daemon is gone: everything pending, and everything later, completes as not connected.
  void Break() {
    // Pending operations are moved here under the lock and finished after it. Either side may call
    // this, a sender whose write failed or the reader at its end; a second call finds pending_
    // empty. The shutdown in between wakes a reader still blocked in recv.
    std::map<uint32_t, std::shared_ptr<platform::IoOperation>> pending;
    {
      std::lock_guard lock(mutex_);
      broken_ = true;
      pending.swap(pending_);
    }
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& [tag, op] : pending) op->Finish({STATUS_DEVICE_NOT_CONNECTED, 0, {}});
  }

  const int fd_;
  mutable std::mutex mutex_;  // pending_, next_tag_, broken_
  std::mutex send_mutex_;     // one frame at a time on the socket
  std::map<uint32_t, std::shared_ptr<platform::IoOperation>> pending_;
  uint32_t next_tag_ = 1;
  bool broken_ = false;
};

}  // namespace

// Ties the reader thread's life to the shared owners, the client and its port handles. The thread
// captures the link and not this object, so it never touches a connection that is already
// destroyed.
class ControlConnection {
 public:
  explicit ControlConnection(int fd) : link_(std::make_shared<Link>(fd)) {
    reader_ = std::thread([link = link_] { link->Run(); });
  }
  ~ControlConnection() {
    // This must come before the join: it makes the reader's recv return, which ends the loop and
    // finishes whatever is still pending.
    link_->Shutdown();
    // A thread cannot join itself, and destroying a joinable std::thread would terminate the
    // process, hence the detach.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // the last owner went from a completion callback; the thread holds the link
    } else if (reader_.joinable()) {
      reader_.join();
    }
  }
  bool connected() const { return link_->connected(); }
  std::shared_ptr<platform::IoOperation> Send(uint8_t kind, std::span<const uint8_t> body,
                                              uint32_t* tag_out = nullptr) {
    return link_->Send(kind, body, tag_out);
  }
  platform::IoResult Call(uint8_t kind, std::span<const uint8_t> body) { return link_->Call(kind, body); }

 private:
  std::shared_ptr<Link> link_;
  std::thread reader_;
};

namespace {

// A port handle in the daemon's process.
class RemotePortHandle : public PortHandle {
 public:
  RemotePortHandle(std::shared_ptr<ControlConnection> connection, uint32_t handle)
      : connection_(std::move(connection)), handle_(handle) {}
  // Sends the close request if Close has not run yet, and so blocks for the daemon's answer while
  // the link is up.
  ~RemotePortHandle() override { Close(); }

  bool IsOpen() const override {
    std::lock_guard lock(mutex_);
    return open_ && connection_->connected();
  }

  platform::IoResult Read(size_t length) override { return Finish(ReadAsync(length)); }
  platform::IoResult Write(std::span<const uint8_t> data) override { return Finish(WriteAsync(data)); }
  platform::IoResult DeviceIoControl(ULONG code, std::span<const uint8_t> input, size_t output_capacity) override {
    return Finish(DeviceIoControlAsync(code, input, output_capacity));
  }

  std::shared_ptr<platform::IoOperation> ReadAsync(size_t length) override {
    // Checked here so that the length fits the 32-bit field and no oversized request goes out; the
    // caller gets an operation that is already finished.
    if (length > proto::kMaxTransfer) return Refused(STATUS_INVALID_PARAMETER);
    proto::Writer w;
    w.U32(handle_).U32(static_cast<uint32_t>(length));
    return Send(proto::kRead, w);
  }
  std::shared_ptr<platform::IoOperation> WriteAsync(std::span<const uint8_t> data) override {
    if (data.size() > proto::kMaxTransfer) return Refused(STATUS_INVALID_PARAMETER);
    proto::Writer w;
    w.U32(handle_).Bytes(data);
    return Send(proto::kWrite, w);
  }
  std::shared_ptr<platform::IoOperation> DeviceIoControlAsync(ULONG code, std::span<const uint8_t> input,
                                                              size_t output_capacity) override {
    if (input.size() > proto::kMaxTransfer || output_capacity > proto::kMaxTransfer)
      return Refused(STATUS_INVALID_PARAMETER);
    proto::Writer w;
    // The input goes last because Bytes writes no length of its own; the length of the frame tells
    // where it ends.
    w.U32(handle_).U32(code).U32(static_cast<uint32_t>(output_capacity)).Bytes(input);
    return Send(proto::kIoControl, w);
  }

  // Looks up the tag under which op was sent and asks the daemon to cancel it. True means that the
  // daemon answered STATUS_SUCCESS; op itself is still finished by its own reply or by the link
  // breaking. An operation of another handle is not found and gives false.
  bool Cancel(const std::shared_ptr<platform::IoOperation>& op) override {
    uint32_t tag = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto it = tags_.begin(); it != tags_.end();) {
        // Operations that nobody holds any more are dropped during the search, which keeps tags_
        // from growing with dead entries.
        if (it->second.expired()) {
          it = tags_.erase(it);
          continue;
        }
        if (it->second.lock() == op) tag = it->first;
        ++it;
      }
      if (!open_ || tag == 0) return false;
    }
    // The lock is released by now, since the call below blocks for a round trip and other threads
    // may want to send meanwhile.
    if (op->Done()) return false;
    proto::Writer w;
    w.U32(handle_).U32(tag);
    return connection_->Call(proto::kCancel, w.bytes()).status == STATUS_SUCCESS;
  }
  // The count is the daemon's, taken from the information field; a closed handle, a broken link or
  // a failed request gives 0.
  size_t CancelAll() override {
    if (!IsOpen()) return 0;
    proto::Writer w;
    w.U32(handle_);
    const platform::IoResult r = connection_->Call(proto::kCancelAll, w.bytes());
    return NT_SUCCESS(r.status) ? r.information : 0;
  }
  NTSTATUS Close() override {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return STATUS_INVALID_HANDLE;
      // Cleared under the lock before the request is sent, so of several callers one sends the
      // close and the others get STATUS_INVALID_HANDLE. Operations still pending are not finished
      // here; they wait for their replies.
      open_ = false;
      tags_.clear();
    }
    proto::Writer w;
    w.U32(handle_);
    return connection_->Call(proto::kClose, w.bytes()).status;
  }

 private:
  static platform::IoResult Finish(const std::shared_ptr<platform::IoOperation>& op) {
    op->Wait();
    return op->Result();
  }
  static std::shared_ptr<platform::IoOperation> Refused(NTSTATUS status) {
    auto op = std::make_shared<platform::IoOperation>();
    op->Finish({status, 0, {}});
    return op;
  }
  std::shared_ptr<platform::IoOperation> Send(uint8_t kind, proto::Writer& w) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return Refused(STATUS_INVALID_HANDLE);
    }
    uint32_t tag = 0;
    auto op = connection_->Send(kind, w.bytes(), &tag);
    // An operation that is already done needs no cancel entry. That also covers a broken link,
    // where no tag was given out and tag is still 0.
    if (!op->Done()) {
      std::lock_guard lock(mutex_);
      tags_[tag] = op;
    }
    return op;
  }

  std::shared_ptr<ControlConnection> connection_;
  const uint32_t handle_;
  mutable std::mutex mutex_;
  bool open_ = true;
  // Weak references, so that the map does not keep finished operations and their data alive.
  std::map<uint32_t, std::weak_ptr<platform::IoOperation>> tags_;  // requests sent, for Cancel
};

}  // namespace

std::unique_ptr<ControlClient> ControlClient::Connect(const std::string& socket_path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: where sun_path has 108 bytes, a path of 107 characters is
  // the longest accepted.
  if (socket_path.size() >= sizeof(address.sun_path)) {
    if (error != nullptr) *error = socket_path + ": path too long for a socket";
    return nullptr;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error != nullptr) *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (error != nullptr) {
      *error = socket_path + ": " + std::strerror(e);
      if (e == ENOENT || e == ECONNREFUSED) *error += " (is vortcomd running?)";
    }
    return nullptr;
  }
  // From here the client owns fd through its connection, and an early return closes it by
  // destroying the client.
  std::unique_ptr<ControlClient> client(new ControlClient(std::make_shared<ControlConnection>(fd)));
  proto::Writer w;
  w.U32(proto::kProtocolVersion);
  // The version exchange comes before any other request. A daemon that hangs up instead of
  // answering ends this wait through Break.
  const platform::IoResult hello = client->connection_->Call(proto::kHello, w.bytes());
  if (hello.status != STATUS_SUCCESS) {
    if (error != nullptr) {
      *error = hello.status == STATUS_NOT_SUPPORTED
                   ? "the daemon speaks control protocol " + std::to_string(hello.information) + ", not " +
                         std::to_string(proto::kProtocolVersion)
                   : socket_path + ": the daemon did not answer";
    }
    return nullptr;
  }
  return client;
}

ControlClient::ControlClient(std::shared_ptr<ControlConnection> connection) : connection_(std::move(connection)) {}
ControlClient::~ControlClient() = default;

bool ControlClient::connected() const { return connection_->connected(); }

NTSTATUS ControlClient::ListPorts(std::vector<RemotePort>* ports) {
  const platform::IoResult r = connection_->Call(proto::kList, {});
  if (!NT_SUCCESS(r.status)) return r.status;
  proto::Reader reader(r.output);
  std::vector<RemotePort> out(reader.U32());
  for (RemotePort& p : out) {
    p.name = reader.Str();
    p.device = reader.Str();
    p.instance = reader.Str();
    p.generation = reader.I32();
    p.state = reader.Str();
  }
  // One check covers the reads above, and *ports keeps its old contents unless the whole list was
  // decoded.
  if (!reader.ok()) return STATUS_INVALID_PARAMETER;
  *ports = std::move(out);
  return r.status;
}

NTSTATUS ControlClient::OpenPort(const std::string& name, SerialPort* out, ACCESS_MASK access) {
  proto::Writer w;
  w.Str(name).U32(access);
  // On success the information field carries the daemon's number for the opened port. The new
  // handle shares the connection, so the port stays usable after this client is destroyed.
  const platform::IoResult r = connection_->Call(proto::kOpen, w.bytes());
  if (NT_SUCCESS(r.status))
    *out = SerialPort(std::make_unique<RemotePortHandle>(connection_, static_cast<uint32_t>(r.information)));
  return r.status;
}

NTSTATUS ControlClient::WmiBlocks(std::vector<RemoteWmiBlock>* blocks) {
  const platform::IoResult r = connection_->Call(proto::kWmiBlocks, {});
  if (!NT_SUCCESS(r.status)) return r.status;
  proto::Reader reader(r.output);
  const uint32_t count = reader.U32();
  std::vector<RemoteWmiBlock> out;
  // Testing ok() on each round stops a reply whose count promises more blocks than its bytes hold;
  // the inner loop does the same for instance names.
  for (uint32_t i = 0; i < count && reader.ok(); ++i) {
    RemoteWmiBlock b;
    b.guid = reader.Guid();
    const uint32_t instances = reader.U32();
    for (uint32_t k = 0; k < instances && reader.ok(); ++k) b.instances.push_back(reader.Str());
    out.push_back(std::move(b));
  }
  if (!reader.ok()) return STATUS_INVALID_PARAMETER;
  *blocks = std::move(out);
  return r.status;
}

platform::WmiResult ControlClient::WmiQuery(const GUID& guid, ULONG instance_index, ULONG buffer_size) {
  proto::Writer w;
  w.Guid(guid).U32(instance_index).U32(buffer_size);
  platform::IoResult r = connection_->Call(proto::kWmiQuery, w.bytes());
  platform::WmiResult out;
  // Nothing is filtered on failure: status, reported size and data are passed on as they came, so
  // the caller must look at status first.
  out.status = r.status;
  out.size = static_cast<ULONG>(r.information);
  out.data = std::move(r.output);
  return out;
}

}  // namespace host
