#include "vortcomd/rfc2217/server.h"

#include <poll.h>

#include <optional>
#include <utility>
#include <vector>

#include "serial/serial_defs.h"
#include "vortcomd/rfc2217/com_port.h"
#include "vortcomd/rfc2217/telnet.h"
#include "vortcomd/text.h"
#include "vortcomd/version.h"

namespace vortcomd {

using namespace rfc2217;

namespace {

// One read of the port at a time, of this size; it returns as soon as any byte is there.
constexpr size_t kPortReadSize = 4096;
// Bytes from the client not yet taken by the port beyond which the socket is not read.
constexpr size_t kMaxToPort = 64 * 1024;
// Bytes for the client not yet handed to the socket beyond which the port is not read.
constexpr size_t kMaxToSocket = 16 * 1024;
constexpr size_t kSocketReadSize = 16 * 1024;
// Writes handed to the port at a time: the next is queued in the driver while one is sent, so
// the line does not pause between them.  The driver keeps one sender's requests in order.
constexpr int kPortWrites = 2;
constexpr int kSocketSendBuffer = 64 * 1024;
// How the pending port read ends.  A quiet line: at the first byte, or after a minute (the read
// is simply issued again).  A busy line (the last read came back with at least kBusyRead bytes):
// when the read is full, or after a pause of an interval between characters, so that each
// read carries much and the reads do not come once per few characters.
constexpr SERIAL_TIMEOUTS kQuietReads = {MAXULONG, MAXULONG, 60 * 1000, 0, 0};
constexpr SERIAL_TIMEOUTS kBusyReads = {1, 0, 0, 0, 0};
constexpr size_t kBusyRead = 256;
// The modem-line events the server waits for.
constexpr ULONG kModemEvents = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING;

}  // namespace

// One connected client and the port handle it holds.  Runs on the event loop; the port's
// completions are posted to it.  Every handler holds the session alive and does nothing once
// it is closed.
class Rfc2217Session : public std::enable_shared_from_this<Rfc2217Session>, private TelnetSink {
 public:
  Rfc2217Session(asio::io_context& io, asio::ip::tcp::socket socket, host::SerialPort port, std::string port_name,
                 std::function<void(std::string_view)> log, std::function<void()> on_closed)
      : io_(io),
        socket_(std::move(socket)),
        port_(std::move(port)),
        port_name_(std::move(port_name)),
        log_(std::move(log)),
        on_closed_(std::move(on_closed)),
        options_({kOptionBinary, kOptionEcho, kOptionSuppressGoAhead, kOptionComPort},
                 {kOptionBinary, kOptionSuppressGoAhead, kOptionComPort}) {}

  void Start();
  // Whether the client has gone (closed or reset its end) though the session has not read that
  // yet: a client that reconnects at once finds its old session still there.
  bool ClientGone() {
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Drops the client: cancels what is pending, closes the port handle and the socket.
  void Close(const std::string& why);

 private:
  // TelnetSink.
  void OnData(std::span<const uint8_t> data) override;
  void OnNegotiation(uint8_t verb, uint8_t option) override;
  void OnSubnegotiation(uint8_t option, std::span<const uint8_t> payload) override;
  void OnCommand(uint8_t) override {}
  void OnMalformed(std::string_view why) override { Log("client sent malformed Telnet: " + std::string(why)); }

  void Log(const std::string& text) const {
    if (log_) log_(port_name_ + ": " + text);
  }

  // Brings a port completion onto the event loop.
  template <typename Handler>
  void WhenDone(const std::shared_ptr<platform::IoOperation>& op, Handler handler) {
    std::weak_ptr<Rfc2217Session> weak = weak_from_this();
    asio::io_context& io = io_;
    op->OnComplete([weak, &io, handler](const platform::IoResult& result) {
      if (std::shared_ptr<Rfc2217Session> self = weak.lock()) {
        asio::post(io, [self, handler, result] {
          if (!self->closed_) (self.get()->*handler)(result);
        });
      }
    });
  }

  void ReadSocket();
  void WatchSocket();
  void WriteSocket();
  void WritePort();
  void ReadPort();
  void WaitModem();
  void OnPortWritten(const platform::IoResult& result);
  void OnPortRead(const platform::IoResult& result);
  void OnModemEvent(const platform::IoResult& result);

  void Command(const ComPortRequest& request);
  void Control(uint8_t value);
  void Answer(uint8_t command, std::span<const uint8_t> value) { AppendComPortAnswer(command, value, &to_socket_); }
  void Answer(uint8_t command, uint8_t value) { Answer(command, std::span<const uint8_t>(&value, 1)); }
  void SetLine(const std::function<void(SERIAL_LINE_CONTROL*)>& change);
  void SetLineStateMask(uint8_t mask);
  void NotifyModem(bool always);
  void NotifyLine(uint8_t state);
  bool Agreed() const {
    return options_.RemoteEnabled(kOptionComPort) || options_.LocalEnabled(kOptionComPort);
  }

  asio::io_context& io_;
  asio::ip::tcp::socket socket_;
  host::SerialPort port_;
  std::string port_name_;
  std::function<void(std::string_view)> log_;
  std::function<void()> on_closed_;
  bool closed_ = false;

  TelnetDecoder decoder_;
  TelnetOptions options_;

  // Client to port.
  std::vector<uint8_t> socket_in_ = std::vector<uint8_t>(kSocketReadSize);
  bool reading_socket_ = false;
  bool watching_socket_ = false;
  std::vector<uint8_t> to_port_;
  int port_writes_ = 0;  // writes the port has not completed (at most kPortWrites)

  // Port to client: answers and data, in order; the part being written.
  std::vector<uint8_t> to_socket_;
  std::vector<uint8_t> writing_;
  bool writing_socket_ = false;
  std::shared_ptr<platform::IoOperation> port_read_;
  bool busy_reads_ = false;  // the port's read time-outs are kBusyReads
  bool suspended_ = false;           // FLOWCONTROL-SUSPEND: the client takes no data now
  std::vector<uint8_t> held_data_;   // data read from the port while suspended, escaped
  std::optional<StatusInsertionReader> insertion_;

  // Modem and line state.
  std::shared_ptr<platform::IoOperation> modem_wait_;
  uint8_t modem_mask_ = kDefaultModemStateMask;
  uint8_t line_mask_ = kDefaultLineStateMask;
  uint8_t modem_sent_ = 0;  // the input lines as last told to the client
  bool modem_told_ = false;
};

void Rfc2217Session::Start() {
  Log("client " + socket_.remote_endpoint().address().to_string() + " connected");
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // A bounded send buffer: what the client has not taken stays in the port (where its flow
  // control holds the far end) instead of piling up in the socket.
  socket_.set_option(asio::socket_base::send_buffer_size(kSocketSendBuffer), ignored);
  // Reads return as soon as a byte is there; writes have no time limit (flow control may hold
  // them as long as it must).
  port_.SetTimeouts(kQuietReads);
  if (port_.SetWaitMask(kModemEvents) != STATUS_SUCCESS) Log("the port refused the modem-line event mask");
  options_.Offer(kOptionBinary, &to_socket_);
  options_.Ask(kOptionBinary, &to_socket_);
  options_.Offer(kOptionSuppressGoAhead, &to_socket_);
  options_.Ask(kOptionSuppressGoAhead, &to_socket_);
  options_.Offer(kOptionComPort, &to_socket_);
  options_.Ask(kOptionComPort, &to_socket_);
  WriteSocket();
  ReadSocket();
  ReadPort();
  WaitModem();
}

void Rfc2217Session::Close(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  Log("client dropped: " + why);
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // Cancels the pending read, write and wait and waits until each has completed.
  const NTSTATUS status = port_.Close();
  if (status != STATUS_SUCCESS) Log("closing the port: " + StatusText(status));
  std::function<void()> on_closed = std::move(on_closed_);
  if (on_closed) on_closed();
}

// ---- client to port ----

void Rfc2217Session::ReadSocket() {
  if (closed_ || reading_socket_) return;
  if (to_port_.size() >= kMaxToPort) {
    WatchSocket();
    return;
  }
  reading_socket_ = true;
  socket_.async_read_some(asio::buffer(socket_in_), [self = shared_from_this()](asio::error_code ec, size_t n) {
    self->reading_socket_ = false;
    if (self->closed_) return;
    if (ec) {
      self->Close(ec == asio::error::eof ? "the client closed the connection" : "connection: " + ec.message());
      return;
    }
    self->decoder_.Feed(std::span(self->socket_in_).first(n), *self);
    if (self->closed_) return;
    self->WritePort();
    self->WriteSocket();
    self->ReadSocket();
  });
}

// While the socket is not read (the port has not taken what came before), a client that goes
// away would not be noticed until the port drains: watch the socket for an error or hang-up.
void Rfc2217Session::WatchSocket() {
  if (watching_socket_) return;
  watching_socket_ = true;
  socket_.async_wait(asio::socket_base::wait_error, [self = shared_from_this()](asio::error_code ec) {
    self->watching_socket_ = false;
    if (self->closed_ || ec == asio::error::operation_aborted) return;
    pollfd p{self->socket_.native_handle(), POLLIN, 0};
    if (ec || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0)) {
      self->Close("the connection was reset");
      return;
    }
    if (!self->reading_socket_) self->WatchSocket();  // urgent data, nothing wrong
  });
}

void Rfc2217Session::OnData(std::span<const uint8_t> data) { to_port_.insert(to_port_.end(), data.begin(), data.end()); }

void Rfc2217Session::WritePort() {
  if (closed_ || port_writes_ >= kPortWrites || to_port_.empty()) return;
  std::vector<uint8_t> chunk = std::move(to_port_);
  to_port_.clear();
  ++port_writes_;
  WhenDone(port_.WriteAsync(chunk), &Rfc2217Session::OnPortWritten);
}

void Rfc2217Session::OnPortWritten(const platform::IoResult& result) {
  --port_writes_;
  // A purge of the transmit buffer cancels the write; what it had not sent is gone, as asked.
  if (result.status != STATUS_SUCCESS && result.status != STATUS_CANCELLED) {
    Close("the port failed a write: " + StatusText(result.status));
    return;
  }
  WritePort();
  ReadSocket();
}

// ---- port to client ----

void Rfc2217Session::ReadPort() {
  if (closed_ || port_read_ || suspended_ || to_socket_.size() >= kMaxToSocket) return;
  port_read_ = port_.ReadAsync(kPortReadSize);
  WhenDone(port_read_, &Rfc2217Session::OnPortRead);
}

void Rfc2217Session::OnPortRead(const platform::IoResult& result) {
  port_read_.reset();
  // A read ended by its time-out or a cancellation carries what it holds.
  if (result.status != STATUS_SUCCESS && result.status != STATUS_TIMEOUT && result.status != STATUS_CANCELLED) {
    Close("the port failed a read: " + StatusText(result.status));
    return;
  }
  // A busy line takes reads that wait to be full; a pause (the read ended by its interval with
  // little) brings back the reads that end at the first byte.
  const bool busy = result.output.size() >= kBusyRead;
  if (busy != busy_reads_ && port_.SetTimeouts(busy ? kBusyReads : kQuietReads) == STATUS_SUCCESS) busy_reads_ = busy;
  std::vector<uint8_t>& sink = suspended_ ? held_data_ : to_socket_;
  if (insertion_) {
    std::vector<uint8_t> data, line_states;
    insertion_->Feed(result.output, &data, &line_states);
    AppendEscaped(data, &sink);
    for (uint8_t state : line_states) NotifyLine(state);
  } else {
    AppendEscaped(result.output, &sink);
  }
  WriteSocket();
  ReadPort();
}

void Rfc2217Session::WriteSocket() {
  if (closed_ || writing_socket_ || to_socket_.empty()) return;
  writing_ = std::move(to_socket_);
  to_socket_.clear();
  writing_socket_ = true;
  asio::async_write(socket_, asio::buffer(writing_), [self = shared_from_this()](asio::error_code ec, size_t) {
    self->writing_socket_ = false;
    if (self->closed_) return;
    if (ec) {
      self->Close("connection: " + ec.message());
      return;
    }
    self->WriteSocket();
    self->ReadPort();
  });
}

// ---- Telnet ----

void Rfc2217Session::OnNegotiation(uint8_t verb, uint8_t option) {
  options_.Receive(verb, option, &to_socket_);
  decoder_.set_peer_binary(options_.RemoteEnabled(kOptionBinary));
  // The client learns the modem lines only from notifications: one as soon as the option is agreed.
  if (Agreed() && !modem_told_) NotifyModem(true);
}

void Rfc2217Session::OnSubnegotiation(uint8_t option, std::span<const uint8_t> payload) {
  if (option != kOptionComPort) {
    Log("subnegotiation of option " + std::to_string(option) + " ignored");
    return;
  }
  std::string why;
  std::optional<ComPortRequest> request = ParseComPortRequest(payload, &why);
  if (!request) {
    Log("client sent a malformed COM-PORT command: " + why);
    return;
  }
  Command(*request);
}

// ---- COM-PORT commands ----

void Rfc2217Session::SetLine(const std::function<void(SERIAL_LINE_CONTROL*)>& change) {
  SERIAL_LINE_CONTROL line{};
  if (port_.GetLineControl(&line) != STATUS_SUCCESS) return;
  change(&line);
  // A combination the port refuses (five data bits with two stop bits) leaves the line as it was;
  // the answer then says so.
  port_.SetLineControl(line);
}

void Rfc2217Session::Command(const ComPortRequest& request) {
  const uint8_t value = request.value.empty() ? 0 : request.value[0];
  SERIAL_LINE_CONTROL line{};
  switch (request.command) {
    case kSignature:
      if (request.value.empty()) {
        const std::string signature = std::string("vortcomd ") + Version() + " " + port_name_;
        Answer(kSignature, std::span(reinterpret_cast<const uint8_t*>(signature.data()), signature.size()));
      } else {
        Log("client signature: " + std::string(request.value.begin(), request.value.end()));
      }
      break;
    case kSetBaudRate: {
      const uint32_t baud = ReadBigEndian32(request.value);
      if (baud != 0) port_.SetBaudRate(baud);
      ULONG now = 0;
      port_.GetBaudRate(&now);
      Answer(kSetBaudRate, BigEndian32(now));
      break;
    }
    case kSetDataSize:
      if (value >= 5 && value <= 8) SetLine([&](SERIAL_LINE_CONTROL* l) { l->WordLength = value; });
      port_.GetLineControl(&line);
      Answer(kSetDataSize, line.WordLength);
      break;
    case kSetParity:
      if (std::optional<UCHAR> parity = PortParity(value)) {
        SetLine([&](SERIAL_LINE_CONTROL* l) { l->Parity = *parity; });
      }
      port_.GetLineControl(&line);
      Answer(kSetParity, RfcParity(line.Parity));
      break;
    case kSetStopSize:
      if (std::optional<UCHAR> stop = PortStopBits(value)) {
        SetLine([&](SERIAL_LINE_CONTROL* l) { l->StopBits = *stop; });
      }
      port_.GetLineControl(&line);
      Answer(kSetStopSize, RfcStopBits(line.StopBits));
      break;
    case kSetControl:
      Control(value);
      break;
    case kNotifyLineState:
      // Asked by the client: errors are told as they happen, none is pending.
      Answer(kNotifyLineState, uint8_t{0});
      break;
    case kNotifyModemState:
      NotifyModem(true);
      break;
    case kFlowControlSuspend:
      suspended_ = true;
      break;
    case kFlowControlResume:
      suspended_ = false;
      to_socket_.insert(to_socket_.end(), held_data_.begin(), held_data_.end());
      held_data_.clear();
      ReadPort();
      break;
    case kSetLineStateMask:
      SetLineStateMask(value);
      Answer(kSetLineStateMask, line_mask_);
      break;
    case kSetModemStateMask:
      modem_mask_ = value;
      Answer(kSetModemStateMask, modem_mask_);
      break;
    case kPurgeData: {
      ULONG mask = 0;
      if (value == kPurgeReceive || value == kPurgeBoth) {
        held_data_.clear();
        mask |= SERIAL_PURGE_RXCLEAR;
      }
      if (value == kPurgeTransmit || value == kPurgeBoth) {
        to_port_.clear();
        mask |= SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR;
      }
      if (mask == 0) {
        Log("client sent PURGE-DATA " + std::to_string(value) + ", which names no buffer");
        break;
      }
      const NTSTATUS status = port_.Purge(mask);
      if (status != STATUS_SUCCESS) Log("purge: " + StatusText(status));
      Answer(kPurgeData, value);
      break;
    }
    default:
      break;
  }
}

void Rfc2217Session::Control(uint8_t value) {
  ULONG lines = 0;
  SERIAL_HANDFLOW handflow{};
  switch (value) {
    case kQueryOutboundFlow:
    case kOutboundNone:
    case kOutboundXonXoff:
    case kOutboundHardware:
    case kOutboundDcd:
    case kOutboundDsr:
    case kQueryInboundFlow:
    case kInboundNone:
    case kInboundXonXoff:
    case kInboundHardware:
    case kInboundDtr: {
      if (port_.GetHandFlow(&handflow) == STATUS_SUCCESS && port_.GetDtrRts(&lines) == STATUS_SUCCESS &&
          ApplyFlowControl(value, (lines & SERIAL_DTR_STATE) != 0, (lines & SERIAL_RTS_STATE) != 0, &handflow)) {
        port_.SetHandFlow(handflow);
      }
      port_.GetHandFlow(&handflow);
      const bool inbound = value >= kQueryInboundFlow && value != kOutboundDcd && value != kOutboundDsr;
      Answer(kSetControl, inbound ? InboundFlowOf(handflow) : OutboundFlowOf(handflow));
      break;
    }
    case kQueryBreak:
    case kBreakOn:
    case kBreakOff: {
      if (value != kQueryBreak) port_.EscapeFunction(value == kBreakOn ? host::Escape::kSetBreak : host::Escape::kClrBreak);
      // The break state in effect is the port's transmit hold for it.  Reading it clears the
      // port's line errors, which the status insertion has already told.
      SERIAL_STATUS status{};
      port_.GetCommStatus(&status);
      Answer(kSetControl, (status.HoldReasons & SERIAL_TX_WAITING_ON_BREAK) != 0 ? kBreakOn : kBreakOff);
      break;
    }
    case kQueryDtr:
    case kDtrOn:
    case kDtrOff:
      // Refused while DTR handshake owns the line; the answer then tells the state it keeps.
      if (value != kQueryDtr) port_.EscapeFunction(value == kDtrOn ? host::Escape::kSetDtr : host::Escape::kClrDtr);
      port_.GetDtrRts(&lines);
      Answer(kSetControl, (lines & SERIAL_DTR_STATE) != 0 ? kDtrOn : kDtrOff);
      break;
    case kQueryRts:
    case kRtsOn:
    case kRtsOff:
      if (value != kQueryRts) port_.EscapeFunction(value == kRtsOn ? host::Escape::kSetRts : host::Escape::kClrRts);
      port_.GetDtrRts(&lines);
      Answer(kSetControl, (lines & SERIAL_RTS_STATE) != 0 ? kRtsOn : kRtsOff);
      break;
    default:
      Log("client sent SET-CONTROL " + std::to_string(value) + ", which this server does not know");
      break;
  }
}

void Rfc2217Session::SetLineStateMask(uint8_t mask) {
  const bool want = (mask & kLineErrors) != 0;
  if (want && !insertion_) {
    // The port inserts line-status records into the receive stream behind an escape character
    // that is neither flow-control character.
    SERIAL_CHARS chars{};
    port_.GetChars(&chars);
    for (uint8_t escape : {uint8_t{0xFE}, uint8_t{0xFD}, uint8_t{0xFC}}) {
      if (escape == chars.XonChar || escape == chars.XoffChar) continue;
      if (port_.Control(IOCTL_SERIAL_LSRMST_INSERT, std::span(&escape, 1)).status == STATUS_SUCCESS) {
        insertion_.emplace(escape);
      }
      break;
    }
    if (!insertion_) Log("the port cannot report line errors (status insertion refused)");
  } else if (!want && insertion_) {
    const uint8_t off = 0;
    port_.Control(IOCTL_SERIAL_LSRMST_INSERT, std::span(&off, 1));
    insertion_.reset();
  }
  // In effect: the bits this port can tell (its line errors, through the status insertion).
  line_mask_ = insertion_ ? static_cast<uint8_t>(mask & kLineErrors) : 0;
}

void Rfc2217Session::NotifyLine(uint8_t state) {
  if ((state & line_mask_) != 0) Answer(kNotifyLineState, static_cast<uint8_t>(state & line_mask_));
}

void Rfc2217Session::NotifyModem(bool always) {
  ULONG status = 0;
  if (port_.GetModemStatus(&status) != STATUS_SUCCESS) return;
  const uint8_t now = static_cast<uint8_t>(status & 0xF0);
  const uint8_t before = modem_told_ ? modem_sent_ : now;
  const uint8_t state = ModemState(before, now);
  const uint8_t changed = static_cast<uint8_t>(((before ^ now) & 0xF0) | (state & 0x0F));
  if (always || (changed & modem_mask_) != 0) {
    Answer(kNotifyModemState, static_cast<uint8_t>(state & modem_mask_));
    modem_sent_ = now;
    modem_told_ = true;
  }
}

void Rfc2217Session::WaitModem() {
  if (closed_) return;
  modem_wait_ = port_.WaitOnMaskAsync();
  WhenDone(modem_wait_, &Rfc2217Session::OnModemEvent);
}

void Rfc2217Session::OnModemEvent(const platform::IoResult& result) {
  modem_wait_.reset();
  if (result.status != STATUS_SUCCESS) {
    Log("the modem-line wait ended: " + StatusText(result.status));
    return;
  }
  if (Agreed()) NotifyModem(!modem_told_);
  WriteSocket();
  WaitModem();
}

// ---- the server ----

Rfc2217Server::Rfc2217Server(asio::io_context& io, PortAccess access, Rfc2217Options options)
    : io_(io), access_(std::move(access)), options_(std::move(options)), acceptor_(io) {}

// Stopped already (on the loop's thread, as the frontend contract asks), it touches nothing the
// loop's thread may still read.
Rfc2217Server::~Rfc2217Server() {
  if (*alive_) Stop();
}

void Rfc2217Server::Log(const std::string& text) const {
  if (options_.log) options_.log(text);
}

bool Rfc2217Server::Start(std::string* error) {
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(options_.listen_address, ec);
  if (ec) {
    *error = "RFC 2217 listen address \"" + options_.listen_address + "\" is not an IP address";
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + options_.listen_address + ":" + std::to_string(options_.port) + " for " +
             access_.name + ": " + ec.message();
    asio::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  bound_port_ = acceptor_.local_endpoint().port();
  alive_ = std::make_shared<bool>(true);
  Accept();
  return true;
}

std::string Rfc2217Server::Address() const {
  const bool v6 = options_.listen_address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options_.listen_address + "]" : options_.listen_address;
  return "rfc2217://" + host + ":" + std::to_string(bound_port_);
}

void Rfc2217Server::Accept() {
  acceptor_.async_accept([this, alive = alive_](asio::error_code ec, asio::ip::tcp::socket socket) {
    if (!*alive || ec == asio::error::operation_aborted) return;
    if (!ec) {
      if (session_ && session_->ClientGone()) session_->Close("the client went away");
      if (session_) {
        Refuse(std::move(socket), "vortcomd: " + access_.name + " is in use by another client\r\n");
      } else {
        host::SerialPort port;
        const NTSTATUS status = access_.open(&port);
        if (status != STATUS_SUCCESS) {
          Refuse(std::move(socket), "vortcomd: " + access_.name + " cannot be opened (" + StatusText(status) +
                                        (status == STATUS_ACCESS_DENIED ? ": in use by another program" : "") +
                                        ")\r\n");
        } else {
          session_ = std::make_shared<Rfc2217Session>(io_, std::move(socket), std::move(port), access_.name,
                                                       options_.log, [this] { session_.reset(); });
          session_->Start();
        }
      }
    }
    Accept();
  });
}

void Rfc2217Server::Refuse(asio::ip::tcp::socket socket, const std::string& line) {
  Log(access_.name + ": connection refused: " + line.substr(0, line.size() - 2));
  auto held = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  auto text = std::make_shared<std::string>(line);
  asio::async_write(*held, asio::buffer(*text), [held, text](asio::error_code, size_t) {
    asio::error_code ignored;
    held->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    held->close(ignored);
  });
}

void Rfc2217Server::Stop() {
  *alive_ = false;
  asio::error_code ignored;
  acceptor_.close(ignored);
  if (std::shared_ptr<Rfc2217Session> session = session_) session->Close("the daemon is stopping");
  session_.reset();
}

}  // namespace vortcomd
