// The history's metrics. They join the process-wide page only when the
// history is in use: the first call of writer_metrics() registers them.
#pragma once

#include "server/metrics/metrics.h"

namespace brinewick::history {

struct WriterMetrics {
  metrics::Counter& events_written;
  metrics::Counter& events_missed;
  metrics::Counter& errors;
  metrics::Gauge& oldest_time_us;
  metrics::Gauge& newest_time_us;
  metrics::Gauge& size_bytes;
  // 1 while the store is open for writing; 0 when it could not be opened, or
  // is open read-only (replays still read it) until a write reopens it.
  metrics::Gauge& available;
};

const WriterMetrics& writer_metrics();

// Pauses for want of free space; registered by the first pause.
struct PauseMetrics {
  metrics::Counter& pauses;
  metrics::Gauge& paused;
};

const PauseMetrics& pause_metrics();

}  // namespace brinewick::history
