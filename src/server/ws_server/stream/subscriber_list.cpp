/*
 * Turns live connections into the JSON text of the subscriber list, in two steps.
 * gather_subscribers goes to the groups' loops one after another and takes a snapshot of each
 * connection on the loop that owns it; render_subscriber_list then sorts, counts and serializes
 * those snapshots without touching a connection. The loops are read at different moments, so the
 * list is not one instant's view of the whole server. Client text stays raw in the snapshots and
 * becomes valid UTF-8 only when the JSON is built.
 */
#include "server/ws_server/stream/subscriber_list.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/util/utf8.h"
#include "server/ws_server/stream/subscriber.h"

namespace brinewick::ws {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::string cut(std::string_view s) { return std::string(s.substr(0, PeerInfo::kMaxHeader)); }

// Header values and filter entries are client bytes; JSON text must be
// UTF-8, so whatever is not well-formed (a sequence cut by the length cap
// included) is shown as U+FFFD. The serializer escapes the rest.
json::string text_of(std::string_view s) {
  json::string out;
  out.reserve(s.size());
  util::append_utf8_lossy(out, s);
  return out;
}

// A header the client did not send is null, one it sent empty is "".
json::value optional_text(bool present, std::string_view s) {
  if (!present) return nullptr;
  return text_of(s);
}

std::string address_text(const asio::ip::tcp::endpoint& ep) {
  const auto address = ep.address();
  std::string host = address.to_string();
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080".
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// RFC 3339 in UTC, to the millisecond: "2026-01-02T03:04:05.678Z".
std::string rfc3339(std::int64_t unix_ms) {
  // Rounds down, also before 1970, so that the milliseconds stay within 0 to 999: -1 gives second
  // -1 and 999 ms, where plain division would give second 0 and -1 ms.
  const std::time_t secs = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  const int ms = static_cast<int>(unix_ms - static_cast<std::int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// `count` is the size of the whole set, while `first` may hold fewer values. The suffix goes on
// after the conversion: prefix "a.b." with "*" is shown as "a.b.*".
json::object values_json(const SubscriberSnapshot::Values& v, std::string_view suffix = {}) {
  json::array first;
  for (const std::string& s : v.first) {
    json::string t = text_of(s);
    t.append(suffix);
    first.emplace_back(std::move(t));
  }
  return json::object{{"count", v.count}, {"first", std::move(first)}};
}

json::object entry_json(const SubscriberSnapshot& s) {
  // A size limit does not count here: a filter with nothing but max_message_size still shows
  // "everything" as true.
  const bool by_collection = s.collections.count > 0 || s.collection_prefixes.count > 0;
  json::object filter{
      {"everything", !by_collection && s.dids.count == 0},
      {"collections", values_json(s.collections)},
      // As the client wrote them.
      {"collection_prefixes", values_json(s.collection_prefixes, "*")},
      {"dids", values_json(s.dids)},
      {"max_message_size", s.max_message_size},
  };
  return json::object{
      {"loop", s.loop},
      {"peer", address_text(s.peer.address())},
      {"forwarded_for", optional_text(s.peer.has_forwarded_for(), s.peer.forwarded_for())},
      {"user_agent", optional_text(s.peer.has_user_agent(), s.peer.user_agent())},
      {"connected_at", rfc3339(s.connected_unix_ms)},
      {"connected_unix", s.connected_unix_ms / 1000},
      {"compress", s.compress},
      {"state", s.replaying ? "replaying" : "live"},
      {"awaiting_hello", s.awaiting_hello},
      {"lag", s.lag},
      {"messages_sent", s.messages_sent},
      {"bytes_sent", s.bytes_sent},
      {"filter", std::move(filter)},
  };
}

}  // namespace

PeerInfo::PeerInfo(const asio::ip::tcp::endpoint& address, const std::string_view* forwarded_for,
                   const std::string_view* user_agent)
    : address_(address), has_forwarded_for_(forwarded_for != nullptr), has_user_agent_(user_agent != nullptr) {
  if (forwarded_for) headers_ = cut(*forwarded_for);
  // Both headers share one string, and this size marks where the second begins, so it must be
  // taken before the user agent is appended. cut() bounds it by kMaxHeader, which has to fit 16
  // bits.
  forwarded_size_ = static_cast<std::uint16_t>(headers_.size());
  if (user_agent) headers_ += cut(*user_agent);
  headers_.shrink_to_fit();
}

SubscriberSnapshot::Values shown_values(const delivery::StringSet& set) {
  SubscriberSnapshot::Values v;
  v.count = set.size();
  // Views of the set's own entries, sorted among themselves: sorting from the
  // set into views directly would let the algorithm's temporary copies of the
  // strings be what the views point at.
  std::vector<std::string_view> all(set.begin(), set.end());
  const std::size_t shown = std::min(all.size(), SubscriberSnapshot::kShownValues);
  // Only the shown values are put in order, which spares sorting a large set: of c, a, b with room
  // for two, a and b are shown and the count stays 3.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shown), all.end());
  for (std::size_t i = 0; i < shown; ++i) v.first.emplace_back(all[i].substr(0, PeerInfo::kMaxHeader));
  return v;
}

// `state` is taken by value so that the coroutine's frame owns it across each wait.
asio::awaitable<std::vector<SubscriberSnapshot>> gather_subscribers(ServerStatePtr state) {
  std::vector<SubscriberSnapshot> all;
  for (std::size_t i = 0; i < state->groups.size(); ++i) {
    ConnectionGroup* group = state->groups[i].get();
    // Runs on the group's loop; the state it holds keeps the group alive.
    // The executor and the function are named rather than temporaries of
    // the co_await expression: built by g++ 12 as temporaries, the spawned
    // coroutine found its executor already destroyed.
    const asio::any_io_executor loop = group->executor();
    auto read_loop = [group, i, state]() -> asio::awaitable<std::vector<SubscriberSnapshot>> {
      std::vector<SubscriberSnapshot> out;
      // Read once, before the members, so one loop's lags are measured against the same count. A
      // connection already past it gets lag 0 from snapshot().
      const std::uint64_t sent = state->sender.sent();
      // Nothing is awaited in this walk, so no other handler of the loop can change the members
      // under it.
      for (const Subscriber* s : group->members()) {
        if (s == nullptr) continue;
        out.push_back(s->snapshot(sent));
        out.back().loop = i;
      }
      co_return out;
    };
    // Waits for this loop before asking the next; `all` is touched only by this coroutine and
    // needs no lock. An exception from the loop is rethrown here and ends the gathering.
    std::vector<SubscriberSnapshot> part = co_await asio::co_spawn(loop, std::move(read_loop), asio::use_awaitable);
    std::move(part.begin(), part.end(), std::back_inserter(all));
  }
  co_return all;
}

std::string render_subscriber_list(std::vector<SubscriberSnapshot> subscribers, std::int64_t now_unix_ms) {
  // Oldest connection first; those of the same millisecond keep the order they were passed in.
  std::stable_sort(subscribers.begin(), subscribers.end(), [](const auto& a, const auto& b) {
    return a.connected_unix_ms < b.connected_unix_ms;
  });
  std::uint64_t everything = 0, by_collection = 0, by_did = 0, by_both = 0, size_limited = 0;
  std::uint64_t compressed = 0, replaying = 0, awaiting_hello = 0;
  json::array entries;
  entries.reserve(subscribers.size());
  for (const SubscriberSnapshot& s : subscribers) {
    const bool collections = s.collections.count > 0 || s.collection_prefixes.count > 0;
    const bool dids = s.dids.count > 0;
    // Exactly one of these four counts grows for each connection, so they add up to `connections`.
    // The counts after them are independent and may overlap.
    everything += !collections && !dids;
    by_collection += collections && !dids;
    by_did += !collections && dids;
    by_both += collections && dids;
    size_limited += s.max_message_size > 0;
    compressed += s.compress;
    replaying += s.replaying;
    awaiting_hello += s.awaiting_hello;
    entries.emplace_back(entry_json(s));
  }
  json::object summary{
      {"connections", subscribers.size()},
      {"everything", everything},
      {"by_collection", by_collection},
      {"by_did", by_did},
      {"by_collection_and_did", by_both},
      {"max_message_size", size_limited},
      {"compressed", compressed},
      {"uncompressed", subscribers.size() - compressed},
      {"replaying", replaying},
      {"awaiting_hello", awaiting_hello},
  };
  json::object doc{
      {"now", rfc3339(now_unix_ms)},
      {"summary", std::move(summary)},
      {"subscribers", std::move(entries)},
  };
  return json::serialize(doc);
}

}  // namespace brinewick::ws
