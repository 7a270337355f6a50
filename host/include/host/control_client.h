// A program's side of the daemon's control socket (host/control_protocol.h): the ports the daemon
// hosts, opened by name into a host::SerialPort whose typed helpers work as they do in the
// daemon's own process, and the management blocks.
//
//   std::string error;
//   auto client = host::ControlClient::Connect(host::control::DefaultControlSocketPath(), &error);
//   host::SerialPort port;
//   NTSTATUS s = client->OpenPort("COM3", &port);   // STATUS_ACCESS_DENIED while the port is in use
//   port.SetBaudRate(115200);
//
// One connection carries any number of requests at once, from any threads; a thread of the client
// receives the replies and completes the platform::IoOperation of each (so OnComplete callbacks run
// on that thread and must not block: a port must not be closed from one).  Ports opened through a client keep the connection alive
// until they are closed.  When the daemon goes away, every pending request completes with
// STATUS_DEVICE_NOT_CONNECTED, and so does every later one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/serial_port.h"
#include "nt/types.h"
#include "platform/wmi.h"

namespace host {

struct RemotePort {
  std::string name;      // "COM3"
  std::string device;    // "\Device\QuillarkSerial0"
  std::string instance;  // the devnode's instance ID
  int generation = -1;   // the simulated chip's generation (-1 unknown)
  std::string state;     // the devnode's state ("started")
};

struct RemoteWmiBlock {
  GUID guid{};
  std::vector<std::string> instances;  // instance names, in index order
};

class ControlConnection;

class ControlClient {
 public:
  // Connects and checks the protocol version; null with a message for people on failure.
  static std::unique_ptr<ControlClient> Connect(const std::string& socket_path, std::string* error);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // False once the daemon has gone away.
  bool connected() const;

  NTSTATUS ListPorts(std::vector<RemotePort>* ports);
  // Opens a port by name (port name, device name or link name) as an ordinary user.
  NTSTATUS OpenPort(const std::string& name, SerialPort* out, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);

  NTSTATUS WmiBlocks(std::vector<RemoteWmiBlock>* blocks);
  platform::WmiResult WmiQuery(const GUID& guid, ULONG instance_index, ULONG buffer_size);

 private:
  explicit ControlClient(std::shared_ptr<ControlConnection> connection);
  std::shared_ptr<ControlConnection> connection_;
};

}  // namespace host
