/*
 * Turns one event's JSON text into a single display line: summarize() parses the text, starts the
 * line with the UTC time and a shortened "did", then adds details from the member object that
 * matches "kind". The lookup helpers answer a missing key and a wrong type alike, with an empty
 * view or null, so an incomplete event still gives a line. The views they return point into the
 * parsed value, which must outlive them.
 */
#include "summary.h"

#include <fmt/format.h>

#include <boost/json/src.hpp>  // Boost.JSON, compiled into this program

namespace brinewick::tail {

namespace json = boost::json;

std::string shorten(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // UTF-8 continuation bytes look like 10xxxxxx, so every other byte counts as the start of a
    // character.
    const bool starts_char = (c & 0xC0) != 0x80;
    // The count is compared before it grows, so text of exactly max_chars characters stays whole
    // and no character is split.
    if (starts_char && chars++ == max_chars) {
      out += "…";
      return out;
    }
    out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : static_cast<char>(c));
  }
  return out;
}

namespace {

std::string_view text_of(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return v->get_string();
  return {};
}

const json::object* object_of(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key)) return v->if_object();
  return nullptr;
}

std::string clock_time(const json::object& ev) {
  const auto* t = ev.if_contains("time_us");
  if (t == nullptr || !t->is_int64()) return "--:--:--.---";
  const std::int64_t us = t->get_int64();
  // The second modulo lifts the negative remainder of a time before 1970 into the day: -1000 us is
  // -1 ms and shows as 23:59:59.999.
  const std::int64_t ms_of_day = ((us / 1000) % 86'400'000 + 86'400'000) % 86'400'000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms_of_day / 3'600'000, ms_of_day / 60'000 % 60,
                     ms_of_day / 1000 % 60, ms_of_day % 1000);
}

}  // namespace

std::string summarize(std::string_view event_json) {
  boost::system::error_code ec;
  const json::value v = json::parse(event_json, ec);
  if (ec || !v.is_object()) return "? " + shorten(event_json, 100);
  const json::object& ev = v.get_object();

  std::string line = clock_time(ev);
  line += ' ';
  line += shorten(text_of(ev, "did"), 14);
  line += ' ';
  const std::string_view kind = text_of(ev, "kind");

  // The kind and its object must both be present; otherwise the last branch prints the kind alone.
  if (const auto* c = object_of(ev, "commit"); c && kind == "commit") {
    line += fmt::format("{} {} {}", text_of(*c, "operation"), text_of(*c, "collection"),
                        shorten(text_of(*c, "rkey"), 4));
    if (const auto* rec = object_of(*c, "record")) {
      if (const auto text = text_of(*rec, "text"); !text.empty()) line += fmt::format(" \"{}\"", shorten(text, 9));
      else if (const auto subject = text_of(*rec, "subject"); !subject.empty()) line += " " + shorten(subject, 14);
      else if (const auto* ref = object_of(*rec, "subject")) line += " " + shorten(text_of(*ref, "uri"), 40);
    }
  } else if (const auto* id = object_of(ev, "identity"); id && kind == "identity") {
    line += "identity ";
    const auto handle = text_of(*id, "handle");
    line += handle.empty() ? "(no handle)" : std::string(handle);
  } else if (const auto* acct = object_of(ev, "account"); acct && kind == "account") {
    const auto* active = acct->if_contains("active");
    // Anything but a literal true, a missing key included, shows as inactive.
    if (active && active->is_bool() && active->get_bool()) {
      line += "account active";
    } else {
      line += "account inactive";
      if (const auto status = text_of(*acct, "status"); !status.empty()) line += fmt::format(" ({})", status);
    }
  } else {
    line += kind.empty() ? "?" : std::string(kind);
  }
  return line;
}

}  // namespace brinewick::tail
