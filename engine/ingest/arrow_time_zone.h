// Time zones of zoned Arrow timestamps: the offset from UTC at an instant,
// so that a timestamp is written as the local date and time of its zone.
//
// A zone is "UTC" (also "Z", "Etc/UTC", "GMT"), a fixed offset "+HH:MM",
// "-HH:MM" or "+HHMM", or a name of the system's time zone database (TZif
// files under $TZDIR, else /usr/share/zoneinfo), such as "Europe/Paris".
// Instants after a zone's last listed transition keep the last offset
// (the system files list transitions to 2037).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace murv::ingest {

class TimeZone {
 public:
  // Throws EngineError (Schema) for a name that is neither an offset nor a
  // readable zone of the database.
  static std::shared_ptr<const TimeZone> find(std::string_view name);
  // For tests: a zone from the bytes of a TZif file; throws EngineError
  // (Corruption) when they do not parse.
  static std::shared_ptr<const TimeZone> from_tzif(std::string_view name, std::string_view bytes);

  const std::string& name() const { return name_; }
  // Seconds east of UTC at the instant `utc_seconds` (seconds since 1970).
  int64_t offset_at(int64_t utc_seconds) const;

 private:
  std::string name_;
  int64_t fixed_offset_ = 0;
  // From a TZif file: transition instants (ascending) and the offset that
  // starts at each; `initial_offset` applies before the first.
  std::vector<int64_t> transitions_;
  std::vector<int32_t> offsets_;
  int64_t initial_offset_ = 0;
};

}  // namespace murv::ingest
