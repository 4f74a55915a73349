/*
 * Turns the figures of one bench run into two strings: a text report for people and a JSON object
 * for programs. Both renderers read the same Result and change nothing in it, so they can be
 * called in either order, and what to do with the string is up to the caller. Small formatters at
 * the top handle digit grouping, sizes, quoting and absent values, and the larger sections are
 * built by appending to one growing string. Parts of a run that may not have happened are
 * optionals: the text leaves their lines out, while the JSON mostly writes null. The function that
 * reduces a list of samples to minimum, median and maximum also lives here.
 */
#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/util/json_escape.h"

namespace brinewick::bench {

namespace {

// 1234567 -> "1,234,567"
std::string grouped(double v) {
  // Rounds to the nearest whole number, halves away from zero, so 999.6 prints as "1,000". The
  // value must be finite and fit a long long, since llround gives no meaningful result otherwise.
  // Callers cast counts to double to get here, which is exact up to 2^53.
  const auto n = static_cast<long long>(std::llround(v));
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: with seven digits
    // that is before index 1 (six left) and index 4 (three left). The i > 0 test keeps a six-digit
    // number from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  // The sign is added last so that it is not counted as a digit; grouping "-123456" directly would
  // give "-,123,456".
  if (n < 0) out.insert(out.begin(), '-');
  return out;
}

// Binary units, 1024 * 1024 bytes, so 1572864 gives "1.5 MiB". The MB/s rates further down divide
// by 1e6 instead, so the two can't be compared digit for digit.
std::string mib(std::uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

// \b and \f as \u0008 and \u000c, as the reports have always had them.
std::string json_string(std::string_view s) { return util::json_string<util::JsonLetters::kTabsAndLines>(s); }

// JSON has no spelling for infinity or NaN, and a bare "nan" would make the whole document
// unparsable, so those become null.
std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  // Keeps six significant digits: 1234567.0 comes out as 1.23457e+06, which is valid JSON but
  // rounded. Counts that must stay exact are therefore formatted as integers and don't pass
  // through here.
  return fmt::format("{:.6g}", v);
}

// Writes null for an absent value, which keeps "not measured" apart from a measured zero.
// Floating-point types go through json_number and so also turn into null when not finite; integers
// keep all their digits.
template <class T>
std::string json_optional(const std::optional<T>& v) {
  if (!v) return "null";
  if constexpr (std::is_floating_point_v<T>) return json_number(*v);
  else return std::to_string(*v);
}

// The doubled braces are fmt's escape for literal ones; a single brace would be read as a
// placeholder. The same holds for the JSON format strings below.
std::string json_spread(const std::optional<Spread>& v) {
  if (!v) return "null";
  return fmt::format("{{\"min\":{},\"median\":{},\"max\":{}}}", json_number(v->min), json_number(v->median),
                     json_number(v->max));
}

// "; store 41.0 MiB on disk (size gauge 0.0 MiB)": the gauge lags, the
// directory does not.
std::string store_size(const std::optional<std::uint64_t>& disk, const std::optional<std::uint64_t>& gauge) {
  // The case with both sizes has to be tested first, or the gauge would never be shown beside the
  // disk size. With neither known the result is empty, and each non-empty result brings its own ";
  // ", so callers can append it without a check.
  if (disk && gauge) return fmt::format("; store {} on disk (size gauge {})", mib(*disk), mib(*gauge));
  if (disk) return fmt::format("; store {} on disk", mib(*disk));
  if (gauge) return fmt::format("; store {} (size gauge)", mib(*gauge));
  return {};
}

// Appends one line for the fill, plus a second, louder one when events were missed, because a
// store with holes in it undermines the replay figures that follow.
void render_fill_text(std::string& o, const FillResult& f) {
  std::string text = fmt::format("{} of {} events stored in {:.2f} s: {} events/s (at most {} unstored at a time)",
                                 grouped(static_cast<double>(f.stored)), grouped(static_cast<double>(f.asked)), f.seconds,
                                 grouped(f.per_s()), grouped(static_cast<double>(f.step)));
  text += store_size(f.disk_bytes, f.store_bytes);
  text += fmt::format("; {} missed", grouped(static_cast<double>(f.missed)));
  if (!f.complete) text += fmt::format("; INCOMPLETE: {}", f.why);
  o += fmt::format("  {:<15} {}\n", "fill", text);
  if (f.missed > 0)
    o += fmt::format("  {:<15} THE HISTORY WRITER LOST {} EVENTS DURING THE FILL: the replay figures cover an incomplete store\n",
                     "!!!", grouped(static_cast<double>(f.missed)));
}

// Appends a summary for all replayers and then, for small groups, one line for each of them.
void render_replay_text(std::string& o, const ReplayResult& rp) {
  // Names are padded to 15 columns so the values line up; a longer name would push its value to
  // the right.
  auto line = [&](std::string_view name, const std::string& value) { o += fmt::format("  {:<15} {}\n", name, value); };
  const std::size_t k = rp.each.size();
  line("replay", fmt::format("{} replayer{} from time_us {}: {} caught up, {} ended, {} could not connect{}", k,
                             k == 1 ? "" : "s", rp.cursor_us, rp.caught_up, rp.ended, rp.failed,
                             rp.first_end.empty() ? std::string() : fmt::format(" (first: {})", rp.first_end)));
  // Catch-up time and rate are optionals of their own, so a run may show either line, both or
  // neither.
  if (rp.catch_up_s)
    line("  catch-up", fmt::format("min {:.2f} s  median {:.2f} s  max {:.2f} s", rp.catch_up_s->min, rp.catch_up_s->median,
                                   rp.catch_up_s->max));
  if (rp.rate)
    line("  replay rate", fmt::format("min {}  median {}  max {} events/s; sum {} events/s", grouped(rp.rate->min),
                                      grouped(rp.rate->median), grouped(rp.rate->max), grouped(rp.rate_sum)));
  std::string got = fmt::format("{} events", grouped(static_cast<double>(rp.events)));
  // The comparison is printed only if at least one replayer was checked; otherwise "0 missing"
  // would read as a result. The text also says how many of the k replayers it covers.
  if (rp.checked > 0)
    got += fmt::format("; {} missing, {} extra ({} of {} replayer{} checked)", grouped(static_cast<double>(rp.missing)),
                       grouped(static_cast<double>(rp.extra)), rp.checked, k, k == 1 ? "" : "s");
  got += fmt::format("; {} out of order; bench reader CPU {:.1f}% until caught up", grouped(static_cast<double>(rp.out_of_order)),
                     rp.receiver_cpu_percent);
  line("  received", got);
  // Above ten replayers the single lines are dropped to keep the report readable. The JSON still
  // lists each one.
  if (k > 10) return;
  for (std::size_t i = 0; i < k; ++i) {
    const auto& e = rp.each[i];
    std::string t = fmt::format("{} events", grouped(static_cast<double>(e.events)));
    // Both optionals are dereferenced below, so both must be set; a replayer lacking either is
    // reported as not caught up.
    if (e.catch_up_s && e.rate)
      t += fmt::format(", caught up after {:.2f} s and {} events: {} events/s", *e.catch_up_s,
                       grouped(static_cast<double>(e.before_caught_up)), grouped(*e.rate));
    else
      t += ", not caught up";
    // One signed number carries both directions: 3 prints as "3 missing" and -3 as "3 extra". Zero
    // and "not checked" both print nothing here, but the JSON tells them apart as 0 and null.
    if (e.missing && *e.missing != 0) t += fmt::format(", {} {}", grouped(std::abs(static_cast<double>(*e.missing))), *e.missing > 0 ? "missing" : "extra");
    if (e.out_of_order > 0) t += fmt::format(", {} out of order", e.out_of_order);
    if (!e.end.empty()) t += fmt::format(" ({}: {})", e.failed ? "failed" : "ended", e.end);
    line(fmt::format("    #{}", i + 1), t);
  }
}

}  // namespace

// Takes the vector by value because it sorts it, so the caller's order survives. The samples must
// not contain NaN, which would break the ordering std::sort relies on.
Spread spread_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // Must come before the median: with no elements, v[n / 2 - 1], front() and back() would all read
  // outside the vector.
  if (n == 0) return {};
  // An even count has no middle element, so the two nearest are averaged: {4, 1, 3, 2} sorts to 1,
  // 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  // Filled by position, so this order has to match the order of the fields in Spread.
  return {v.front(), median, v.back()};
}

namespace {

std::string due_text(const DueResult& d) {
  // With nothing due the share is 100%, which avoids dividing by zero and doesn't make an idle
  // connection look like a failing one. 199 delivered of 200 due gives 99.50%.
  const double share = d.due > 0 ? 100.0 * static_cast<double>(d.delivered) / static_cast<double>(d.due) : 100.0;
  return fmt::format("due {}, delivered {} ({:.2f}%), {} missing{}", grouped(static_cast<double>(d.due)),
                     grouped(static_cast<double>(d.delivered)), share, grouped(static_cast<double>(d.missing())),
                     d.short_connections > 0 ? fmt::format(" on {} connections", d.short_connections) : "");
}

std::string json_latency(const Latency& l) {
  return fmt::format("{{\"samples\":{},\"p50\":{},\"p99\":{},\"p999\":{},\"max\":{}}}", l.samples, json_number(l.p50),
                     json_number(l.p99), json_number(l.p999), json_number(l.max));
}

// A null here means deliveries were not counted against a due number, which differs from an object
// whose counts are zero.
std::string json_due(const std::optional<DueResult>& d) {
  if (!d) return "null";
  return fmt::format("{{\"due\":{},\"delivered\":{},\"missing\":{},\"short_connections\":{}}}", d->due, d->delivered,
                     d->missing(), d->short_connections);
}

}  // namespace

std::string render_text(const Result& r) {
  std::string o;
  auto line = [&](std::string_view name, const std::string& value) { o += fmt::format("  {:<15} {}\n", name, value); };

  std::string kinds;
  // The separator depends on whether anything has been added yet, so 3 connections of kind "a" and
  // 2 of kind "b" give "3 a, 2 b".
  for (const auto& k : r.kinds) kinds += fmt::format("{}{} {}", kinds.empty() ? "" : ", ", k.connections, k.name);
  // Stalled connections and source addresses appear only when they differ from the ordinary case,
  // and a rate target of zero or less is worded as "maximum rate". The JSON gives the plain
  // numbers.
  o += fmt::format("brinewick-bench{}: {} connection{} ({}{}{}), {}, measured {:.2f} s after {:g} s warm-up\n",
                   r.label.empty() ? std::string() : fmt::format(" [{}]", r.label), r.connections, r.connections == 1 ? "" : "s", kinds,
                   r.stalled > 0 ? fmt::format(", {} stalled", r.stalled) : "",
                   r.source_addresses > 1 ? fmt::format(", from {} addresses", r.source_addresses) : "",
                   r.rate_target > 0 ? fmt::format("{} events/s", grouped(r.rate_target)) : std::string("maximum rate"),
                   r.duration_s, r.warmup_s);
  if (r.fill) render_fill_text(o, *r.fill);
  line("ingested", fmt::format("{} events/s  ({} written in the window, {:.0f} bytes each{})", grouped(r.ingested_per_s),
                               grouped(static_cast<double>(r.events_written)), r.mean_event_bytes,
                               r.seen_per_s ? fmt::format("; subscribers' newest event advanced {}/s", grouped(*r.seen_per_s))
                                            : std::string()));
  line("delivered", fmt::format("{} messages/s  {:.1f} MB/s  ({} messages)", grouped(r.messages_per_s()), r.mb_per_s(),
                                grouped(static_cast<double>(r.messages))));
  // A single kind would only repeat the totals above, so the breakdown needs several kinds, or due
  // counts that belong under a kind.
  if (r.kinds.size() > 1 || r.due) {
    for (const auto& k : r.kinds) {
      // A duration of zero would divide by zero; with 1 in its place the rate equals the total
      // count.
      const double secs = r.duration_s > 0 ? r.duration_s : 1;
      line(fmt::format("  {}", k.name),
           fmt::format("{} messages/s  {:.1f} MB/s  (per connection {} .. {})",
                       grouped(static_cast<double>(k.messages) / secs), static_cast<double>(k.payload_bytes) / secs / 1e6,
                       grouped(static_cast<double>(k.fewest)), grouped(static_cast<double>(k.most))));
      // The empty name leaves the left column blank, so this reads as a continuation of the kind's
      // line.
      if (k.due) line("", due_text(*k.due));
      if (k.latency.samples > 0 && r.kinds.size() > 1)
        line("", fmt::format("latency p50 {:.2f} ms  p99 {:.2f} ms  p99.9 {:.2f} ms  max {:.2f} ms", k.latency.p50,
                             k.latency.p99, k.latency.p999, k.latency.max));
    }
  }
  if (r.due)
    line("due", fmt::format("{}; events sent in the window, counted until {:g} s after it", due_text(*r.due), r.grace_s));
  if (r.latency_samples > 0) {
    line("latency", fmt::format("p50 {:.2f} ms  p99 {:.2f} ms  p99.9 {:.2f} ms  max {:.2f} ms  ({} samples{})", r.p50_ms,
                                r.p99_ms, r.p999_ms, r.max_ms, grouped(static_cast<double>(r.latency_samples)),
                                r.replay ? ", live subscribers only" : ""));
  } else {
    // Explains why there are no figures instead of printing percentiles of zero, which would look
    // like a very fast run.
    line("latency", r.connections == 0 ? "no live subscribers"
                                       : "no samples (compressed messages are timed only with --verify)");
  }
  // Present but without samples is treated as absent here. The JSON writes the object whenever it
  // is present, with samples 0.
  if (r.socket_latency && r.socket_latency->samples > 0) {
    const SocketLatency& s = *r.socket_latency;
    line("at the socket", fmt::format("p50 {:.2f} ms  p99 {:.2f} ms  p99.9 {:.2f} ms  max {:.2f} ms  (kernel receive time)",
                                      s.p50, s.p99, s.p999, s.max));
  }
  line("per connection", fmt::format("fewest {}  most {} messages", grouped(static_cast<double>(r.fewest)),
                                     grouped(static_cast<double>(r.most))));
  line("lost", fmt::format("{} connection{} in the window{}", r.lost, r.lost == 1 ? "" : "s",
                           r.first_loss.empty() ? "" : fmt::format(" (first: {})", r.first_loss)));
  std::string gap = fmt::format("{} gap{} on {} connection{}, {} events missed", grouped(static_cast<double>(r.gaps)),
                                r.gaps == 1 ? "" : "s", r.conns_with_gaps, r.conns_with_gaps == 1 ? "" : "s",
                                grouped(static_cast<double>(r.missed)));
  // These three counters show up only when they are not zero, to keep the usual line short; the
  // JSON always has them.
  if (r.unexpected > 0) gap += fmt::format(", {} unexpected", r.unexpected);
  if (r.out_of_order > 0) gap += fmt::format(", {} out of order", r.out_of_order);
  if (r.untracked > 0) gap += fmt::format(", {} untracked", r.untracked);
  line("lag", gap);
  if (r.replay) render_replay_text(o, *r.replay);
  if (r.history) {
    const auto& h = *r.history;
    // A counter that could not be obtained prints as "?", so it isn't mistaken for zero.
    auto n = [](const std::optional<std::uint64_t>& v) { return v ? grouped(static_cast<double>(*v)) : std::string("?"); };
    line("history", fmt::format("at the end: {} written, {} missed, {} replayed{}", n(h.written), n(h.missed), n(h.replayed),
                                store_size(h.disk_bytes, h.size_bytes)));
  }
  // Failures alone are enough to print the line, so a run in which no message passed still shows
  // its bad ones.
  if (r.verified > 0 || r.verify_failed > 0)
    line("verified", fmt::format("{} messages, {} bad{}", grouped(static_cast<double>(r.verified)), r.verify_failed,
                                 r.first_verify_failure.empty() ? std::string() : fmt::format(" (first: {})", r.first_verify_failure)));
  std::string server;
  if (r.server_pid > 0) server += fmt::format("pid {}", r.server_pid);
  if (!r.server_cpus.empty()) server += fmt::format(" on CPU {}", r.server_cpus);
  if (r.server_cpu_percent) {
    server += fmt::format(": CPU {:.1f}%", *r.server_cpu_percent);
    // 100% stands for one full CPU, so dividing by percent / 100 gives messages per CPU-second:
    // 50,000 messages/s at 250% is 20,000. A reading of zero is skipped because it can't be
    // divided by.
    if (*r.server_cpu_percent > 0)
      server += fmt::format(" ({} messages per CPU-second)", grouped(r.messages_per_s() / (*r.server_cpu_percent / 100)));
  }
  if (r.server_peak_rss) server += fmt::format(", peak RSS {}", mib(*r.server_peak_rss));
  line("server", server.empty() ? "not watched (give --server-pid)" : server);
  // A negative load_cpu leaves the CPU number out. Both averages fall back to zero when their
  // divisor is zero; otherwise 131072 wire bytes over 32 reads print as 4.0 KiB each.
  line("bench", fmt::format("CPU {:.1f}% (subscribers {:.1f}%, {}translator {:.1f}%){}; {} reads/s, {:.1f} KiB each",
                            r.bench_cpu_percent, r.receiver_cpu_percent,
                            r.replay ? fmt::format("replayers {:.1f}%, ", r.replay->window_cpu_percent) : std::string(),
                            r.translator_cpu_percent,
                            r.load_cpu >= 0 ? fmt::format(" on CPU {}", r.load_cpu) : "",
                            grouped(r.duration_s > 0 ? static_cast<double>(r.reads) / r.duration_s : 0),
                            r.reads > 0 ? static_cast<double>(r.wire_bytes) / static_cast<double>(r.reads) / 1024 : 0.0));
  for (const auto& w : r.warnings) o += fmt::format("  warning: {}\n", w);
  return o;
}

// Builds the object by hand on a single line. Each fragment ends with its own comma except the
// warnings at the end, so a new member has to go before them and bring a comma along.
std::string render_json(const Result& r) {
  std::string kinds;
  for (const auto& k : r.kinds) {
    const double secs = r.duration_s > 0 ? r.duration_s : 1;
    // The kind's name becomes the key, so names need to be unique within a run or the object would
    // hold the same key twice.
    kinds += fmt::format(
        "{}{}:{{\"connections\":{},\"messages\":{},\"messages_per_s\":{},\"mb_per_s\":{},\"fewest\":{},\"most\":{},"
        "\"latency\":{},\"due\":{}}}",
        kinds.empty() ? "" : ",", json_string(k.name), k.connections, k.messages,
        json_number(static_cast<double>(k.messages) / secs), json_number(static_cast<double>(k.payload_bytes) / secs / 1e6),
        k.fewest, k.most, json_latency(k.latency), json_due(k.due));
  }
  std::string warnings;
  for (const auto& w : r.warnings) {
    if (!warnings.empty()) warnings += ',';
    warnings += json_string(w);
  }

  std::string o = "{";
  o += fmt::format("\"label\":{},", json_string(r.label));
  // Messages per CPU-second follows the same rule as in the text and is null when the CPU share is
  // unknown or zero.
  o += fmt::format("\"server\":{{\"command\":{},\"pid\":{},\"cpu\":{},\"cpu_percent\":{},\"messages_per_cpu_s\":{},\"peak_rss_bytes\":{},\"rss_bytes\":{}}},",
                   json_string(r.server_command), r.server_pid, r.server_cpu, json_optional(r.server_cpu_percent),
                   r.server_cpu_percent && *r.server_cpu_percent > 0
                       ? json_number(r.messages_per_s() / (*r.server_cpu_percent / 100))
                       : std::string("null"),
                   json_optional(r.server_peak_rss), json_optional(r.server_rss));
  o += fmt::format("\"connections\":{},\"stalled\":{},\"collection\":{},\"rate_target\":{},\"warmup_s\":{},\"duration_s\":{},",
                   r.connections, r.stalled, json_string(r.collection), json_number(r.rate_target), json_number(r.warmup_s),
                   json_number(r.duration_s));
  o += fmt::format("\"population\":{},\"source_addresses\":{},\"server_cpus\":{},", json_string(r.population),
                   r.source_addresses, json_string(r.server_cpus));
  o += fmt::format("\"events_written\":{},\"ingested_per_s\":{},\"seen_per_s\":{},\"mean_event_bytes\":{},",
                   r.events_written, json_number(r.ingested_per_s), json_optional(r.seen_per_s),
                   json_number(r.mean_event_bytes));
  o += fmt::format("\"messages\":{},\"messages_per_s\":{},\"payload_bytes\":{},\"mb_per_s\":{},\"wire_bytes\":{},",
                   r.messages, json_number(r.messages_per_s()), r.payload_bytes, json_number(r.mb_per_s()), r.wire_bytes);
  // The triple braces are a literal brace, the placeholder and a literal brace. The kinds string
  // holds only members, so with no kinds this still yields a valid empty object.
  o += fmt::format("\"fewest\":{},\"most\":{},\"kinds\":{{{}}},", r.fewest, r.most, kinds);
  o += fmt::format("\"latency_ms\":{{\"samples\":{},\"p50\":{},\"p99\":{},\"p999\":{},\"max\":{}}},", r.latency_samples,
                   json_number(r.p50_ms), json_number(r.p99_ms), json_number(r.p999_ms), json_number(r.max_ms));
  // Unlike fill, replay and history, this key is left out altogether when there is no value, so a
  // reader must check that it exists.
  if (r.socket_latency) o += fmt::format("\"socket_latency_ms\":{},", json_latency(*r.socket_latency));
  o += fmt::format("\"lost\":{},\"lost_total\":{},\"first_loss\":{},", r.lost, r.lost_total, json_string(r.first_loss));
  o += fmt::format(
      "\"gaps\":{},\"missed\":{},\"connections_with_gaps\":{},\"unexpected\":{},\"out_of_order\":{},\"untracked\":{},",
      r.gaps, r.missed, r.conns_with_gaps, r.unexpected, r.out_of_order, r.untracked);
  o += fmt::format("\"due\":{},\"grace_s\":{},", json_due(r.due), json_number(r.grace_s));
  o += fmt::format("\"verified\":{},\"verify_failed\":{},\"first_verify_failure\":{},\"protocol_errors\":{},", r.verified,
                   r.verify_failed, json_string(r.first_verify_failure), r.protocol_errors);
  o += fmt::format(
      "\"bench\":{{\"cpu\":{},\"cpu_percent\":{},\"subscribers_cpu_percent\":{},\"translator_cpu_percent\":{},\"translator_reconnects\":{},\"reads\":{}}},",
      r.load_cpu, json_number(r.bench_cpu_percent), json_number(r.receiver_cpu_percent),
      json_number(r.translator_cpu_percent), r.translator_reconnects, r.reads);
  if (r.fill) {
    const auto& f = *r.fill;
    o += fmt::format(
        "\"fill\":{{\"asked\":{},\"stored\":{},\"seconds\":{},\"per_s\":{},\"step\":{},\"missed\":{},\"store_bytes\":{},\"disk_bytes\":{},\"complete\":{},\"why\":{}}},",
        f.asked, f.stored, json_number(f.seconds), json_number(f.per_s()), f.step, f.missed, json_optional(f.store_bytes),
        json_optional(f.disk_bytes),
        f.complete ? "true" : "false", json_string(f.why));
  } else {
    // The key is written even without a fill, so readers can test for null. Replay and history do
    // the same.
    o += "\"fill\":null,";
  }
  if (r.replay) {
    const auto& rp = *r.replay;
    std::string each;
    // Lists all replayers in their original order, so entry 0 here is "#1" in the text.
    for (const auto& e : rp.each) {
      if (!each.empty()) each += ',';
      each += fmt::format(
          "{{\"events\":{},\"before_caught_up\":{},\"catch_up_s\":{},\"rate\":{},\"missing\":{},\"out_of_order\":{},\"failed\":{},\"end\":{}}}",
          e.events, e.before_caught_up, json_optional(e.catch_up_s), json_optional(e.rate), json_optional(e.missing),
          e.out_of_order, e.failed ? "true" : "false", json_string(e.end));
    }
    o += fmt::format(
        "\"replay\":{{\"replayers\":{},\"cursor_us\":{},\"caught_up\":{},\"ended\":{},\"failed\":{},\"catch_up_s\":{},\"rate\":{},\"rate_sum\":{},\"events\":{},\"missing\":{},\"extra\":{},\"checked\":{},\"out_of_order\":{},\"first_end\":{},\"receiver_cpu_percent\":{},\"window_cpu_percent\":{},\"each\":[{}]}},",
        rp.each.size(), rp.cursor_us, rp.caught_up, rp.ended, rp.failed, json_spread(rp.catch_up_s), json_spread(rp.rate),
        json_number(rp.rate_sum), rp.events, rp.missing, rp.extra, rp.checked, rp.out_of_order, json_string(rp.first_end),
        json_number(rp.receiver_cpu_percent), json_number(rp.window_cpu_percent), each);
  } else {
    o += "\"replay\":null,";
  }
  if (r.history) {
    const auto& h = *r.history;
    // Each history figure can be null by itself, even when the section is present.
    o += fmt::format(
        "\"history\":{{\"written\":{},\"missed\":{},\"replayed\":{},\"replaying\":{},\"size_bytes\":{},\"disk_bytes\":{}}},",
        json_optional(h.written), json_optional(h.missed), json_optional(h.replayed), json_optional(h.replaying),
        json_optional(h.size_bytes), json_optional(h.disk_bytes));
  } else {
    o += "\"history\":null,";
  }
  // Last member, hence no trailing comma, which JSON would reject. With no warnings it is an empty
  // array, not null.
  o += fmt::format("\"warnings\":[{}]", warnings);
  o += "}";
  return o;
}

}  // namespace brinewick::bench
