/*
 * Builds one of four kinds of far end from a port's configuration and hides them all behind
 * FarEndLink. The TCP and PTY kinds give the chip a StreamPeer over a descriptor; TCP adds a relay
 * of Asio handlers between a socket pair and the current connection. The relay's state has no
 * lock, so once it runs, Stop and whatever else changes that state belong on the event loop's
 * thread. Init does the set-up that can fail, and the destructors release whatever it had acquired
 * by then.
 */
#include "vortcomd/far_ends.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "vortcomd/log.h"

namespace vortcomd {

namespace {

class LoopbackLink : public FarEndLink {
 public:
  chipsim::FarEnd* far_end() override { return &plug_; }
  std::string Address() const override { return "loopback plug"; }

 private:
  chipsim::LoopbackPlug plug_;
};

// A real object whose far_end() is null: a null pointer from MakeFarEnd already means failure, so
// an unplugged port needs a link of its own.
class NoLink : public FarEndLink {
 public:
  chipsim::FarEnd* far_end() override { return nullptr; }
  std::string Address() const override { return "nothing plugged in"; }
};

bool SplitEndpoint(const std::string& text, asio::ip::tcp::endpoint* out, std::string* error) {
  const size_t colon = text.rfind(':');
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) {
    *error = "\"" + text + "\": not an IP address and port";
    return false;
  }
  *out = asio::ip::tcp::endpoint(address, static_cast<uint16_t>(std::stoul(text.substr(colon + 1))));
  return true;
}

// The chip's side is a StreamPeer on one end of a socket pair; the loop relays the other end to
// and from the TCP connection of the moment.
class TcpLink : public FarEndLink, public std::enable_shared_from_this<TcpLink> {
 public:
  TcpLink(asio::io_context& io, std::string port_name) : io_(io), port_name_(std::move(port_name)), pair_end_(io) {}
  ~TcpLink() override {
    peer_.reset();  // detaches from the chip and stops its reader before the descriptor goes
    if (chip_fd_ >= 0) ::close(chip_fd_);
  }

  bool Init(const FarEndConfig& config, std::string* error) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      *error = std::string("socketpair: ") + std::strerror(errno);
      return false;
    }
    // The destructor closes fds[0]; pair_end_ takes over fds[1] and closes that one itself. Both
    // have an owner before the next step that can fail.
    chip_fd_ = fds[0];
    // A full stream drops what the chip sends, as a line nobody listens to.
    ::fcntl(chip_fd_, F_SETFL, O_NONBLOCK);
    pair_end_.assign(asio::local::stream_protocol(), fds[1]);
    peer_ = std::make_unique<chipsim::StreamPeer>(chip_fd_, chip_fd_, /*unpaced=*/false);
    const bool listen = !config.listen.empty();
    if (!SplitEndpoint(listen ? config.listen : config.connect, &endpoint_, error)) return false;
    if (listen) {
      acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(io_);
      // One error code runs through open, set_option, bind and listen, each tried only if the one
      // before succeeded, so the message tells the first failure. The reuse option has to precede
      // bind: it lets a restarted daemon take a port whose old connections are still in TIME_WAIT.
      asio::error_code ec;
      acceptor_->open(endpoint_.protocol(), ec);
      if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor_->bind(endpoint_, ec);
      if (!ec) acceptor_->listen(1, ec);
      if (ec) {
        *error = "far end of " + port_name_ + ": cannot listen on " + config.listen + ": " + ec.message();
        return false;
      }
      // With port 0 configured the system picks a free one; reading it back makes Address() show
      // the real port.
      endpoint_ = acceptor_->local_endpoint();
    }
    peer_->Start();
    return true;
  }

  // Starts the relay once the link is owned by a shared_ptr.
  void Run() {
    ReadPair();
    if (acceptor_) {
      Accept();
    } else {
      Connect();
    }
  }

  chipsim::FarEnd* far_end() override { return peer_.get(); }
  std::string Address() const override {
    return "tcp " + endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port()) +
           (acceptor_ ? " (listening)" : " (connecting)");
  }
  // The flag goes up first, so handlers that run afterwards start nothing new and let go of their
  // reference. A connect in flight is not cancelled; its handler finds the flag when it ends. An
  // explicit Stop() is followed by another from TcpLinkOwner's destructor, which finds everything
  // closed.
  void Stop() override {
    stopped_ = true;
    asio::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    if (retry_) retry_->cancel();
    if (conn_) conn_->close(ignored);
    pair_end_.close(ignored);
  }

 private:
  void Accept() {
    auto self = shared_from_this();
    acceptor_->async_accept([this, self](asio::error_code ec, asio::ip::tcp::socket socket) {
      if (stopped_ || ec == asio::error::operation_aborted) return;
      if (!ec) {
        if (conn_) {
          LogInfo("far end of " + port_name_ + ": a second connection refused");
          asio::error_code ignored;
          socket.close(ignored);
        } else {
          LogInfo("far end of " + port_name_ + ": connected from " + socket.remote_endpoint(ec).address().to_string());
          Adopt(std::move(socket));
        }
      }
      // Accepting goes on while a connection is up, so that a second caller is taken and closed at
      // once instead of waiting in the backlog.
      Accept();
    });
  }

  void Connect() {
    auto self = shared_from_this();
    // Each attempt gets a fresh socket, kept alive by its own handler; it becomes conn_ only once
    // connected.
    auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
    socket->async_connect(endpoint_, [this, self, socket](asio::error_code ec) {
      if (stopped_) return;
      if (ec) {
        LogDebug("far end of " + port_name_ + ": " + Address() + ": " + ec.message() + "; trying again");
        RetryLater();
        return;
      }
      LogInfo("far end of " + port_name_ + ": connected to " + Address());
      Adopt(std::move(*socket));
    });
  }

  void RetryLater() {
    auto self = shared_from_this();
    retry_ = std::make_unique<asio::steady_timer>(io_, std::chrono::seconds(1));
    // Cancelling the timer brings an error here; stopped_ covers a timer that had already expired
    // when Stop() came.
    retry_->async_wait([this, self](asio::error_code ec) {
      if (!ec && !stopped_) Connect();
    });
  }

  void Adopt(asio::ip::tcp::socket socket) {
    conn_ = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    // Without this, small writes such as single typed characters could be held back to be merged.
    conn_->set_option(asio::ip::tcp::no_delay(true));
    ReadConnection(conn_);
  }

  void Drop(const std::shared_ptr<asio::ip::tcp::socket>& conn) {
    // Both directions can report the same broken connection. The first report closes and clears
    // conn_; the second, often the aborted read, no longer matches and must not close a newer
    // connection or start a second retry.
    if (conn_ != conn) return;
    asio::error_code ignored;
    conn_->close(ignored);
    conn_.reset();
    if (stopped_) return;
    LogInfo("far end of " + port_name_ + ": disconnected");
    // A listening link needs nothing here, as its accept is still pending.
    if (!acceptor_) RetryLater();
  }

  // Chip -> TCP.  The next read waits until the write is done, so a slow connection fills the
  // socket pair and the chip's bytes are dropped there, not heaped up here.
  void ReadPair() {
    auto self = shared_from_this();
    pair_end_.async_read_some(asio::buffer(from_chip_), [this, self](asio::error_code ec, size_t n) {
      if (ec || stopped_) return;
      // A copy, so that the write keeps its socket even if Drop() clears conn_ meanwhile.
      auto conn = conn_;
      if (!conn) {
        ReadPair();  // nobody on the other side: the bytes are lost
        return;
      }
      asio::async_write(*conn, asio::buffer(from_chip_.data(), n), [this, self, conn](asio::error_code wec, size_t) {
        if (wec) Drop(conn);
        // Reading goes on after a failed write too, or the pair would stay undrained for the next
        // connection.
        if (!stopped_) ReadPair();
      });
    });
  }

  // TCP -> chip.
  void ReadConnection(std::shared_ptr<asio::ip::tcp::socket> conn) {
    auto self = shared_from_this();
    conn->async_read_some(asio::buffer(to_chip_), [this, self, conn](asio::error_code ec, size_t n) {
      if (ec) {
        Drop(conn);
        return;
      }
      asio::async_write(pair_end_, asio::buffer(to_chip_.data(), n), [this, self, conn](asio::error_code wec, size_t) {
        if (wec || stopped_) return;
        ReadConnection(conn);
      });
    });
  }

  asio::io_context& io_;
  std::string port_name_;
  int chip_fd_ = -1;
  asio::local::stream_protocol::socket pair_end_;
  std::unique_ptr<chipsim::StreamPeer> peer_;
  asio::ip::tcp::endpoint endpoint_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> retry_;
  std::shared_ptr<asio::ip::tcp::socket> conn_;
  std::array<uint8_t, 4096> from_chip_{};
  std::array<uint8_t, 4096> to_chip_{};
  bool stopped_ = false;
};

// Holds a shared TcpLink so that the relay's handlers keep it alive until they have run.
class TcpLinkOwner : public FarEndLink {
 public:
  explicit TcpLinkOwner(std::shared_ptr<TcpLink> link) : link_(std::move(link)) {}
  ~TcpLinkOwner() override { link_->Stop(); }
  chipsim::FarEnd* far_end() override { return link_->far_end(); }
  std::string Address() const override { return link_->Address(); }
  void Stop() override { link_->Stop(); }

 private:
  std::shared_ptr<TcpLink> link_;
};

// The StreamPeer works on the master directly, so there is no relay, nothing pending on the event
// loop, and Stop() keeps its empty default.
class PtyLink : public FarEndLink {
 public:
  ~PtyLink() override {
    // The peer goes first because it still uses master_, which is closed below.
    peer_.reset();
    if (!link_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(link_, ignored);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  bool Init(const std::string& port_name, const std::string& dir, std::string* error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      *error = std::string("far end of ") + port_name + ": no pseudo-terminal: " + std::strerror(errno);
      return false;
    }
    const char* slave_name = ::ptsname(master_);
    if (slave_name == nullptr) {
      *error = "far end of " + port_name + ": ptsname: " + std::strerror(errno);
      return false;
    }
    // Copied because ptsname returns a static buffer that a later call may overwrite.
    slave_path_ = slave_name;
    // Kept open so that the master never reads end-of-file between the programs that use it.
    slave_ = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
      *error = "far end of " + port_name + ": " + slave_path_ + ": " + std::strerror(errno);
      return false;
    }
    // Raw mode turns off echo, line editing and newline translation. With echo on, what the chip
    // sends would come straight back to it as received data.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::fchmod(slave_, 0600);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    link_ = dir + "/" + port_name + ".far";
    // A link left by an earlier run would make create_symlink fail. Each call overwrites ec, so
    // only the symlink's own result decides; a directory that could not be made shows up there.
    std::filesystem::remove(link_, ec);
    std::filesystem::create_symlink(slave_path_, link_, ec);
    if (ec) {
      *error = "far end of " + port_name + ": cannot link " + link_ + ": " + ec.message();
      // Cleared so that the destructor does not remove a path this object did not create.
      link_.clear();
      return false;
    }
    peer_ = std::make_unique<chipsim::StreamPeer>(master_, master_, /*unpaced=*/false);
    peer_->Start();
    return true;
  }

  chipsim::FarEnd* far_end() override { return peer_.get(); }
  std::string Address() const override { return link_ + " (" + slave_path_ + ")"; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::string link_;
  std::unique_ptr<chipsim::StreamPeer> peer_;
};

}  // namespace

std::unique_ptr<FarEndLink> MakeFarEnd(const FarEndConfig& config, asio::io_context& io,
                                       const std::string& port_name, const std::string& dir, std::string* error) {
  switch (config.kind) {
    case FarEndConfig::Kind::kLoopback:
      return std::make_unique<LoopbackLink>();
    case FarEndConfig::Kind::kNone:
      return std::make_unique<NoLink>();
    case FarEndConfig::Kind::kTcp: {
      auto link = std::make_shared<TcpLink>(io, port_name);
      // On failure nothing is pending yet, so the link is simply destroyed. After Run() the
      // handlers share it, hence the owner that stops it.
      if (!link->Init(config, error)) return nullptr;
      link->Run();
      return std::make_unique<TcpLinkOwner>(std::move(link));
    }
    case FarEndConfig::Kind::kPty: {
      auto link = std::make_unique<PtyLink>();
      if (!link->Init(port_name, dir, error)) return nullptr;
      return link;
    }
  }
  return nullptr;
}

}  // namespace vortcomd
