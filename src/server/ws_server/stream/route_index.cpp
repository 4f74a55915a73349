#include "server/ws_server/stream/route_index.h"

#include <algorithm>

namespace brinewick::ws {

void RouteIndex::file(Bucket& b, Filed* slot) {
  if (b.first == nullptr) b.first = slot;
  else b.more.push_back(slot);
}

void RouteIndex::file_did(Bucket& b, Filed* slot, const std::string& did) {
  if (b.first == nullptr && b.more.empty()) {
    b.did = &did;
    b.exact_did = true;
  } else if (b.exact_did && *b.did != did) {
    b.exact_did = false;  // another text of the same hash
  }
  file(b, slot);
}

bool RouteIndex::unfile(Bucket& b, Filed* slot) {
  if (b.first == slot) {
    b.first = nullptr;
    if (!b.more.empty()) {
      b.first = b.more.back();
      b.more.pop_back();
    }
  } else {
    for (std::size_t i = 0; i < b.more.size(); ++i) {
      if (b.more[i] != slot) continue;
      b.more[i] = b.more.back();
      b.more.pop_back();
      break;
    }
  }
  if (b.first != nullptr) {
    if (b.exact_did) {
      // The key's text must not go with the filter of the connection that
      // leaves: every connection filed here has that text too.
      const auto it = b.first->filter->dids.find(*b.did);
      b.did = &*it;
    }
    return true;
  }
  // The walk's events under this key stay for the connections that have
  // them to write; the key goes.
  if (b.hit != 0) hits_[b.hit - 1].bucket = nullptr;
  return false;
}

void RouteIndex::add(Filed& slot, const delivery::SubscriberFilter& f) {
  slot.filter = &f;
  if (!f.dids.empty()) {
    for (const std::string& d : f.dids) file_did(dids_[did_key(d)], &slot, d);
    return;
  }
  for (const std::string& c : f.collections) {
    auto it = collections_.find(std::string_view(c));
    if (it == collections_.end()) it = collections_.emplace(c, Bucket{}).first;
    it->second.by_collection = true;
    file(it->second, &slot);
  }
  for (const std::string& p : f.collection_prefixes) {
    auto it = prefixes_.find(std::string_view(p));
    if (it == prefixes_.end()) it = prefixes_.emplace(p, Bucket{}).first;
    it->second.by_collection = true;
    file(it->second, &slot);
  }
}

void RouteIndex::remove(Filed& slot, const delivery::SubscriberFilter& f) {
  if (!f.dids.empty()) {
    for (const std::string& d : f.dids) {
      const auto it = dids_.find(did_key(d));
      if (it != dids_.end() && !unfile(it->second, &slot)) dids_.erase(it);
    }
    return;
  }
  for (const std::string& c : f.collections) {
    const auto it = collections_.find(std::string_view(c));
    if (it != collections_.end() && !unfile(it->second, &slot)) collections_.erase(it);
  }
  for (const std::string& p : f.collection_prefixes) {
    const auto it = prefixes_.find(std::string_view(p));
    if (it != prefixes_.end() && !unfile(it->second, &slot)) prefixes_.erase(it);
  }
}

void RouteIndex::end_walk() {
  for (std::size_t i = 0; i < hit_count_; ++i) {
    Hit& h = hits_[i];
    if (h.bucket != nullptr) h.bucket->hit = 0;
    h.bucket = nullptr;
    // A walk of many events under one key gives its room back.
    if (h.seqs.capacity() > 4096) h.seqs = {};
    h.seqs.clear();
  }
  hit_count_ = 0;
  fresh_.clear();
}

}  // namespace brinewick::ws
