// The subscriber form of an event: compact JSON, fields in declaration order,
// absent optional fields left out, minimal string escaping.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "core/event_writer.h"
#include "core/util/json_escape.h"
#include "server/event/event.h"
#include "server/event/json_text.h"

namespace brinewick {

std::string_view to_string(EventKind k) { return event_shape::name(k); }

std::string_view to_string(CommitOperation op) { return event_shape::name(op); }

std::string_view collection_label(const Event& event) {
  switch (event.kind) {
    case EventKind::Commit:
      // The view points into the event's own string, so it is valid only while the event lives
      // unchanged.
      return event.commit ? std::string_view(event.commit->collection) : std::string_view("<kind:commit_no_body>");
    case EventKind::Identity:
      return "<kind:identity>";
    case EventKind::Account:
      return "<kind:account>";
  }
  return "<kind:commit_no_body>";
}

namespace event_detail {
namespace {

// The shortest digits that read back to d, and the decimal exponent of the
// first digit: d = 0.DIGITS * 10^(point).
struct Digits {
  bool negative = false;
  char digits[20] = {};
  int count = 0;
  int point = 0;  // number of digits before the decimal point
};

// Splits the scientific form of a finite d: 1234.5 prints as "1.2345e+03", giving digits 12345,
// exponent 3 and point 4. Zero gives the single digit 0 with point 1. Infinity and NaN have no 'e'
// to find, so callers must handle them first.
Digits shortest_digits(double d) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  int exp = 0;
  bool exp_negative = false;
  ++p;  // 'e'
  if (*p == '-' || *p == '+') exp_negative = *p++ == '-';
  for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
  // Scientific form has one digit before its decimal point, hence the 1 added to the exponent.
  out.point = (exp_negative ? -exp : exp) + 1;
  return out;
}

// Writes no plus sign and no padding zeros: 21 gives "21", -7 gives "-7".
void append_exponent(std::string& out, int e) {
  if (e < 0) {
    out.push_back('-');
    e = -e;
  }
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

}  // namespace

void append_json_float(std::string& out, double d) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  const Digits g = shortest_digits(d);
  if (g.negative) out.push_back('-');
  const int n = g.count;
  const int kk = g.point;  // digits count + exponent of the last digit
  const int k = kk - n;
  // Whole numbers with up to 16 digits keep a ".0", so they still read as floats: 1200 has digits
  // 12 and point 4, so k is 2 and the text is "1200.0". 1e16 has point 17 and goes to the exponent
  // form below.
  if (k >= 0 && kk <= 16) {
    out.append(g.digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(g.digits, kk);
    out.push_back('.');
    out.append(g.digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(g.digits, n);
  } else if (n == 1) {
    out.push_back(g.digits[0]);
    out.push_back('e');
    // The digit moved before the decimal point takes one off the exponent: 1e16 has point 17 and
    // is written with 16.
    append_exponent(out, kk - 1);
  } else {
    out.push_back(g.digits[0]);
    out.push_back('.');
    out.append(g.digits + 1, n - 1);
    out.push_back('e');
    append_exponent(out, kk - 1);
  }
}

// Unlike append_json_float, never uses an exponent: 1e20 is written with all its zeros and 1e-7 as
// "0.0000001". The output can therefore run to hundreds of characters, and the names for NaN and
// infinity are not valid JSON.
void append_plain_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d < 0 ? "-inf" : "inf");
    return;
  }
  const Digits g = shortest_digits(d);
  if (g.negative) out.push_back('-');
  const int n = g.count;
  const int kk = g.point;
  if (kk >= n) {
    out.append(g.digits, n);
    out.append(static_cast<std::size_t>(kk - n), '0');
    out.append(".0");
  } else if (kk > 0) {
    out.append(g.digits, kk);
    out.push_back('.');
    out.append(g.digits + kk, n - kk);
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(g.digits, n);
  }
}

}  // namespace event_detail

namespace {

void put_string(std::string& out, std::string_view s) { util::append_json_string(out, s); }

template <class Int>
void put_int(std::string& out, Int v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion cannot
  // run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends a string literal in one call, without measuring it at run time.
template <std::size_t N>
void put_lit(std::string& out, const char (&lit)[N]) {
  // N counts the literal's terminating zero, which must not reach the output.
  out.append(lit, N - 1);
}

// Declared ahead because ValueWriter calls it for nested elements, and it in turn visits with
// ValueWriter.
void put_value(std::string& out, const JsonValue& v);

// One overload per alternative of the value. Arrays and objects recurse through put_value, so call
// depth follows the nesting of the value.
struct ValueWriter {
  std::string& out;
  void operator()(const JsonValue::Null&) const { put_lit(out, "null"); }
  void operator()(bool b) const {
    if (b) {
      put_lit(out, "true");
    } else {
      put_lit(out, "false");
    }
  }
  void operator()(std::uint64_t u) const { put_int(out, u); }
  void operator()(std::int64_t i) const { put_int(out, i); }
  void operator()(double d) const { event_detail::append_json_float(out, d); }
  void operator()(const std::string& s) const { put_string(out, s); }
  void operator()(const JsonValue::Array& a) const {
    out.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      // The comma goes before each element except the first, so an empty array is "[]" and no
      // trailing comma appears.
      if (!first) out.push_back(',');
      first = false;
      put_value(out, e);
    }
    out.push_back(']');
  }
  void operator()(const JsonValue::Object& o) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : o) {
      if (!first) out.push_back(',');
      first = false;
      put_string(out, k);
      out.push_back(':');
      put_value(out, e);
    }
    out.push_back('}');
  }
};

void put_value(std::string& out, const JsonValue& v) { std::visit(ValueWriter{out}, v.storage()); }

// The encoder's strings: minimal escaping, no checks (decoded text is valid).
struct PutString {
  void operator()(std::string& out, std::string_view s) const { put_string(out, s); }
};

// A cheap guess of the encoded size, so that most events need one allocation.
std::size_t size_hint(const Event& e) {
  // Affects only the reservation: a low guess costs a reallocation, never correctness. Escaping,
  // the account's status and the identity's handle are not counted.
  std::size_t n = 96 + e.did.size();
  if (e.commit) {
    n += 96 + e.commit->rev.size() + e.commit->collection.size() + e.commit->rkey.size();
    if (e.commit->cid) n += e.commit->cid->size();
    if (e.commit->record) n += e.commit->record->text().size();
  }
  if (e.account) n += 96 + e.account->did.size() + e.account->time.size();
  if (e.identity) n += 96 + e.identity->did.size() + e.identity->time.size();
  return n;
}

}  // namespace

void event_detail::append_json_value(std::string& out, const JsonValue& v) { put_value(out, v); }

// Drives the writer in a fixed order: open, then a key and its body for each body present, then
// close. Bodies follow the event's declaration order, and text already in `out` is kept.
void encode_event(const Event& event, std::string& out) {
  // reserve takes a total capacity, so the existing length is added to the guess.
  out.reserve(out.size() + size_hint(event));
  EventWriter<PutString> w(out);
  w.open(event.did, event.time_us, event.kind);
  // Every body present is written, whatever the kind says.
  if (const auto& c = event.commit) {
    w.body_key(EventKind::Commit);
    w.open_commit(c->rev, c->operation, c->collection, c->rkey);
    if (c->cid) w.cid(*c->cid);
    if (c->record) {
      w.record_key();
      // The record is already JSON text, so it is appended as it stands; put_string would turn it
      // into one quoted string. It must directly follow record_key.
      out.append(c->record->text());
    }
    w.close_commit();
  }
  if (const auto& a = event.account) {
    w.body_key(EventKind::Account);
    w.account(a->seq, a->did, a->time, a->active, a->status);
  }
  if (const auto& i = event.identity) {
    w.body_key(EventKind::Identity);
    w.identity(i->seq, i->did, i->time, i->handle);
  }
  w.close();
}

std::string encode_event(const Event& event) {
  std::string out;
  encode_event(event, out);
  return out;
}

}  // namespace brinewick
