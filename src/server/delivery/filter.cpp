#include "server/delivery/filter.h"

#include <cstdint>

namespace brinewick::delivery {

namespace {

bool is_white_space(char32_t c) {
  // The Unicode White_Space property.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at s[i] (input is valid UTF-8, as produced
// by the query decoder, or raw bytes treated one by one when not).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3f; };
  if (b < 0x80) return len = 1, b;
  if ((b >> 5) == 0x6 && i + 1 < s.size()) return len = 2, char32_t((b & 0x1f) << 6 | cont(1));
  if ((b >> 4) == 0xe && i + 2 < s.size()) return len = 3, char32_t((b & 0x0f) << 12 | cont(1) << 6 | cont(2));
  if ((b >> 3) == 0x1e && i + 3 < s.size())
    return len = 4, char32_t((b & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3));
  return len = 1, 0xFFFD;
}

// The start of the last code point ending at s.size().
std::size_t last_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80 && s.size() - i < 4) --i;
  return i;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::size_t len;
    if (!is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = last_start(s), len;
    char32_t c = decode_at(s, start, len);
    if (start + len != s.size() || !is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

namespace {

// Inserts the pieces of every value; false once the set holds more than
// `limit` entries.
bool insert_pieces(StringSet& set, const std::vector<std::string>& values, std::size_t limit) {
  for (std::string_view v : values) {
    for (;;) {
      const auto comma = v.find(',');
      const std::string_view piece = trim(v.substr(0, comma));
      if (!piece.empty()) {
        set.emplace(piece);
        if (set.size() > limit) return false;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

StringSet build_filter_set(const std::vector<std::string>& values) {
  StringSet set;
  insert_pieces(set, values, SIZE_MAX);
  return set;
}

Result<StringSet> build_filter_set(const std::vector<std::string>& values, std::size_t limit, std::string_view key) {
  StringSet set;
  if (!insert_pieces(set, values, limit)) {
    return Status::invalid_input(std::string(key) + ": more than " + std::to_string(limit) + " entries");
  }
  return set;
}

Result<SubscriberFilter> with_collection_prefixes(SubscriberFilter filter) {
  for (auto it = filter.collections.begin(); it != filter.collections.end();) {
    const auto star = it->find('*');
    if (star == std::string::npos) {
      ++it;
      continue;
    }
    if (star + 1 != it->size() || star == 0 || (*it)[star - 1] != '.') {
      return Status::invalid_input("wantedCollections: `*` is allowed only as a final `.*`");
    }
    filter.collection_prefixes.emplace(it->substr(0, star));
    it = filter.collections.erase(it);
  }
  return filter;
}

namespace {

// One hash lookup per dot of the collection, whatever the number of
// prefixes: a prefix ends in a dot, so only the collection's pieces up to
// each of its dots can be one.
bool has_wanted_prefix(const StringSet& prefixes, std::string_view collection) {
  for (auto dot = collection.find('.'); dot != std::string_view::npos; dot = collection.find('.', dot + 1)) {
    if (prefixes.find(collection.substr(0, dot + 1)) != prefixes.end()) return true;
  }
  return false;
}

}  // namespace

bool matches(const SubscriberFilter& f, const Event& e) {
  const bool dids_ok = f.dids.empty() || f.dids.find(std::string_view(e.did)) != f.dids.end();
  const bool any_collection = f.collections.empty() && f.collection_prefixes.empty();
  if (e.kind == EventKind::Commit) {
    if (!dids_ok) return false;
    if (any_collection) return true;
    if (!e.commit) return false;
    const std::string_view c = e.commit->collection;
    if (f.collections.find(c) != f.collections.end()) return true;
    return !f.collection_prefixes.empty() && has_wanted_prefix(f.collection_prefixes, c);
  }
  // Identity and account events carry no collection.
  return any_collection && dids_ok;
}

}  // namespace brinewick::delivery
