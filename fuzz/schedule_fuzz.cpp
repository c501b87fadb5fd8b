// The schedule_times text of a watch folder, on any bytes: splitting into
// entries, reading each entry as a time of day, and its job id. Only a crash,
// a sanitizer report or a hang counts.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/scheduler/scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& entry : norvex::split_schedule_times(text)) {
    (void)norvex::schedule_job_id(5, entry);
    try {
      const norvex::TimeOfDay t = norvex::read_time_of_day(entry);
      if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) __builtin_trap();
    } catch (const std::invalid_argument&) {
      // A bad entry is an ordinary outcome.
    }
  }
  return 0;
}
