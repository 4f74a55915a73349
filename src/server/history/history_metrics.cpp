#include "server/history/history_metrics.h"

namespace brinewick::history {

const WriterMetrics& writer_metrics() {
  static const WriterMetrics m = [] {
    auto& r = metrics::Registry::global();
    return WriterMetrics{
        r.add_counter("brinewick_history_events_written_total", "Events written to the history"),
        r.add_counter("brinewick_history_events_missed_total",
                      "Events the history writer lost because the broadcast buffer lapped it"),
        r.add_counter("brinewick_history_errors_total", "Failed history writes and retention passes"),
        r.add_gauge("brinewick_history_oldest_time_us", "time_us of the oldest stored event, 0 when empty"),
        r.add_gauge("brinewick_history_newest_time_us", "time_us of the newest stored event, 0 when empty"),
        r.add_gauge("brinewick_history_size_bytes", "Approximate size of the history on disk"),
        r.add_gauge("brinewick_history_available",
                    "1 while the history is open for writing, 0 while it is unavailable or open read-only"),
    };
  }();
  return m;
}

const PauseMetrics& pause_metrics() {
  static const PauseMetrics m = [] {
    auto& r = metrics::Registry::global();
    return PauseMetrics{
        r.add_counter("brinewick_history_writes_paused_total",
                      "Times history writing paused because free space fell below history_min_free_bytes"),
        r.add_gauge("brinewick_history_writes_paused", "1 while history writing is paused for want of free space"),
    };
  }();
  return m;
}

}  // namespace brinewick::history
