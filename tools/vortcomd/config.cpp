/*
 * Turns TOML text into a DaemonConfig, or into one message that says where the first problem is.
 * LoadConfigFile reads the file and passes the text to ParseConfig, which parses it and lets a
 * Parser walk the tree: Top handles the root and hands each port's table to Port, which hands its
 * parts to Chip and FarEnd. Each level gives Table a map from key to handler, and the handlers
 * check a value and store it. A bad value throws ConfigError through all levels, so the caller's
 * configuration is replaced only when the whole text is good.
 */
#include "vortcomd/config.h"

#include <toml++/toml.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace vortcomd {

// Without a default label the compiler can warn when an enumerator is added and not handled. The
// "?" answers values outside the enumeration.
const char* ToString(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "?";
}

// Names match exactly, in lower case. "warn" is a second spelling that ToString never gives back.
// When nothing matches, *level is left alone.
bool ParseLogLevel(const std::string& text, LogLevel* level) {
  static const std::pair<const char*, LogLevel> kNames[] = {
      {"error", LogLevel::kError}, {"warning", LogLevel::kWarning}, {"warn", LogLevel::kWarning},
      {"info", LogLevel::kInfo},   {"debug", LogLevel::kDebug}};
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      *level = value;
      return true;
    }
  }
  return false;
}

// The same spellings that FarEnd accepts for kind, so the two must change together.
const char* ToString(FarEndConfig::Kind kind) {
  switch (kind) {
    case FarEndConfig::Kind::kLoopback:
      return "loopback";
    case FarEndConfig::Kind::kTcp:
      return "tcp";
    case FarEndConfig::Kind::kPty:
      return "pty";
    case FarEndConfig::Kind::kNone:
      return "none";
  }
  return "?";
}

// One port, COM3, with the other settings at their defaults. Top takes its ports from here when
// the text has no port key.
DaemonConfig DaemonConfig::Default() {
  DaemonConfig config;
  PortConfig port;
  port.port_name = "COM3";
  config.ports.push_back(port);
  return config;
}

namespace {

// The first problem found, with where it is.
struct ConfigError {
  std::string message;
};

// The value readers (Bool to FileBytes) return a checked value or throw. The table walkers (Chip
// to Top) write straight into the structure they are given, which may be half filled when one
// throws.
class Parser {
 public:
  Parser(std::string origin, std::filesystem::path base) : origin_(std::move(origin)), base_(std::move(base)) {}

  // Always throws, so code after a call to it is not reached. The message reads like "a.toml:12:
  // port[0].chip.generation: 7 is out of range -1..3", and the line is left out when the node has
  // no position.
  void Fail(const toml::source_region& where, const std::string& key, const std::string& problem) {
    std::ostringstream out;
    out << origin_;
    if (where.begin.line > 0) out << ":" << where.begin.line;
    out << ": " << key << ": " << problem;
    throw ConfigError{out.str()};
  }

  // Calls `handler` for every key of `table`; a key without a handler is an error.
  using Handlers = std::map<std::string, std::function<void(const toml::node&, const std::string& key)>>;
  // Handlers run in the order of the table's keys, which need not be the order in the text, so
  // rules between keys are checked after this returns. A key that is absent calls nothing and its
  // field keeps its default. All handlers have run by the return, so they may capture the caller's
  // locals by reference.
  void Table(const toml::table& table, const std::string& prefix, const Handlers& handlers) {
    for (const auto& [key, node] : table) {
      const std::string name(key.str());
      const std::string full = prefix.empty() ? name : prefix + "." + name;
      auto it = handlers.find(name);
      if (it == handlers.end()) Fail(key.source(), full, "unknown key");
      it->second(node, full);
    }
  }

  bool Bool(const toml::node& node, const std::string& key) {
    // value_exact doesn't convert, so 1 or "true" is refused here, as 3.0 is for an integer.
    if (auto v = node.value_exact<bool>()) return *v;
    Fail(node.source(), key, "expected true or false");
    // Not reached; it only gives the function a return on every path.
    return false;
  }
  std::string String(const toml::node& node, const std::string& key) {
    if (auto v = node.value_exact<std::string>()) return *v;
    Fail(node.source(), key, "expected a string");
    return {};
  }
  // Both bounds are inclusive. Callers cast the result to narrower types and rely on the bounds to
  // make that lossless.
  int64_t Integer(const toml::node& node, const std::string& key, int64_t lo, int64_t hi) {
    auto v = node.value_exact<int64_t>();
    if (!v) Fail(node.source(), key, "expected an integer");
    if (*v < lo || *v > hi)
      Fail(node.source(), key, std::to_string(*v) + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    return *v;
  }
  const toml::table& TableOf(const toml::node& node, const std::string& key) {
    if (const toml::table* t = node.as_table()) return *t;
    Fail(node.source(), key, "expected a table");
    return *node.as_table();
  }
  // "host:port" with a numeric port.
  std::string Endpoint(const toml::node& node, const std::string& key) {
    const std::string text = String(node, key);
    // The last colon splits, so the host may contain colons itself: "::1:4000" gives host "::1"
    // and port "4000".
    const size_t colon = text.rfind(':');
    bool ok = colon != std::string::npos && colon > 0 && colon + 1 < text.size();
    if (ok) {
      for (size_t i = colon + 1; i < text.size(); ++i) ok = ok && std::isdigit(static_cast<unsigned char>(text[i]));
      // The order matters: stoul runs only on one to five digits, so it can't throw. "host:65536"
      // passes the length test and fails the comparison.
      ok = ok && text.size() - colon - 1 <= 5 && std::stoul(text.substr(colon + 1)) <= 65535;
    }
    if (!ok) Fail(node.source(), key, "expected host:port, not \"" + text + "\"");
    return text;
  }

  // Two digits make a byte, and spaces, commas and colons are skipped wherever they stand: "1a:2B"
  // gives 26 and 43, and "1 a" gives 26. A "0x" prefix is refused at the x. Empty text gives no
  // bytes, which Chip's image check then refuses.
  std::vector<uint8_t> HexBytes(const toml::node& node, const std::string& key) {
    const std::string text = String(node, key);
    std::vector<uint8_t> out;
    // The first digit of an unfinished byte, or -1 between bytes.
    int high = -1;
    for (char c : text) {
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) Fail(node.source(), key, std::string("not a hex digit: '") + c + "'");
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
      if (high < 0) {
        high = digit;
      } else {
        out.push_back(static_cast<uint8_t>(high * 16 + digit));
        high = -1;
      }
    }
    if (high >= 0) Fail(node.source(), key, "an odd number of hex digits");
    return out;
  }

  std::vector<uint8_t> FileBytes(const toml::node& node, const std::string& key) {
    std::filesystem::path path = String(node, key);
    // Relative to the configuration file's directory, so the result doesn't depend on where the
    // daemon was started.
    if (path.is_relative()) path = base_ / path;
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(node.source(), key, "cannot read " + path.string());
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes;
  }

  void Chip(const toml::table& table, const std::string& prefix, chipsim::ChipConfig* chip) {
    bool have_image = false;
    // Both EEPROM keys end here and share have_image, so whichever is handled second fails.
    auto image = [&](std::vector<uint8_t> bytes, const toml::node& node, const std::string& key) {
      if (have_image) Fail(node.source(), key, "give either eeprom or eeprom_hex, not both");
      if (bytes.empty() || bytes.size() > 65536) Fail(node.source(), key, "an EEPROM image of 1 to 65536 bytes");
      have_image = true;
      chip->eeprom_image = std::move(bytes);
      // The size only grows: a 300-byte image raises a size of 256 to 300 and leaves one of 512 as
      // it is.
      if (chip->eeprom_size < chip->eeprom_image.size()) chip->eeprom_size = chip->eeprom_image.size();
    };
    Table(table, prefix,
          {{"generation", [&](const toml::node& n, const std::string& k) { chip->generation = static_cast<int>(Integer(n, k, -1, 3)); }},
           {"vendor_id", [&](const toml::node& n, const std::string& k) { chip->vendor_id = static_cast<uint16_t>(Integer(n, k, 0, 0xFFFF)); }},
           {"product_id", [&](const toml::node& n, const std::string& k) { chip->product_id = static_cast<uint16_t>(Integer(n, k, 0, 0xFFFF)); }},
           {"unpaced", [&](const toml::node& n, const std::string& k) { chip->unpaced = Bool(n, k); }},
           {"eeprom", [&](const toml::node& n, const std::string& k) { image(FileBytes(n, k), n, k); }},
           {"eeprom_hex", [&](const toml::node& n, const std::string& k) { image(HexBytes(n, k), n, k); }}});
  }

  void FarEnd(const toml::table& table, const std::string& prefix, FarEndConfig* far) {
    // Kept so that the check below can point at the line of kind; null when the table doesn't give
    // it.
    const toml::node* kind_node = nullptr;
    Table(table, prefix,
          {{"kind",
            [&](const toml::node& n, const std::string& k) {
              kind_node = &n;
              const std::string kind = String(n, k);
              if (kind == "loopback") far->kind = FarEndConfig::Kind::kLoopback;
              else if (kind == "tcp") far->kind = FarEndConfig::Kind::kTcp;
              else if (kind == "pty") far->kind = FarEndConfig::Kind::kPty;
              else if (kind == "none") far->kind = FarEndConfig::Kind::kNone;
              else Fail(n.source(), k, "expected loopback, tcp, pty or none, not \"" + kind + "\"");
            }},
           {"listen", [&](const toml::node& n, const std::string& k) { far->listen = Endpoint(n, k); }},
           {"connect", [&](const toml::node& n, const std::string& k) { far->connect = Endpoint(n, k); }}});
    const bool tcp = far->kind == FarEndConfig::Kind::kTcp;
    const bool has_endpoint = !far->listen.empty() || !far->connect.empty();
    // The two tests are equal when both addresses are given or both are missing, and either case
    // is an error.
    if (tcp && far->listen.empty() == far->connect.empty())
      Fail(table.source(), prefix, "a tcp far end needs exactly one of listen and connect");
    if (!tcp && has_endpoint)
      Fail(kind_node != nullptr ? kind_node->source() : table.source(), prefix,
           "listen and connect are for a tcp far end");
  }

  void Port(const toml::table& table, const std::string& prefix, PortConfig* port) {
    // Makes a handler for one optional 32-bit value. out is captured by value because it is a
    // parameter that is gone when the handler runs; what it points to lives in *port. An absent
    // key leaves the optional empty.
    auto dword = [&](std::optional<uint32_t>* out) {
      return [this, out](const toml::node& n, const std::string& k) {
        *out = static_cast<uint32_t>(Integer(n, k, 0, 0xFFFFFFFFLL));
      };
    };
    Table(table, prefix,
          {{"PortName",
            [&](const toml::node& n, const std::string& k) {
              const std::string name = String(n, k);
              if (name.empty() || name.size() > 64 || name.find_first_of("\\/ ") != std::string::npos)
                Fail(n.source(), k, "a port name is 1 to 64 characters without spaces or slashes");
              port->port_name = name;
            }},
           {"RxFIFO", dword(&port->rx_fifo)},
           {"TxFIFO", dword(&port->tx_fifo)},
           {"ClockRate", dword(&port->clock_rate)},
           {"SerialSkipExternalNaming", dword(&port->skip_external_naming)},
           {"rfc2217_port", [&](const toml::node& n, const std::string& k) { port->rfc2217_port = static_cast<uint16_t>(Integer(n, k, 1, 65535)); }},
           {"chip", [&](const toml::node& n, const std::string& k) { Chip(TableOf(n, k), k, &port->chip); }},
           {"far_end", [&](const toml::node& n, const std::string& k) { FarEnd(TableOf(n, k), k, &port->far_end); }}});
  }

  void Top(const toml::table& root, DaemonConfig* config) {
    // Tells a missing port key from an empty list: "port = []" sets this and gives no ports, where
    // a missing key gives the default one.
    bool have_ports = false;
    Table(root, "",
          {{"log_level",
            [&](const toml::node& n, const std::string& k) {
              if (!ParseLogLevel(String(n, k), &config->log_level))
                Fail(n.source(), k, "expected error, warning, info or debug");
            }},
           {"driver",
            [&](const toml::node& n, const std::string& k) {
              Table(TableOf(n, k), k, {{"ExtBaudrate", [&](const toml::node& v, const std::string& vk) { config->ext_baudrate = String(v, vk); }}});
            }},
           {"control",
            [&](const toml::node& n, const std::string& k) {
              Table(TableOf(n, k), k,
                    {{"enabled", [&](const toml::node& v, const std::string& vk) { config->control_enabled = Bool(v, vk); }},
                     {"path", [&](const toml::node& v, const std::string& vk) { config->control_path = String(v, vk); }}});
            }},
           {"rfc2217",
            [&](const toml::node& n, const std::string& k) {
              // base_port may be 0, while a port's own rfc2217_port starts at 1.
              Table(TableOf(n, k), k,
                    {{"enabled", [&](const toml::node& v, const std::string& vk) { config->rfc2217_enabled = Bool(v, vk); }},
                     {"address", [&](const toml::node& v, const std::string& vk) { config->rfc2217_address = String(v, vk); }},
                     {"base_port", [&](const toml::node& v, const std::string& vk) { config->rfc2217_base_port = static_cast<uint16_t>(Integer(v, vk, 0, 65535)); }}});
            }},
           {"pty",
            [&](const toml::node& n, const std::string& k) {
              Table(TableOf(n, k), k,
                    {{"enabled", [&](const toml::node& v, const std::string& vk) { config->pty_enabled = Bool(v, vk); }},
                     {"dir", [&](const toml::node& v, const std::string& vk) { config->pty_dir = String(v, vk); }}});
            }},
           {"port", [&](const toml::node& n, const std::string& k) {
              const toml::array* ports = n.as_array();
              if (ports == nullptr) Fail(n.source(), k, "expected [[port]] tables");
              have_ports = true;
              config->ports.clear();
              for (size_t i = 0; i < ports->size(); ++i) {
                // Counts from 0 in the order of the text, and prefixes the keys in messages: the
                // second table's chip is "port[1].chip".
                const std::string key = "port[" + std::to_string(i) + "]";
                PortConfig port;
                Port(TableOf((*ports)[i], key), key, &port);
                config->ports.push_back(std::move(port));
              }
            }}});
    if (!have_ports) config->ports = DaemonConfig::Default().ports;
    // Two ports of one name would fight over it.
    for (size_t i = 0; i < config->ports.size(); ++i) {
      // Each pair is compared once and the later port is blamed: with COM3, COM4 and com3 the
      // error is at port[2] and names port[0].
      for (size_t j = 0; j < i; ++j) {
        const auto& a = config->ports[i].port_name;
        const auto& b = config->ports[j].port_name;
        // The system compares names without regard to case.
        auto lower = [](std::string s) {
          // The cast is needed because tolower is undefined for negative char values.
          for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          return s;
        };
        // Ports without a name are passed over, so several may leave it out.
        if (a && b && lower(*a) == lower(*b)) {
          // Looked up again just for its position in the message.
          const toml::node* n = root["port"][i]["PortName"].node();
          Fail(n != nullptr ? n->source() : root.source(), "port[" + std::to_string(i) + "].PortName",
               "\"" + *a + "\" is already the name of port[" + std::to_string(j) + "]");
        }
      }
    }
  }

 private:
  std::string origin_;
  // Empty when the origin has no directory part; relative paths then start at the working
  // directory.
  std::filesystem::path base_;
};

}  // namespace

// On success *config is replaced and *error left alone; on failure it is the other way round. The
// origin is used both in messages and as the path whose directory relative image files start from.
bool ParseConfig(const std::string& text, const std::string& origin, DaemonConfig* config, std::string* error) {
  DaemonConfig parsed;
  parsed.ports.clear();
  try {
    const toml::table root = toml::parse(text, origin);
    Parser parser(origin, std::filesystem::path(origin).parent_path());
    parser.Top(root, &parsed);
  } catch (const toml::parse_error& e) {
    // Broken TOML has no key to name, so this message has just the origin, line and description.
    std::ostringstream out;
    out << origin << ":" << e.source().begin.line << ": " << e.description();
    *error = out.str();
    return false;
  } catch (const ConfigError& e) {
    *error = e.message;
    return false;
  }
  *config = std::move(parsed);
  return true;
}

// The path becomes the origin.
bool LoadConfigFile(const std::string& path, DaemonConfig* config, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read the file";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseConfig(text.str(), path, config, error);
}

}  // namespace vortcomd
