// A loop's index of its connections by what their filters name.
//
// Thread safety: one loop's; only that loop touches it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <boost/asio/any_io_executor.hpp>

#include "server/delivery/filter.h"
#include "server/event/event.h"

namespace brinewick::ws {

class Subscriber;

// The connections of one loop by what their filters name: by DID, by exact
// collection and by collection prefix. A connection is filed under its DIDs
// when it lists any (every event has one DID, and a list of DIDs is the
// narrowest choice), otherwise under its collections and prefixes; one whose
// filter restricts nothing is not filed at all: it has to see every event.
//
// An event is found under its DID, its collection and each of the
// collection's prefixes (a few lookups): the connections filed there are a
// superset of those whose filter accepts it, and exactly those for a
// collection or a prefix, which settle the verdict. DIDs are filed by a
// 64-bit hash of their text, so that a key costs little more than its
// connection (a loop may hold hundreds of thousands); the key's text is
// that of one of its connections' filters, compared once per event found,
// so that a DID found settles the verdict for a filter of DIDs alone. Two
// texts of one hash (never seen, but possible) share the key, which then
// settles nothing: the filter decides.
//
// The index also keeps, for the walk under way, the events found under each
// key, once for all the key's connections.
class RouteIndex {
 public:
  // What the index keeps of one connection.
  struct Filed {
    Subscriber* subscriber = nullptr;
    const delivery::SubscriberFilter* filter = nullptr;  // the one it is filed under
  };

  struct Bucket {
    Filed* first = nullptr;  // most keys have one connection
    std::vector<Filed*> more;
    std::uint32_t hit = 0;  // 1 + its entry among the walk's hits; 0: none yet
    bool by_collection = false;
    // A DID's key: the text, in a filed connection's filter, and whether
    // every connection filed there has that very DID.
    const std::string* did = nullptr;
    bool exact_did = false;

    template <class F>
    void each(F&& f) const {
      if (first != nullptr) f(*first);
      for (Filed* s : more) f(*s);
    }
  };

  // The events of the walk under way found under one key, in order.
  struct Hit {
    std::vector<std::uint64_t> seqs;
    Bucket* bucket = nullptr;    // null once no connection is filed there any more
    bool by_collection = false;  // the key settles the verdict
    bool exact_did = false;      // the events' DID is the one its connections have
    std::uint64_t pass = 0;      // the routing pass that added the last one
  };

  // Whether the filter restricts anything: only then is it filed.
  static bool files(const delivery::SubscriberFilter& f) { return !delivery::accepts_every_event(f); }

  // REQUIRES: the slot is not filed; `f` stays as it is until remove().
  void add(Filed& slot, const delivery::SubscriberFilter& f);
  // REQUIRES: `f` is the filter the slot was added with.
  void remove(Filed& slot, const delivery::SubscriberFilter& f);
  bool empty() const { return dids_.empty() && collections_.empty() && prefixes_.empty(); }

  // Calls f(bucket) for each bucket whose key the event has: its DID, and
  // for a commit with a body its collection and each prefix of it. Identity
  // and account events never go to a filter with collections, whatever they
  // carry.
  template <class F>
  void buckets_of(const Event& e, F&& f) {
    if (!dids_.empty()) {
      const auto it = dids_.find(did_key(e.did));
      // Of an exact key, only the DID itself: none of its connections has
      // another of that hash.
      if (it != dids_.end() && (!it->second.exact_did || *it->second.did == e.did)) f(it->second);
    }
    if (e.kind != EventKind::Commit || !e.commit) return;
    const std::string_view c = e.commit->collection;
    auto at = [&](Keyed& b, std::string_view key) {
      const auto it = b.find(key);
      if (it != b.end()) f(it->second);
    };
    if (!collections_.empty()) at(collections_, c);
    if (prefixes_.empty()) return;
    for (auto dot = c.find('.'); dot != std::string_view::npos; dot = c.find('.', dot + 1))
      at(prefixes_, c.substr(0, dot + 1));
  }

  // Notes event `seq` under each key it has, in routing pass `pass`.
  void note(const Event& e, std::uint64_t seq, std::uint64_t pass) {
    buckets_of(e, [&](Bucket& b) {
      if (b.hit == 0) {
        if (hit_count_ == hits_.size()) hits_.emplace_back();
        Hit& h = hits_[hit_count_++];
        h.bucket = &b;
        h.by_collection = b.by_collection;
        h.exact_did = b.exact_did;
        b.hit = static_cast<std::uint32_t>(hit_count_);
      }
      Hit& h = hits_[b.hit - 1];
      if (h.pass != pass) {
        h.pass = pass;
        fresh_.push_back(b.hit - 1);
      }
      h.seqs.push_back(seq);
    });
  }
  // The hits that got events since the last call, each once.
  std::vector<std::uint32_t>& fresh() { return fresh_; }
  const Hit& hit(std::uint32_t i) const { return hits_[i]; }
  // The walk is over: every key lets go of its events.
  void end_walk();

 private:
  using Keyed = std::unordered_map<std::string, Bucket, delivery::StringHash, std::equal_to<>>;
  using Hashed = std::unordered_map<std::uint64_t, Bucket>;
  static std::uint64_t did_key(std::string_view did) { return std::hash<std::string_view>{}(did); }
  static void file(Bucket& b, Filed* slot);
  static void file_did(Bucket& b, Filed* slot, const std::string& did);
  // False once no connection is filed there any more.
  bool unfile(Bucket& b, Filed* slot);

  Hashed dids_;
  Keyed collections_;
  Keyed prefixes_;
  // Kept with their room from walk to walk; the first hit_count_ are this
  // walk's.
  std::vector<Hit> hits_;
  std::size_t hit_count_ = 0;
  std::vector<std::uint32_t> fresh_;
};

}  // namespace brinewick::ws
