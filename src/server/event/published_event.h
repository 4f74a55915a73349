// An event as it travels on the broadcast channel: decoded once by the
// translator client or the Redis stream source, which also makes its text
// message there (and its compressed one, while any connection takes those),
// then shared read-only by every subscriber and the history.
// Nothing in it changes once it is made, so the threads that share it hand
// nothing to each other but the event itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/redis/stream_id.h"
#include "server/event/event.h"
#include "server/event/wire_form.h"

namespace brinewick {

class PublishedEvent {
 public:
  explicit PublishedEvent(Event e)
      : event_(std::move(e)), text_(text_form(event_)), zstd_(zstd_if_wanted(text_)),
        label_(collection_label(event_)), footprint_(estimate_footprint(event_)) {}
  // An event read from the shared Redis stream, with its entry's ID.
  PublishedEvent(Event e, redis::StreamId id)
      : event_(std::move(e)), text_(text_form(event_)), zstd_(zstd_if_wanted(text_)),
        label_(collection_label(event_)), footprint_(estimate_footprint(event_)), stream_id_(id) {}
  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  const Event& event() const { return event_; }
  // The stream entry's ID (time_us and the count among events of equal
  // time_us) when the event came from the Redis stream: the history's key
  // for it, the same on every server reading that stream.
  const std::optional<redis::StreamId>& stream_id() const { return stream_id_; }
  // The `collection` label of the delivery metrics.
  std::string_view label() const { return label_; }

  // What the event takes in memory once its wire forms are made, estimated
  // when it is made: the bound on the ring's bytes counts this.
  std::uint64_t footprint() const { return footprint_; }

  // The text message, and its payload: the event's JSON text.
  const WireForm& text() const { return text_; }
  std::string_view json() const { return text_.payload_bytes(); }
  // The compressed message, when it was made with the event.
  const std::optional<WireForm>& zstd() const { return zstd_; }

 private:
  // The decoded fields, the text form (about as long as they are, with the
  // field names) and a zstd form (at worst about as long as the text form,
  // for a record that does not compress), beside a fixed part for the
  // objects themselves and their allocations. The zstd form may be made
  // later, by a loop for its own connections, so the account counts it up
  // front.
  static std::uint64_t estimate_footprint(const Event& e) {
    constexpr std::uint64_t kFixed = 512;     // this object, its control block, the forms' headers
    constexpr std::uint64_t kFieldText = 160;  // field names, punctuation and numbers of the text form
    std::uint64_t fields = e.did.size();
    if (e.commit) {
      const Commit& c = *e.commit;
      fields += c.rev.size() + c.collection.size() + c.rkey.size() + (c.cid ? c.cid->size() : 0) +
                (c.record ? c.record->text().size() : 0);
    }
    if (const auto& a = e.account) fields += a->did.size() + a->time.size() + (a->status ? a->status->size() : 0);
    if (const auto& i = e.identity) fields += i->did.size() + i->time.size() + (i->handle ? i->handle->size() : 0);
    const std::uint64_t text = fields + kFieldText;
    return kFixed + fields + 2 * text;
  }

  const Event event_;
  // A build without the dictionary makes none; its compressed connections
  // fail on their first event, where the loop tries again.
  static std::optional<WireForm> zstd_if_wanted(const WireForm& text) {
    if (!compressed_readers()) return std::nullopt;
    auto z = zstd_form(text.payload_bytes());
    if (!z) return std::nullopt;
    return std::move(z).value();
  }

  const WireForm text_;
  const std::optional<WireForm> zstd_;
  const std::string_view label_;  // into event_, or a static text
  const std::uint64_t footprint_;
  const std::optional<redis::StreamId> stream_id_;
};

using EventPtr = std::shared_ptr<const PublishedEvent>;

}  // namespace brinewick
