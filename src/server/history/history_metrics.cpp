/*
 * Gives the history's counters and gauges their exported names and help texts, in two groups that
 * are registered separately, each through its own accessor.
 */
#include "server/history/history_metrics.h"

namespace brinewick::history {

using metrics::Counter;
using metrics::Described;
using metrics::Gauge;

const WriterMetrics& writer_metrics() {
  // The descriptions stand in the order of the fields of WriterMetrics, and none names its field:
  // two gauges swapped here would still compile, but report under each other's names.
  return metrics::first_touch<WriterMetrics>(
      Described<Counter>{"brinewick_history_events_written_total", "Events written to the history"},
      Described<Counter>{"brinewick_history_events_missed_total",
                         "Events the history writer lost because the broadcast buffer lapped it"},
      Described<Counter>{"brinewick_history_errors_total", "Failed history writes and retention passes"},
      Described<Gauge>{"brinewick_history_oldest_time_us", "time_us of the oldest stored event, 0 when empty"},
      Described<Gauge>{"brinewick_history_newest_time_us", "time_us of the newest stored event, 0 when empty"},
      Described<Gauge>{"brinewick_history_size_bytes", "Approximate size of the history on disk"},
      Described<Gauge>{"brinewick_history_available",
                       "1 while the history is open for writing, 0 while it is unavailable or open read-only"});
}

// Kept apart from writer_metrics(), so that using the history does not by itself put the pause
// series on the page.
const PauseMetrics& pause_metrics() {
  return metrics::first_touch<PauseMetrics>(
      Described<Counter>{"brinewick_history_writes_paused_total",
                         "Times history writing paused because free space fell below history_min_free_bytes"},
      Described<Gauge>{"brinewick_history_writes_paused", "1 while history writing is paused for want of free space"});
}

}  // namespace brinewick::history
