// Security descriptors in their string form: the DACL's allow and deny entries checked against a
// caller's SIDs.
#include <cctype>
#include <string>

#include "io/io_internal.h"

namespace platform {

// Works out which access bits a security descriptor string gives a caller. GrantedAccess walks the
// parenthesised entries after "D:" in order and keeps those whose SID the caller has. Each entry's
// rights text goes through ParseRights and then the generic mapping here, so allow and deny
// entries are compared in the same file-specific bits.
ACCESS_MASK MapGenericFileRights(ACCESS_MASK mask) {
  // The file object's generic mapping.
  constexpr ACCESS_MASK kRead =
      READ_CONTROL | SYNCHRONIZE | FILE_READ_DATA | 0x0008u /*EA*/ | 0x0080u /*attrs*/;
  constexpr ACCESS_MASK kWrite =
      READ_CONTROL | SYNCHRONIZE | FILE_WRITE_DATA | 0x0004u /*append*/ | 0x0010u /*EA*/ | 0x0100u /*attrs*/;
  constexpr ACCESS_MASK kExecute = READ_CONTROL | SYNCHRONIZE | FILE_EXECUTE | 0x0080u;
  // Specific bits pass through and generic ones are replaced, so mapping a mask twice changes
  // nothing.
  ACCESS_MASK out = mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
  if (mask & GENERIC_READ) out |= kRead;
  if (mask & GENERIC_WRITE) out |= kWrite;
  if (mask & GENERIC_EXECUTE) out |= kExecute;
  if (mask & GENERIC_ALL) out |= FILE_ALL_ACCESS;
  return out;
}

namespace {

ACCESS_MASK ParseRights(const std::string& text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return static_cast<ACCESS_MASK>(std::stoul(text.substr(2), nullptr, 16));
  ACCESS_MASK mask = 0;
  // Reads whole two-letter codes: "GRSD" gives GENERIC_READ | DELETE.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    std::string r = text.substr(i, 2);
    if (r == "GA")
      mask |= GENERIC_ALL;
    else if (r == "GR")
      mask |= GENERIC_READ;
    else if (r == "GW")
      mask |= GENERIC_WRITE;
    else if (r == "GX")
      mask |= GENERIC_EXECUTE;
    else if (r == "FA")
      mask |= FILE_ALL_ACCESS;
    else if (r == "FR")
      mask |= MapGenericFileRights(GENERIC_READ);
    else if (r == "FW")
      mask |= MapGenericFileRights(GENERIC_WRITE);
    else if (r == "FX")
      mask |= MapGenericFileRights(GENERIC_EXECUTE);
    else if (r == "RC")
      mask |= READ_CONTROL;
    else if (r == "SD")
      mask |= DELETE;
    else if (r == "WD")
      mask |= WRITE_DAC;
    else if (r == "WO")
      mask |= WRITE_OWNER;
  }
  return mask;
}

}  // namespace

ACCESS_MASK GrantedAccess(const std::u16string& sddl16, const CallerIdentity& caller) {
  std::string sddl = Narrow(sddl16);
  size_t d = sddl.find("D:");
  // No DACL at all grants every bit, whereas a "D:" without entries grants none.
  if (d == std::string::npos) return 0xFFFFFFFFu;
  ACCESS_MASK allowed = 0;
  ACCESS_MASK denied = 0;
  size_t pos = d + 2;
  while ((pos = sddl.find('(', pos)) != std::string::npos) {
    size_t end = sddl.find(')', pos);
    if (end == std::string::npos) break;
    std::string ace = sddl.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    // type;flags;rights;object guid;inherit guid;sid
    std::string fields[6];
    size_t f = 0, start = 0;
    // Runs one step past the end so the last field, which has no ';' after it, is stored too.
    for (size_t i = 0; i <= ace.size() && f < 6; ++i) {
      if (i == ace.size() || ace[i] == ';') {
        fields[f++] = ace.substr(start, i - start);
        start = i + 1;
      }
    }
    if (f < 6) continue;
    if (!caller.Has(fields[5])) continue;
    ACCESS_MASK rights = MapGenericFileRights(ParseRights(fields[2]));
    // The first matching entry to mention a bit decides it: deny 0x2 then allow 0x3 leaves 0x1,
    // but the reverse order leaves 0x3.
    if (fields[0] == "A")
      allowed |= rights & ~denied;
    else if (fields[0] == "D")
      denied |= rights & ~allowed;
  }
  return allowed & ~denied;
}

}  // namespace platform
