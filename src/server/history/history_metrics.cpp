/*
 * Builds the six history metrics as one struct of references into the global registry. The struct
 * is a function-local static, so threads that race on the first call still register each name
 * once, and later callers get the same references without touching the registry.
 */
#include "history/history_metrics.h"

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
    };
  }();
  return m;
}

}  // namespace brinewick::history
