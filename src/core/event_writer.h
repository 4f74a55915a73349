// Writes an event as compact JSON, keys in the order of event_shape.h:
//
//   {"did":..,"time_us":..,"kind":"<kind>","<kind>":{<body>}}
//
// Every producer of events (translator, synthetic source, subscriber encoder)
// writes through this one writer, so their bytes agree. Strings go through
// the caller's Quote, a callable (std::string& out, std::string_view text)
// that appends text as a JSON string literal: each producer keeps its own
// checks (the translator refuses ill-formed UTF-8) and its own speed.
//
// Keys are built at compile time and appended with a length known to the
// compiler, as fast as hand-written literals.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/event_shape.h"

namespace brinewick {

namespace event_writer_detail {

// `<lead>"<name>":`, where lead is '{' for a record's first key and ',' for
// the others.
template <auto F, char Lead>
constexpr auto make_key() {
  constexpr std::string_view n = event_shape::name(F);
  std::array<char, n.size() + 4> key{};
  key[0] = Lead;
  key[1] = '"';
  for (std::size_t i = 0; i < n.size(); ++i) key[2 + i] = n[i];
  key[n.size() + 2] = '"';
  key[n.size() + 3] = ':';
  return key;
}

// `"<name>"`: an enumerated value, whose names never need escaping.
template <auto V>
constexpr auto make_quoted() {
  constexpr std::string_view n = event_shape::name(V);
  std::array<char, n.size() + 2> text{};
  text[0] = '"';
  for (std::size_t i = 0; i < n.size(); ++i) text[1 + i] = n[i];
  text[n.size() + 1] = '"';
  return text;
}

template <auto F, char Lead = ','>
inline constexpr auto kKey = make_key<F, Lead>();

template <auto V>
inline constexpr auto kQuoted = make_quoted<V>();

// Calls f.template operator()<V>() for the one V of Vs that equals v: turns
// a value known at run time back into the constant whose text was built at
// compile time. As cheap as a switch over the values.
template <auto... Vs, class E, class F>
[[gnu::always_inline]] inline void with_constant(E v, F&& f) {
  (void)((v == Vs && (f.template operator()<Vs>(), true)) || ...);
}

template <class F>
[[gnu::always_inline]] inline void with_kind(EventKind kind, F&& f) {
  with_constant<EventKind::Commit, EventKind::Identity, EventKind::Account>(kind, std::forward<F>(f));
}

}  // namespace event_writer_detail

template <class Quote>
class EventWriter {
 public:
  explicit EventWriter(std::string& out, Quote quote = Quote{}) : out_(out), quote_(std::move(quote)) {}

  // {"did":<did>,"time_us":<time_us>,"kind":"<kind>"
  void open(std::string_view did, std::int64_t time_us, EventKind kind) {
    using event_shape::Field;
    put(event_writer_detail::kKey<Field::did, '{'>);
    quote_(out_, did);
    put(event_writer_detail::kKey<Field::time_us>);
    put_int(time_us);
    put(event_writer_detail::kKey<Field::kind>);
    event_writer_detail::with_kind(kind, [&]<EventKind K>() { put(event_writer_detail::kQuoted<K>); });
  }

  // ,"<kind>": the key of the body of the given kind; the body follows.
  void body_key(EventKind kind) {
    event_writer_detail::with_kind(
        kind, [&]<EventKind K>() { put(event_writer_detail::kKey<event_shape::body_field(K)>); });
  }

  // A new event carries exactly the body of its kind.
  void open_with_body(std::string_view did, std::int64_t time_us, EventKind kind) {
    open(did, time_us, kind);
    body_key(kind);
  }

  void close() { out_.push_back('}'); }

  // ---- commit body: open_commit, then cid and record as present, then close_commit

  // {"rev":..,"operation":"..","collection":..,"rkey":..
  void open_commit(std::string_view rev, CommitOperation op, std::string_view collection, std::string_view rkey) {
    using event_shape::CommitField;
    put(event_writer_detail::kKey<CommitField::rev, '{'>);
    quote_(out_, rev);
    put(event_writer_detail::kKey<CommitField::operation>);
    event_writer_detail::with_constant<CommitOperation::Create, CommitOperation::Update, CommitOperation::Delete>(
        op, [&]<CommitOperation Op>() { put(event_writer_detail::kQuoted<Op>); });
    put(event_writer_detail::kKey<CommitField::collection>);
    quote_(out_, collection);
    put(event_writer_detail::kKey<CommitField::rkey>);
    quote_(out_, rkey);
  }

  // ,"cid":<cid>
  void cid(std::string_view cid) {
    put(event_writer_detail::kKey<event_shape::CommitField::cid>);
    quote_(out_, cid);
  }

  // ,"cid":"<text>", where append_text(out) appends the CID's text in place.
  // CID text is base32 or base58, which never needs escaping.
  template <class AppendText>
  void cid_text(AppendText&& append_text) {
    put(event_writer_detail::kKey<event_shape::CommitField::cid>);
    out_.push_back('"');
    std::forward<AppendText>(append_text)(out_);
    out_.push_back('"');
  }

  // ,"record": the caller appends the record's JSON value next.
  void record_key() { put(event_writer_detail::kKey<event_shape::CommitField::record>); }

  void close_commit() { out_.push_back('}'); }

  // ---- the other bodies, whole

  // {"seq":..,"did":..,"time":..,"active":..[,"status":..]}
  void account(std::int64_t seq, std::string_view did, std::string_view time, bool active,
               std::optional<std::string_view> status) {
    using event_shape::AccountField;
    open_seq_did_time<AccountField>(seq, did, time);
    put(event_writer_detail::kKey<AccountField::active>);
    if (active) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
    optional_string<AccountField::status>(status);
    out_.push_back('}');
  }

  // {"seq":..,"did":..,"time":..[,"handle":..]}
  void identity(std::int64_t seq, std::string_view did, std::string_view time,
                std::optional<std::string_view> handle) {
    using event_shape::IdentityField;
    open_seq_did_time<IdentityField>(seq, did, time);
    optional_string<IdentityField::handle>(handle);
    out_.push_back('}');
  }

 private:
  template <std::size_t N>
  void put(const std::array<char, N>& text) {
    out_.append(text.data(), N);
  }

  // {"seq":..,"did":..,"time":.., the fields that account and identity
  // bodies begin with; Field is the body's field enumeration.
  template <class Field>
  [[gnu::always_inline]] void open_seq_did_time(std::int64_t seq, std::string_view did, std::string_view time) {
    put(event_writer_detail::kKey<Field::seq, '{'>);
    put_int(seq);
    put(event_writer_detail::kKey<Field::did>);
    quote_(out_, did);
    put(event_writer_detail::kKey<Field::time>);
    quote_(out_, time);
  }

  // ,"<name>":<text> when there is a text.
  template <auto F>
  [[gnu::always_inline]] void optional_string(std::optional<std::string_view> text) {
    if (text) {
      put(event_writer_detail::kKey<F>);
      quote_(out_, *text);
    }
  }

  // Inlined so that each call site keeps the speed of hand-written code; left
  // to itself the compiler makes one shared out-of-line copy.
  [[gnu::always_inline]] void put_int(std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  std::string& out_;
  [[no_unique_address]] Quote quote_;
};

}  // namespace brinewick
