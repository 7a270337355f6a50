/*
 * Serves framed requests from local programs on a Unix-domain socket and carries them out on the
 * hosted system. A session reads a length and then a frame on the event loop, hands the frame to
 * Handle on its strand, and sends the answer back to the loop through Reply. Reads, writes and
 * device controls finish later, so replies can overtake one another and carry their request's tag.
 * Fields belong to the loop or to the strand, except pending_, which completion callbacks also
 * reach, under a mutex. Ending a connection therefore takes two steps: the socket on the loop, the
 * handles on the strand.
 */
#include "vortcomd/control_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>

#include "host/control_protocol.h"
#include "platform/io_manager.h"
#include "platform/wmi.h"
#include "vortcomd/log.h"
#include "vortcomd/text.h"

namespace vortcomd {

namespace proto = host::control;

// One accepted connection. Its handlers hold shared pointers to it, so a shared_ptr must own it
// before Start is called, and it lives on after the server forgets it until the last such handler
// is gone.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  ControlSession(ControlServer& server, asio::local::stream_protocol::socket socket, int number)
      : server_(server),
        io_(server.io_),
        socket_(std::move(socket)),
        workers_(server.workers_),
        strand_(asio::make_strand(*workers_)),
        number_(number) {}

  void Start() { ReadHeader(); }

  // Ends the connection: on the loop's thread.  The handles are closed on the strand; `closed`
  // (when given) is set once they are.
  void End(std::promise<void>* closed = nullptr) {
    // A second call is harmless: the socket is left alone, CloseAll finds an empty map, and a
    // given promise is still set.
    if (!ended_) {
      ended_ = true;
      asio::error_code ignored;
      socket_.close(ignored);
      LogDebug("control connection " + std::to_string(number_) + " ended");
    }
    auto self = shared_from_this();
    // The strand runs tasks in the order posted, so a handle opened by a request queued earlier is
    // already in the map when CloseAll empties it.
    asio::post(strand_, [self, closed] {
      self->CloseAll();
      if (closed != nullptr) closed->set_value();
    });
  }

 private:
  // ---- the loop's side ----
  void ReadHeader() {
    auto self = shared_from_this();
    // Only one read is in flight at a time. The next header is asked for after the current frame
    // is posted, which keeps requests in order and lets length_field_ and frame_ be reused.
    asio::async_read(socket_, asio::buffer(length_field_), [self](asio::error_code ec, size_t) {
      if (ec) return self->Lost();
      const std::optional<uint32_t> length = proto::FrameLength(std::span<const uint8_t, 4>(self->length_field_));
      // After a bad length nothing tells where the next frame begins, so the connection ends
      // instead of skipping ahead.
      if (!length) {
        LogWarning("control connection " + std::to_string(self->number_) + ": a frame out of bounds; dropped");
        return self->Lost();
      }
      self->frame_.resize(*length);
      asio::async_read(self->socket_, asio::buffer(self->frame_), [self](asio::error_code ec2, size_t) {
        if (ec2) return self->Lost();
        proto::Frame frame = proto::DecodeFrame(self->frame_);
        asio::post(self->strand_, [self, frame = std::move(frame)]() mutable { self->Handle(std::move(frame)); });
        self->ReadHeader();
      });
    });
  }

  void Lost() {
    // Closing the socket makes outstanding reads and writes fail, and each failure lands here. The
    // flag lets the first one through and keeps the later ones away from server_.
    if (ended_) return;
    End();
    server_.Forget(this);
  }

  // From any thread.
  void Reply(uint8_t kind, uint32_t tag, NTSTATUS status, uint64_t information, std::span<const uint8_t> data = {}) {
    auto frame = std::make_shared<std::vector<uint8_t>>(proto::EncodeReply(kind, tag, status, information, data));
    auto self = shared_from_this();
    asio::post(io_, [self, frame] {
      if (self->ended_) return;
      self->outbox_.push_back(std::move(*frame));
      // A size of 1 means the queue was empty and no write is running. Otherwise the running
      // write's handler will reach this frame; starting a second async_write now could mix the
      // bytes of two frames.
      if (self->outbox_.size() == 1) self->WriteNext();
    });
  }

  void WriteNext() {
    auto self = shared_from_this();
    // The write refers to the front element's bytes until it completes. Reply may append
    // meanwhile, since push_back on a deque leaves references to its elements valid; the element
    // is popped only in the handler.
    asio::async_write(socket_, asio::buffer(outbox_.front()), [self](asio::error_code ec, size_t) {
      if (ec) return self->Lost();
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->WriteNext();
    });
  }

  // ---- the strand's side ----
  void CloseAll() {
    ended_on_strand_ = true;  // nothing opens after this
    std::map<uint32_t, std::shared_ptr<platform::FileHandle>> handles;
    handles.swap(handles_);
    for (auto& [id, handle] : handles) {
      LogInfo("control connection " + std::to_string(number_) + ": handle " + std::to_string(id) +
              " closed as its connection ended");
      // Called without mutex_ held: Close waits for the handle's pending requests, and their
      // completions take mutex_ in Track's callback.
      handle->Close();
    }
  }

  std::shared_ptr<platform::FileHandle> HandleOf(uint32_t id) {
    // Numbers are looked up in this connection's own map, so one connection cannot name a handle
    // that another opened.
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : it->second;
  }

  // Runs a request that completes later: its reply goes out when it does.
  void Track(uint8_t kind, uint32_t tag, const std::shared_ptr<platform::IoOperation>& op) {
    {
      std::lock_guard lock(mutex_);
      // Stored before the callback is attached. The other way round, a quick completion could
      // erase the tag first, and the entry stored after it would keep the tag busy.
      pending_[tag] = op;
    }
    // A strong pointer would make a cycle while the request is pending: session, pending_,
    // operation, callback, session.
    std::weak_ptr<ControlSession> weak = weak_from_this();
    op->OnComplete([weak, kind, tag](const platform::IoResult& r) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex_);
        self->pending_.erase(tag);
      }
      self->Reply(kind, tag, r.status, r.information, r.output);
    });
  }

  bool TagPending(uint32_t tag) {
    std::lock_guard lock(mutex_);
    return pending_.count(tag) != 0;
  }

  void Handle(proto::Frame frame) {
    // A read that had already succeeded when the connection ended can still post its frame behind
    // CloseAll. Such a frame is dropped here, or it could open a handle after the map was emptied.
    if (ended_on_strand_) return;
    proto::Reader in(frame.body);
    const uint8_t kind = frame.kind;
    const uint32_t tag = frame.tag;
    platform::System& system = server_.hosted_.system();
    auto bad = [&] { Reply(kind, tag, STATUS_INVALID_PARAMETER, 0); };

    switch (kind) {
      case proto::kHello: {
        const uint32_t version = in.U32();
        if (!in.ok()) return bad();
        // The server's own version goes back in the information field on a mismatch too, so the
        // client can see which one is spoken here.
        Reply(kind, tag, version == proto::kProtocolVersion ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED,
              proto::kProtocolVersion);
        return;
      }
      case proto::kList: {
        proto::Writer out;
        auto& ports = server_.hosted_.ports();
        out.U32(static_cast<uint32_t>(ports.size()));
        for (const HostedPort& p : ports) {
          out.Str(p.name).Str(p.device).Str(p.instance).I32(p.generation);
          out.Str(p.node != nullptr ? platform::ToString(p.node->state()) : "absent");
        }
        Reply(kind, tag, STATUS_SUCCESS, 0, out.bytes());
        return;
      }
      case proto::kWmiBlocks: {
        proto::Writer out;
        const std::vector<GUID> guids = system.wmi().RegisteredGuids();
        out.U32(static_cast<uint32_t>(guids.size()));
        for (const GUID& g : guids) {
          const std::vector<std::u16string> names = system.wmi().InstanceNames(g);
          out.Guid(g).U32(static_cast<uint32_t>(names.size()));
          for (const std::u16string& n : names) out.Str(Narrow(n));
        }
        Reply(kind, tag, STATUS_SUCCESS, 0, out.bytes());
        return;
      }
      case proto::kWmiQuery: {
        const GUID guid = in.Guid();
        const uint32_t instance = in.U32();
        const uint32_t size = in.U32();
        if (!in.ok() || size > proto::kMaxTransfer) return bad();
        const platform::WmiResult r = system.wmi().QueryBlock(guid, instance, size);
        Reply(kind, tag, r.status, r.size, r.data);
        return;
      }
      case proto::kOpen: {
        const std::string name = in.Str();
        const uint32_t access = in.U32();
        if (!in.ok() || name.empty()) return bad();
        platform::FileHandle handle;
        const NTSTATUS status = system.io().Open(Widen(name), platform::CallerIdentity::User(), access, &handle);
        uint32_t id = 0;
        if (NT_SUCCESS(status)) {
          // Numbers start at 1, and a failed open answers with 0 in the same field.
          id = next_handle_++;
          handles_[id] = std::make_shared<platform::FileHandle>(std::move(handle));
        }
        LogInfo("control connection " + std::to_string(number_) + ": open " + name + ": " + StatusText(status));
        Reply(kind, tag, status, id);
        return;
      }
      default:
        break;
    }

    // Requests on a handle.
    const uint32_t id = in.U32();
    if (!in.ok()) return bad();
    std::shared_ptr<platform::FileHandle> handle = HandleOf(id);
    if (!handle) {
      // The range test relies on the handle requests being numbered without a break from kClose to
      // kCancelAll. A kind outside it is reported as not implemented, whatever handle number its
      // body seems to hold.
      Reply(kind, tag, kind >= proto::kClose && kind <= proto::kCancelAll ? STATUS_INVALID_HANDLE : STATUS_NOT_IMPLEMENTED, 0);
      return;
    }
    switch (kind) {
      case proto::kClose: {
        // The number goes first, so requests that follow on this connection get
        // STATUS_INVALID_HANDLE; the local shared_ptr keeps the handle for the Close below.
        handles_.erase(id);
        const NTSTATUS status = handle->Close();
        LogInfo("control connection " + std::to_string(number_) + ": close: " + StatusText(status));
        Reply(kind, tag, status, 0);
        return;
      }
      case proto::kRead: {
        const uint32_t length = in.U32();
        // A tag may be reused only after its request has completed. A duplicate would overwrite
        // the entry in pending_, and the earlier request could no longer be cancelled.
        if (!in.ok() || length > proto::kMaxTransfer || TagPending(tag)) return bad();
        // Track returns without waiting for the data, so the strand stays free and a later kCancel
        // can reach this read.
        Track(kind, tag, handle->ReadAsync(length));
        return;
      }
      case proto::kWrite: {
        const std::vector<uint8_t> data = in.Rest();
        // The data needs no length test of its own, as FrameLength has already bounded the whole
        // frame.
        if (TagPending(tag)) return bad();
        Track(kind, tag, handle->WriteAsync(data));
        return;
      }
      case proto::kIoControl: {
        const uint32_t code = in.U32();
        const uint32_t capacity = in.U32();
        const std::vector<uint8_t> input = in.Rest();
        if (!in.ok() || capacity > proto::kMaxTransfer || TagPending(tag)) return bad();
        Track(kind, tag, handle->DeviceIoControlAsync(code, input, capacity));
        return;
      }
      case proto::kCancel: {
        const uint32_t target = in.U32();
        if (!in.ok()) return bad();
        // The operation is copied out so that Cancel runs without mutex_: if the completion runs
        // inside Cancel, Track's callback locks the same mutex and would deadlock. The cancelled
        // request still answers under its own tag; this reply only tells whether the cancel took
        // hold.
        std::shared_ptr<platform::IoOperation> op;
        {
          std::lock_guard lock(mutex_);
          auto it = pending_.find(target);
          if (it != pending_.end()) op = it->second;
        }
        Reply(kind, tag, op && handle->Cancel(op) ? STATUS_SUCCESS : STATUS_NOT_FOUND, 0);
        return;
      }
      case proto::kCancelAll:
        Reply(kind, tag, STATUS_SUCCESS, handle->CancelAll());
        return;
      default:
        Reply(kind, tag, STATUS_NOT_IMPLEMENTED, 0);
        return;
    }
  }

  ControlServer& server_;
  asio::io_context& io_;
  asio::local::stream_protocol::socket socket_;
  // A connection that ended on its own may outlive the server in a handler the stopped loop never
  // ran (it is freed when the loop is); its strand needs the pool until then.
  std::shared_ptr<asio::thread_pool> workers_;
  // Must stay declared after workers_: members are initialised in declaration order, and the
  // constructor makes the strand from that pool.
  asio::strand<asio::thread_pool::executor_type> strand_;
  const int number_;

  // The loop's.
  std::array<uint8_t, 4> length_field_{};
  std::vector<uint8_t> frame_;
  std::deque<std::vector<uint8_t>> outbox_;
  bool ended_ = false;

  // The strand's.
  std::map<uint32_t, std::shared_ptr<platform::FileHandle>> handles_;
  uint32_t next_handle_ = 1;
  bool ended_on_strand_ = false;

  std::mutex mutex_;  // pending_
  // Keyed by the client's tag across all of the connection's handles; an entry lasts from Track
  // until its completion.
  std::map<uint32_t, std::shared_ptr<platform::IoOperation>> pending_;
};

ControlServer::ControlServer(asio::io_context& io, HostedSystem& hosted, std::string path)
    : io_(io), hosted_(hosted), path_(std::move(path)), acceptor_(io) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(std::string* error) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(path_).parent_path();
  std::error_code ec;
  // A directory that already exists keeps its mode; only one made here is narrowed to 0700.
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      *error = "cannot create " + dir.string() + ": " + ec.message();
      return false;
    }
    ::chmod(dir.c_str(), 0700);
  }
  if (fs::is_socket(path_, ec)) {
    // A daemon that still answers keeps its socket; one that died left it behind.
    asio::local::stream_protocol::socket probe(io_);
    asio::error_code probe_ec;
    // A stale socket file refuses the connection. It has to be removed before the bind below,
    // which fails on a path that exists.
    probe.connect(asio::local::stream_protocol::endpoint(path_), probe_ec);
    if (!probe_ec) {
      *error = path_ + ": another vortcomd answers there";
      return false;
    }
    fs::remove(path_, ec);
  } else if (fs::exists(path_, ec)) {
    *error = path_ + ": exists and is not a socket";
    return false;
  }
  asio::error_code aec;
  acceptor_.open(asio::local::stream_protocol(), aec);
  // A socket file is made with mode 0777 less the mask, and 0777 without 0177 is 0600. The mask
  // belongs to the whole process, so it is put back right after the bind.
  const mode_t old_mask = ::umask(0177);  // the socket is born 0600
  if (!aec) acceptor_.bind(asio::local::stream_protocol::endpoint(path_), aec);
  ::umask(old_mask);
  // Each step runs only if the ones before it succeeded, so aec still holds the first error when
  // it is reported.
  if (!aec) acceptor_.listen(asio::socket_base::max_listen_connections, aec);
  if (aec) {
    *error = "control socket " + path_ + ": " + aec.message();
    return false;
  }
  ::chmod(path_.c_str(), 0600);
  Accept();
  return true;
}

void ControlServer::Accept() {
  acceptor_.async_accept([this](asio::error_code ec, asio::local::stream_protocol::socket socket) {
    if (ec == asio::error::operation_aborted || stopped_) return;
    if (!ec) {
      // Accept handlers run on the loop, so the counter needs no lock. It numbers connections for
      // the log only.
      static int counter = 0;
      auto session = std::make_shared<ControlSession>(*this, std::move(socket), ++counter);
      {
        std::lock_guard lock(mutex_);
        // Entered in the set before it starts, so that Stop and Forget can find it from its first
        // read on.
        sessions_.insert(session);
      }
      LogDebug("control connection " + std::to_string(counter) + " accepted");
      session->Start();
    }
    Accept();
  });
}

void ControlServer::Forget(ControlSession* session) {
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    // The set is ordered by shared_ptr and the caller has a plain pointer, hence the walk. Erasing
    // drops the server's reference only; the handler that called Lost still holds its own.
    if (it->get() == session) {
      sessions_.erase(it);
      return;
    }
  }
}

size_t ControlServer::connections() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void ControlServer::Stop() {
  // The destructor calls Stop again after an explicit one, and the flag makes that call do
  // nothing.
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  std::set<std::shared_ptr<ControlSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and ended outside it, so connections() does not block while handles
    // close; it reports 0 from here on.
    sessions.swap(sessions_);
  }
  for (const auto& session : sessions) {
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    session->End(&closed);
    // Blocks the loop's thread until a worker has closed the handles. On a worker thread this
    // could wait for itself, and so could the join below.
    done.wait();
  }
  // Connections that ended on their own may still be closing their handles.
  workers_->join();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace vortcomd
