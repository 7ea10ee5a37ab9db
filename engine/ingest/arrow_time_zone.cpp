/*
 * Turns a zone name into a TimeZone and answers its UTC offset at an instant. find builds UTC
 * aliases and "+HH:MM"-style offsets directly. Any other name must pass a path check; find then
 * reads the TZif file under $TZDIR or /usr/share/zoneinfo and passes the bytes to from_tzif.
 * from_tzif reads the header with ByteReader and skips the 32-bit block of version 2+ files. It
 * then decodes transition instants, each transition's type and each type's offset into parallel
 * arrays, which offset_at binary-searches.
 */
#include "engine/ingest/arrow_time_zone.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine/core/error.h"

namespace murv::ingest {
namespace {

bool is_utc_name(std::string_view name) {
  return name == "UTC" || name == "Z" || name == "Etc/UTC" || name == "GMT" || name == "Etc/GMT" ||
         name == "utc" || name == "Zulu" || name == "Etc/Zulu" || name == "UCT" || name == "Etc/UCT";
}

// "+HH:MM", "-HH:MM", "+HHMM", "-HHMM" or "+HH": seconds east of UTC.
bool parse_fixed_offset(std::string_view s, int64_t& out) {
  // Example: "+05:30" gives 5*3600 + 30*60 = 19800, and "-0800" gives -28800. "+5" fails because
  // two hour digits are required.
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return false;
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  if (!digit(1) || !digit(2)) return false;
  int hours = (s[1] - '0') * 10 + (s[2] - '0');
  int minutes = 0;
  size_t pos = 3;
  if (pos < s.size() && s[pos] == ':') ++pos;
  if (pos < s.size()) {
    // After the optional colon, exactly two digits must end the string, so "+05:3" and "+05:300"
    // are rejected.
    if (!digit(pos) || !digit(pos + 1) || pos + 2 != s.size()) return false;
    minutes = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  }
  if (hours > 23 || minutes > 59) return false;
  out = (s[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return true;
}

// A zone name is a relative path of letters, digits and "_+-/" without
// empty or dot-leading components, so it cannot leave the zone directory.
bool plausible_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  char prev = '/';
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '+' || c == '-' || c == '/' || c == '.';
    if (!ok) return false;
    // Because prev starts as '/', a leading '.', an empty component "//" and every component
    // starting with '.' (including "..") are rejected.
    if (prev == '/' && (c == '/' || c == '.')) return false;
    prev = c;
  }
  return prev != '/';
}

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  bool skip(size_t n) {
    // pos_ never exceeds the size, so this subtraction cannot wrap.
    if (n > bytes_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  bool be(size_t width, int64_t& out) {
    if (width > bytes_.size() - pos_) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes_[pos_ + i]);
    pos_ += width;
    // 4-byte fields are sign-extended from 32 bits, so pre-1970 instants stay negative; 8-byte
    // fields are taken as they are.
    if (width == 4) out = static_cast<int32_t>(static_cast<uint32_t>(v));
    else out = static_cast<int64_t>(v);
    return true;
  }
  bool byte(uint8_t& out) {
    if (pos_ >= bytes_.size()) return false;
    out = static_cast<uint8_t>(bytes_[pos_++]);
    return true;
  }
  std::string_view rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct TzifCounts {
  int64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

bool read_header(ByteReader& r, char& version, TzifCounts& c) {
  std::string_view head = r.rest();
  // The 44 bytes are the 4-byte magic, 1 version byte, 15 reserved bytes and six 4-byte counts;
  // the skip below passes the first 20.
  if (head.size() < 44 || head.substr(0, 4) != "TZif") return false;
  version = head[4];
  r.skip(20);
  // type must be positive because the initial offset reads type 0. It must be at most 256 because
  // type indexes are single bytes.
  return r.be(4, c.isut) && r.be(4, c.isstd) && r.be(4, c.leap) && r.be(4, c.time) && r.be(4, c.type) &&
         r.be(4, c.chars) && c.isut >= 0 && c.isstd >= 0 && c.leap >= 0 && c.time >= 0 && c.type > 0 &&
         c.chars >= 0 && c.type <= 256 && c.time <= 1000000;
}

[[noreturn]] void bad_tzif(std::string_view name) {
  throw EngineError(ErrorCode::Corruption, "time zone file of '" + std::string(name) + "' is damaged");
}

}  // namespace

std::shared_ptr<const TimeZone> TimeZone::from_tzif(std::string_view name, std::string_view bytes) {
  ByteReader r(bytes);
  char version = 0;
  TzifCounts c;
  if (!read_header(r, version, c)) bad_tzif(name);
  size_t time_width = 4;
  if (version >= '2') {
    // Skip the 32-bit data block; the 64-bit block after it is complete.
    const int64_t v1 = c.time * 5 + c.type * 6 + c.chars + c.leap * 8 + c.isstd + c.isut;
    // The second header overwrites version and counts with those of the 64-bit block.
    if (!r.skip(static_cast<size_t>(v1)) || !read_header(r, version, c)) bad_tzif(name);
    time_width = 8;
  }
  auto zone = std::make_shared<TimeZone>();
  zone->name_ = std::string(name);
  std::vector<uint8_t> type_of(static_cast<size_t>(c.time));
  zone->transitions_.resize(static_cast<size_t>(c.time));
  for (auto& t : zone->transitions_) {
    if (!r.be(time_width, t)) bad_tzif(name);
  }
  for (auto& k : type_of) {
    // An index of c.type or more is rejected, which keeps the type_offset lookup below in bounds.
    if (!r.byte(k) || k >= c.type) bad_tzif(name);
  }
  std::vector<int32_t> type_offset(static_cast<size_t>(c.type));
  std::vector<uint8_t> type_dst(static_cast<size_t>(c.type));
  for (size_t k = 0; k < type_offset.size(); ++k) {
    int64_t off = 0;
    uint8_t index = 0;
    // Each type record is a 4-byte offset, a DST flag and an abbreviation index; the index is read
    // only to advance.
    if (!r.be(4, off) || !r.byte(type_dst[k]) || !r.byte(index)) bad_tzif(name);
    type_offset[k] = static_cast<int32_t>(off);
  }
  if (!std::is_sorted(zone->transitions_.begin(), zone->transitions_.end())) bad_tzif(name);
  // offsets_[i] is the offset that starts at transitions_[i].
  for (uint8_t k : type_of) zone->offsets_.push_back(type_offset[k]);
  // Before the first transition: the first standard-time type, else type 0.
  zone->initial_offset_ = type_offset[0];
  for (size_t k = 0; k < type_dst.size(); ++k) {
    if (type_dst[k] == 0) {
      zone->initial_offset_ = type_offset[k];
      break;
    }
  }
  return zone;
}

std::shared_ptr<const TimeZone> TimeZone::find(std::string_view name) {
  int64_t fixed = 0;
  // For UTC names, fixed stays 0; such zones have no transitions, so offset_at returns
  // fixed_offset_.
  if (is_utc_name(name) || parse_fixed_offset(name, fixed)) {
    auto zone = std::make_shared<TimeZone>();
    zone->name_ = std::string(name);
    zone->fixed_offset_ = fixed;
    return zone;
  }
  const std::string quoted = "'" + std::string(name) + "'";
  if (!plausible_zone_name(name)) throw EngineError(ErrorCode::Schema, "unknown time zone " + quoted);
  // An unset or empty TZDIR falls back to the default directory.
  const char* dir = std::getenv("TZDIR");
  const std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" +
                           std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EngineError(ErrorCode::Schema, "unknown time zone " + quoted);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return from_tzif(name, bytes.str());
}

int64_t TimeZone::offset_at(int64_t utc_seconds) const {
  // Only one of the two terms is nonzero: fixed zones leave initial_offset_ at 0, and file zones
  // leave fixed_offset_ at 0.
  if (transitions_.empty()) return initial_offset_ + fixed_offset_;
  // An instant equal to a transition takes the new offset. Example: with transitions [100, 200]
  // and utc 200, `it` lands at the end, so index 1 is used.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), utc_seconds);
  if (it == transitions_.begin()) return initial_offset_;
  return offsets_[static_cast<size_t>(it - transitions_.begin()) - 1];
}

}  // namespace murv::ingest
