// Log filter directives, the choice of filter and format, and the two line
// formats.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/logging/log_filter.h"
#include "server/logging/format.h"
#include "server/logging/log.h"
#include "server/logging/sink.h"

namespace {

using namespace brinewick::log;

// Stands for a target outside the server's own prefix: `brinewick_server=...` must not match it,
// while a bare level such as `info` must.
constexpr std::string_view kLib = "other_lib::http";

// ---------------------------------------------------------------------------
// Directive syntax

TEST(LevelFilterParse, NamesAnyCaseAndDigits) {
  // A digit counts only as a single character from 0 (off) to 5 (trace), so "05" is refused
  // although its value would be in range. Names must match in full apart from case: "warning" is
  // no spelling of "warn".
  struct Case {
    const char* text;
    std::optional<LevelFilter> expected;
  };
  const std::vector<Case> cases = {
      {"trace", LevelFilter::Trace}, {"DEBUG", LevelFilter::Debug}, {"Info", LevelFilter::Info},
      {"wArN", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"OFF", LevelFilter::Off},
      {"0", LevelFilter::Off},       {"1", LevelFilter::Error},     {"2", LevelFilter::Warn},
      {"3", LevelFilter::Info},      {"4", LevelFilter::Debug},     {"5", LevelFilter::Trace},
      {"6", std::nullopt},           {"warning", std::nullopt},     {"", std::nullopt},
      {"05", std::nullopt},          {"verbose", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level_filter(c.text), c.expected) << c.text;
}

// A lone word is tried as a level first and becomes a target only if that fails: "info" gives an
// empty target at Info, while "verbose" gives target "verbose". Before an `=` the same word is a
// target, hence "info=debug". Where no level is written, it defaults to Trace, as for "[{peer}]",
// which also shows that a field filter needs no span name.
TEST(DirectiveParse, AcceptedForms) {
  struct Case {
    const char* text;
    std::string target;
    std::optional<std::string> span;
    std::size_t fields;
    LevelFilter level;
  };
  const std::vector<Case> cases = {
      {"info", "", std::nullopt, 0, LevelFilter::Info},
      {"verbose", "verbose", std::nullopt, 0, LevelFilter::Trace},
      {"brinewick_server=debug", "brinewick_server", std::nullopt, 0, LevelFilter::Debug},
      {"brinewick_server::ws_server=2", "brinewick_server::ws_server", std::nullopt, 0, LevelFilter::Warn},
      {"my-crate::a_b=OFF", "my-crate::a_b", std::nullopt, 0, LevelFilter::Off},
      {"info=debug", "info", std::nullopt, 0, LevelFilter::Debug},
      {"tgt[conn]=trace", "tgt", "conn", 0, LevelFilter::Trace},
      {"[conn]=info", "", "conn", 0, LevelFilter::Info},
      {"[{peer}]", "", std::nullopt, 1, LevelFilter::Trace},
      {"tgt[conn{id=5,ok=true,name=^a.*z$}]=debug", "tgt", "conn", 3, LevelFilter::Debug},
      {"tgt[conn{}]=debug", "tgt", "conn", 0, LevelFilter::Debug},
  };
  for (const auto& c : cases) {
    auto d = parse_directive(c.text);
    // Must be an ASSERT, because the checks below dereference the result. The price is that the
    // first rejected form ends the test and leaves the later cases unchecked.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error();
    EXPECT_EQ(d->target, c.target) << c.text;
    EXPECT_EQ(d->span, c.span) << c.text;
    EXPECT_EQ(d->fields.size(), c.fields) << c.text;
    EXPECT_EQ(d->level, c.level) << c.text;
  }
}

// The variant alternative held by each field shows how its text was read: `true` as bool, `-12` as
// an integer although it would also fit a double, `1.5` as double, and text that is none of these
// as a regular expression. A name without `=` holds monostate. Reading the wrong alternative with
// std::get throws, which fails the test.
TEST(DirectiveParse, FieldValuesAreTypedOrRegexes) {
  auto d = parse_directive("t[s{a=true,b=-12,c=1.5,d=ab+c,e}]=info");
  ASSERT_TRUE(d.ok()) << d.error();
  // Guards the indexing below, which also relies on the fields keeping the order in which they
  // were written.
  ASSERT_EQ(d->fields.size(), 5u);
  EXPECT_EQ(std::get<bool>(d->fields[0].value), true);
  EXPECT_EQ(std::get<std::int64_t>(d->fields[1].value), -12);
  EXPECT_EQ(std::get<double>(d->fields[2].value), 1.5);
  const auto& re = std::get<FieldMatch::Regex>(d->fields[3].value);
  EXPECT_EQ(re.pattern, "ab+c");
  // regex_match needs the whole string to fit the pattern, so this shows that `ab+c` was compiled
  // as an expression and not kept as literal text.
  EXPECT_TRUE(std::regex_match("abbbc", re.re));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d->fields[4].value));
  EXPECT_EQ(d->fields[4].name, "e");
}

TEST(DirectiveParse, RejectedForms) {
  // Holds only a fragment of the message, because the full text may go on with an offset and a
  // list of what was expected. Changing that tail does not break this table, but the Settings and
  // lenient parsing tests compare some messages in full.
  struct Case {
    const char* text;
    std::string error_part;
  };
  // The cases cover each stage of a directive: a missing or unknown level, a missing target,
  // unclosed or empty brackets, bad field contents, and characters out of place. In `tgt[s]x=info`
  // the closing bracket may be followed only by `=` or the end, so `x` is refused.
  const std::vector<Case> cases = {
      {"tgt=verbose", "invalid level `verbose`"},
      {"tgt=", "invalid level ``"},
      {"=info", "missing target"},
      {"tgt[span", "unclosed `[`"},
      {"tgt[span{a=1]=info", "unclosed `{`"},
      {"tgt[]=info", "empty span filter"},
      {"tgt[s{a=(}]=info", "invalid regular expression `(` for field `a`"},
      {"tgt[s{,}]", "empty field"},
      {"a.b=info", "invalid character `.`"},
      {"two words", "invalid character ` `"},
      {"tgt]=info", "invalid character `]`"},
      {"tgt[s]x=info", "invalid character `x`"},
  };
  for (const auto& c : cases) {
    auto d = parse_directive(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_NE(d.error().message().find(c.error_part), std::string::npos) << c.text << ": " << d.error().message();
  }
}

// Splitting comes before any directive is parsed, so it must find out by itself which commas
// belong to a field list. In `a[s{x=1,y=2}]=info,warn` the first comma lies within a closed
// bracket and stays, and the second one separates. Blanks around pieces are trimmed and empty
// pieces dropped, so " , ,, " yields nothing.
TEST(DirectiveList, SplitsAtCommasOutsideClosedBrackets) {
  struct Case {
    const char* list;
    std::vector<std::string_view> pieces;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,, ", {}},
      {"info, a=debug ,b", {"info", "a=debug", "b"}},
      {"a[s{x=1,y=2}]=info,warn", {"a[s{x=1,y=2}]=info", "warn"}},
      {"a[s{x=1,info", {"a[s{x=1", "info"}},  // never closed: the comma still splits
  };
  for (const auto& c : cases) EXPECT_EQ(split_directives(c.list), c.pieces) << c.list;
}

// ---------------------------------------------------------------------------
// Filter decisions

TEST(FilterDecision, Table) {
  // One row is one question to a filter: would an event of this level and target be let through?
  struct Case {
    const char* directives;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // Where a group contains the same directives in both orders, it shows that position does not
  // matter between different targets. Length decides even when the shorter target allows more:
  // with `trace,brinewick_server=off` the server stays silent while other targets log at trace.
  // Two bare levels share the empty target, so in `debug,error` the second replaces the first and
  // Warn is refused.
  const std::vector<Case> cases = {
      // A level alone applies to every target.
      {"info", Level::Info, kServer, true},
      {"info", Level::Error, kLib, true},
      {"info", Level::Debug, kServer, false},
      {"INFO", Level::Warn, kWsServer, true},
      {"3", Level::Debug, kServer, false},
      {"5", Level::Trace, kLib, true},
      {"off", Level::Error, kServer, false},
      {"0", Level::Error, kServer, false},
      // A target matches by prefix, so the program's three targets share one.
      {"brinewick_server=debug", Level::Debug, kServer, true},
      {"brinewick_server=debug", Level::Debug, kIpcClient, true},
      {"brinewick_server=debug", Level::Trace, kWsServer, false},
      {"brinewick_server=debug", Level::Error, kLib, false},
      // The longest matching target wins; the level alone is the fallback.
      {"warn,brinewick_server::ws_server=debug", Level::Debug, kWsServer, true},
      {"warn,brinewick_server::ws_server=debug", Level::Info, kServer, false},
      {"warn,brinewick_server::ws_server=debug", Level::Warn, kLib, true},
      {"brinewick_server::ws_server=debug,warn", Level::Debug, kWsServer, true},
      {"brinewick_server=error,brinewick_server::ipc_client=trace", Level::Trace, kIpcClient, true},
      {"brinewick_server::ipc_client=trace,brinewick_server=error", Level::Warn, kServer, false},
      {"trace,brinewick_server=off", Level::Error, kWsServer, false},
      {"trace,brinewick_server=off", Level::Trace, kLib, true},
      // A later directive for the same target replaces an earlier one.
      {"brinewick_server=trace,brinewick_server=warn", Level::Info, kServer, false},
      {"debug,error", Level::Warn, kServer, false},
      // A target alone enables every level of it, and nothing else.
      {"verbose", Level::Trace, "verbose::x", true},
      {"verbose", Level::Error, kServer, false},
      // No directive: nothing is logged.
      {"", Level::Error, kServer, false},
      // Span directives apply only inside spans; events here are outside any.
      {"info,brinewick_server[conn]=trace", Level::Debug, kServer, false},
      {"info,brinewick_server[conn]=trace", Level::Info, kServer, true},
      {"[conn{id=1}]=trace", Level::Error, kServer, false},
  };
  for (const auto& c : cases) {
    // The strict parser makes a mistyped row fail at once; the lenient one would drop the bad
    // directive and test a different filter.
    auto f = parse_filter_strict(c.directives);
    ASSERT_TRUE(f.ok()) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << "`" << c.directives << "` " << level_name(c.level) << " " << c.target;
  }
}

TEST(FilterParse, StrictRejectsTheWholeListLenientSkipsTheBadPart) {
  // The bracket in `tgt[oops` is never closed, so the comma after it still splits and the list has
  // three pieces: one valid, two bad. If the bracket swallowed the rest, only one error would be
  // seen.
  std::string_view list = "debug,tgt[oops,brinewick_server=foo";
  auto strict = parse_filter_strict(list);
  ASSERT_FALSE(strict.ok());
  // Strict parsing reports the first bad piece in list order, even though a second one follows.
  EXPECT_EQ(strict.error().detail("directive"), "tgt[oops");

  // Filled by the lenient parser with one status for each dropped directive, in list order. Each
  // carries the directive's text as a detail, which ignoring_line puts in front of the error
  // message.
  std::vector<brinewick::Status> skipped;
  Filter lenient = parse_filter_lenient(list, skipped);
  EXPECT_TRUE(lenient.enabled(Level::Debug, kServer));
  EXPECT_EQ(lenient.directives().size(), 1u);
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].detail("directive"), "tgt[oops");
  EXPECT_EQ(skipped[1].detail("directive"), "brinewick_server=foo");
  EXPECT_EQ(ignoring_line(skipped[1]),
            "ignoring `brinewick_server=foo`: invalid level `foo`; expected one of trace, debug, info, warn, error, "
            "off or a digit from 0 to 5");
}

// ---------------------------------------------------------------------------
// Choosing the filter and the format at installation

std::string silenced(const std::string& level) {
  // Builds the expected hint. It quotes the whole configured level string, not a single directive
  // from it, so `x=y` appears here even though that directive was already reported as ignored.
  return "brinewick-server: logging.level \"" + level +
         "\" lets no line of this server through, errors included: a bare word is a target name, not a level "
         "(levels: trace, debug, info, warn, error, off)";
}

// The filter variable is parsed strictly and, if valid, decides alone. If it is unset, malformed
// or not UTF-8, the configured level is parsed leniently instead, and only problems in that level
// are reported. An empty variable is still a valid choice, an empty filter, so nothing is logged
// even with level `trace`.
TEST(Settings, FilterVariableAndConfiguredLevel) {
  struct Case {
    const char* name;
    const char* env;  // null: unset
    const char* level;
    Level probe_level;
    std::string_view probe_target;
    bool enabled;
    std::vector<std::string> diagnostics;
  };
  // The two rows with `debug,tgt[oops` belong together: refusing Info shows that the valid `debug`
  // was not salvaged, and accepting Warn shows that the configured level took over. The silence
  // hint appears when the configured level lets nothing of the server through, unless an `off`
  // asked for that. Enabling just `brinewick_server::ipc_client` is enough to suppress it,
  // although kServer itself stays silent.
  const std::vector<Case> cases = {
      {"default configuration", nullptr, "info", Level::Info, kLib, true, {}},
      {"default configuration, debug", nullptr, "info", Level::Debug, kServer, false, {}},
      {"variable wins over level", "debug", "warn", Level::Debug, kLib, true, {}},
      {"invalid variable falls back silently", "debug,tgt[oops", "warn", Level::Info, kServer, false, {}},
      {"invalid variable's valid part unused", "debug,tgt[oops", "warn", Level::Warn, kServer, true, {}},
      {"empty variable logs nothing", "", "trace", Level::Error, kServer, false, {}},
      {"non-UTF-8 variable ignored", "debug\xff", "error", Level::Error, kServer, true, {}},
      {"lenient level",
       nullptr,
       "info,a.b=debug",
       Level::Info,
       kServer,
       true,
       {"ignoring `a.b=debug`: invalid character `.` at offset 1; expected a target, `[span]` or `=level`"}},
      {"a word is a target, and the silence is pointed out", nullptr, "verbose", Level::Error, kServer, false,
       {silenced("verbose")}},
      {"a misspelt level silences everything", nullptr, "warning", Level::Error, kServer, false, {silenced("warning")}},
      {"off is taken as meant", nullptr, "off", Level::Error, kServer, false, {}},
      {"off for the server alone is taken as meant", nullptr, "brinewick_server=off,info", Level::Error, kServer, false,
       {}},
      {"a target of the server's is enough", nullptr, "brinewick_server::ipc_client", Level::Error, kServer, false, {}},
      {"no hint when the variable decides", "warning", "info", Level::Error, kServer, false, {}},
      {"bad level is reported even when the variable is invalid",
       "=x",
       "x=y",
       Level::Error,
       kServer,
       false,
       {"ignoring `x=y`: invalid level `y`; expected one of trace, debug, info, warn, error, off or a digit from 0 "
        "to 5",
        silenced("x=y")}},
  };
  for (const auto& c : cases) {
    Settings s = choose_settings(c.level, "pretty", c.env, nullptr);
    EXPECT_EQ(s.filter.enabled(c.probe_level, c.probe_target), c.enabled) << c.name;
    // Compares the full list, so an extra message fails as well as a missing one, and the order
    // counts: the ignored directive comes before the hint.
    EXPECT_EQ(s.diagnostics, c.diagnostics) << c.name;
  }
}

// Only the exact string "json" selects JSON; "JSON" and "json " fall back to text without an
// error. Colour needs the text format and is switched off by a NO_COLOR value that is non-empty
// and valid UTF-8, so "" and "\xff" leave it on.
TEST(Settings, FormatAndColour) {
  struct Case {
    const char* format;
    const char* no_color;  // null: unset
    Format expected_format;
    bool colour;
  };
  const std::vector<Case> cases = {
      {"pretty", nullptr, Format::Text, true},   {"pretty", "1", Format::Text, false},
      {"text", "", Format::Text, true},          {"text", "\xff", Format::Text, true},
      {"JSON", nullptr, Format::Text, true},     {"json ", nullptr, Format::Text, true},
      {"json", nullptr, Format::Json, false},    {"json", "1", Format::Json, false},
      {"", "yes", Format::Text, false},
  };
  for (const auto& c : cases) {
    Settings s = choose_settings("info", c.format, nullptr, c.no_color);
    EXPECT_EQ(s.format, c.expected_format) << '"' << c.format << '"';
    // Streaming a null `const char*` is undefined behaviour, so an unset variable has to be
    // replaced by a word before it is printed.
    EXPECT_EQ(s.colour, c.colour) << '"' << c.format << "\" NO_COLOR=" << (c.no_color ? c.no_color : "(unset)");
  }
}

// ---------------------------------------------------------------------------
// Line formats

constexpr std::string_view kTs = "2025-01-31T12:00:00.123456Z";

// Passes a fixed timestamp, so whole lines can be compared byte for byte without depending on the
// clock.
std::string text_line(const EventView& e, bool colour) {
  std::string out;
  format_text(out, kTs, e, colour);
  return out;
}

std::string json_line(const EventView& e) {
  std::string out;
  format_json(out, kTs, e);
  return out;
}

// Nanoseconds are cut to microseconds, not rounded: 999999999 gives .999999 and does not carry
// into the next second. A tv_nsec of 1'000'000'000 is one past the valid range and yields the
// placeholder text, as a null pointer does.
TEST(Timestamp, Rfc3339Utc) {
  TimestampBuffer buf;
  struct Case {
    std::timespec ts;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {{1738324800, 123456789}, "2025-01-31T12:00:00.123456Z"},
      {{0, 0}, "1970-01-01T00:00:00.000000Z"},
      {{951782400, 999999999}, "2000-02-29T00:00:00.999999Z"},
      {{1, 1'000'000'000}, "<unknown time>"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(buf, &c.ts), c.expected);
  EXPECT_EQ(format_timestamp(buf, nullptr), "<unknown time>");
}

TEST(TextFormat, PlainLines) {
  // The arrays are named locals so that they outlive the events built from them. Deducing
  // std::array from mixed calls also requires text, display, boolean, integer and uinteger to
  // return one common type.
  const std::array task_failed = {text("task", "metrics"), display("err", "bind 127.0.0.1:9002: address in use")};
  const std::array starting = {display("ipc", "/run/t.sock"), display("ws_bind", "0.0.0.0:8080"),
                               boolean("dict_available", true)};
  // 18446744073709551615 is the largest 64-bit unsigned value; if it passed through a signed type
  // on the way to the output, it would come out as -1.
  const std::array numbers = {integer("lag", -3), uinteger("consecutive_failures", 18446744073709551615u),
                              boolean("ok", false)};
  struct Case {
    EventView event;
    std::string line;
  };
  // Levels are right-aligned to five characters, which is why INFO and WARN follow two spaces and
  // ERROR follows one. Text values are quoted while display values are written bare. Without
  // fields the line ends right after the message, with no trailing space.
  const std::vector<Case> cases = {
      {{Level::Error, kServer, "task exited with error", task_failed},
       "2025-01-31T12:00:00.123456Z ERROR brinewick_server: task exited with error task=\"metrics\" "
       "err=bind 127.0.0.1:9002: address in use\n"},
      {{Level::Info, kServer, "brinewick-server starting", starting},
       "2025-01-31T12:00:00.123456Z  INFO brinewick_server: brinewick-server starting ipc=/run/t.sock "
       "ws_bind=0.0.0.0:8080 dict_available=true\n"},
      {{Level::Warn, kWsServer, "subscriber lagged", numbers},
       "2025-01-31T12:00:00.123456Z  WARN brinewick_server::ws_server: subscriber lagged lag=-3 "
       "consecutive_failures=18446744073709551615 ok=false\n"},
      {{Level::Debug, kIpcClient, "connected", {}},
       "2025-01-31T12:00:00.123456Z DEBUG brinewick_server::ipc_client: connected\n"},
      {{Level::Trace, kLib, "x", {}}, "2025-01-31T12:00:00.123456Z TRACE other_lib::http: x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_line(c.event, false), c.line);
}

TEST(TextFormat, ColouredLine) {
  const std::array fields = {text("task", "ws_server"), integer("n", 2)};
  // Every styled piece is closed by its own reset before the separating space, so no style runs
  // into the next piece. The level's padding and the target's colon lie inside their styled
  // pieces; the message and the field values carry no style.
  EXPECT_EQ(text_line({Level::Info, kServer, "task returned Ok", fields}, true),
            "\x1b[2m2025-01-31T12:00:00.123456Z\x1b[0m "
            "\x1b[32m INFO\x1b[0m "
            "\x1b[2mbrinewick_server:\x1b[0m "
            "task returned Ok "
            "\x1b[3mtask\x1b[0m\x1b[2m=\x1b[0m\"ws_server\" "
            "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m2\n");

  // Each level has its own colour.
  std::vector<std::string> level_parts;
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    std::string line = text_line({l, kServer, "m", {}}, true);
    // The timestamp contains no space, so the first one ends it and the level part starts just
    // behind. The search for the reset code must begin there too, since the timestamp has a reset
    // of its own. What is cut out is the colour code plus the padded name, such as "\x1b[32m
    // INFO".
    std::size_t start = line.find(' ') + 1;
    level_parts.push_back(line.substr(start, line.find("\x1b[0m", start) - start));
  }
  EXPECT_EQ(level_parts, (std::vector<std::string>{"\x1b[35mTRACE", "\x1b[34mDEBUG", "\x1b[32m INFO",
                                                   "\x1b[33m WARN", "\x1b[31mERROR"}));
}

TEST(TextFormat, TextFieldsAreEscapedDisplayFieldsAreNot) {
  struct Case {
    std::string_view raw;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string_view("\0\x1b\x7f", 3), "\"\\0\\u{1b}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string q;
    append_quoted(q, c.raw);
    EXPECT_EQ(q, c.quoted);
  }
  // A display value goes out unchanged, so its newline reaches the output and this one event
  // covers two lines of text.
  const std::array fields = {display("err", "line one\n\"two\"")};
  EXPECT_EQ(text_line({Level::Error, kServer, "m", fields}, false),
            std::string(kTs) + " ERROR brinewick_server: m err=line one\n\"two\"\n");
}

TEST(JsonFormat, Lines) {
  const std::array starting = {display("ipc", "/run/t.sock"), display("ws_bind", "0.0.0.0:8080"),
                               boolean("dict_available", true)};
  const std::array numbers = {integer("lag", -3), uinteger("count", 18446744073709551615u), text("task", "metrics")};
  struct Case {
    EventView event;
    std::string line;
  };
  // Key order is part of the comparison: timestamp, level, fields, target, with the message first
  // among the fields and the others in the order given. Unlike in text lines, the level has no
  // padding and display values are quoted strings; numbers and booleans stay bare.
  const std::vector<Case> cases = {
      {{Level::Info, kServer, "brinewick-server starting", starting},
       "{\"timestamp\":\"2025-01-31T12:00:00.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"brinewick-server "
       "starting\",\"ipc\":\"/run/t.sock\",\"ws_bind\":\"0.0.0.0:8080\",\"dict_available\":true},\"target\":"
       "\"brinewick_server\"}\n"},
      {{Level::Warn, kWsServer, "lagged", numbers},
       "{\"timestamp\":\"2025-01-31T12:00:00.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"lagged\","
       "\"lag\":-3,\"count\":18446744073709551615,\"task\":\"metrics\"},\"target\":\"brinewick_server::ws_server\"}\n"},
      {{Level::Trace, kLib, "m", {}},
       "{\"timestamp\":\"2025-01-31T12:00:00.123456Z\",\"level\":\"TRACE\",\"fields\":{\"message\":\"m\"},"
       "\"target\":\"other_lib::http\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_line(c.event), c.line);
}

TEST(JsonFormat, StringEscaping) {
  struct Case {
    std::string_view raw;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x90\x9f", "\"caf\xc3\xa9 \xf0\x9f\x90\x9f\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.raw);
    EXPECT_EQ(out, c.json);
  }
}

// ---------------------------------------------------------------------------
// The sink: one write per event, failures reported on the error output

class Pipe {
 public:
  // O_NONBLOCK is what lets drain finish: the write end is still open when the pipe is read, so an
  // empty pipe would make a blocking read wait forever. It applies to the write end too, so output
  // beyond the pipe's capacity would make a write fail instead of hang.
  Pipe() {
    // When a constructor throws, the destructor does not run, so the descriptors that were never
    // set are not closed.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }
  // Takes everything written so far and stops when read returns an error for an empty pipe. The
  // data is consumed, so a second call sees only what was written in between.
  std::string drain() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

// Yields the same moment as kTs, 2025-01-31T12:00:00.123456Z, so lines from the sink can be
// compared as literal text. The return value tells the sink whether `ts` was filled in.
bool fixed_clock(std::timespec& ts) {
  ts = {1738324800, 123456000};
  return true;
}
bool broken_clock(std::timespec&) { return false; }

TEST(Sink, WritesFormattedLines) {
  Pipe out, err;
  Settings settings = choose_settings("info", "json", nullptr, nullptr);
  // Output, error output and clock are all passed in, which keeps this sink separate from the
  // process-wide one and from the real standard output.
  Sink sink(std::move(settings), out.write_end(), err.write_end(), &fixed_clock);
  EXPECT_TRUE(sink.enabled(Level::Info, kServer));
  EXPECT_FALSE(sink.enabled(Level::Debug, kServer));
  sink.emit(Level::Info, kServer, "first", {integer("n", 1)});
  sink.emit(Level::Error, kServer, "second", {});
  EXPECT_EQ(out.drain(),
            "{\"timestamp\":\"2025-01-31T12:00:00.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"first\","
            "\"n\":1},\"target\":\"brinewick_server\"}\n"
            "{\"timestamp\":\"2025-01-31T12:00:00.123456Z\",\"level\":\"ERROR\",\"fields\":{\"message\":\"second\"},"
            "\"target\":\"brinewick_server\"}\n");
  // Nothing may appear on the error output while writes succeed.
  EXPECT_EQ(err.drain(), "");
}

// A failing clock costs only the timestamp: the event is still written, with the placeholder in
// its place. The "1" passed for NO_COLOR keeps the line free of escape codes.
TEST(Sink, UnknownTimeWhenTheClockFails) {
  Pipe out, err;
  Sink sink(choose_settings("info", "pretty", nullptr, "1"), out.write_end(), err.write_end(), &broken_clock);
  sink.emit(Level::Warn, kIpcClient, "m", {});
  EXPECT_EQ(out.drain(), "<unknown time>  WARN brinewick_server::ipc_client: m\n");
}

TEST(Sink, FailedWriteIsReportedAndLoggingGoesOn) {
  Pipe out, err;
  // Duplicating and closing gives a number that is known not to be open, without touching the
  // pipe's own write end. No other descriptor may be opened before the two emits, as it could
  // receive this number and the writes would then go there.
  int closed = ::dup(out.write_end());
  ASSERT_GE(closed, 0);
  ::close(closed);  // writes to it fail with EBADF
  Sink broken(choose_settings("info", "pretty", nullptr, "1"), closed, err.write_end(), &fixed_clock);
  broken.emit(Level::Info, kServer, "lost", {});
  // The second event shows that a failure neither disables the sink nor silences later reports:
  // each lost line gets its own message.
  broken.emit(Level::Info, kServer, "lost too", {});
  std::string diag = err.drain();
  EXPECT_EQ(diag,
            "brinewick-server: failed to write a log line to standard output: Bad file descriptor (os error 9)\n"
            "brinewick-server: failed to write a log line to standard output: Bad file descriptor (os error 9)\n");
}

// ---------------------------------------------------------------------------
// Installation: the process-wide sink exists once, so this is the only test
// that installs it.

TEST(Install, OnceThenFilteredEventsReachStandardOutput) {
  // Holds only while nothing in the process has installed the sink, so this check has to come
  // before install.
  EXPECT_FALSE(enabled(Level::Error, kServer));  // nothing before installation

  ::setenv(kFilterEnv, "brinewick_server::ws_server=debug", 1);
  ::setenv("NO_COLOR", "1", 1);

  // Capture standard output in a pipe while installed events are written.
  Pipe captured;
  // Keeps the real standard output so that it can be put back. Until then no assertion may be
  // used: its report would land in the pipe, and a failing ASSERT would return with the output
  // still redirected.
  int saved_stdout = ::dup(1);
  ASSERT_GE(saved_stdout, 0);
  ASSERT_EQ(::dup2(captured.write_end(), 1), 1);

  // The configured `error` would let the kServer event below through; its absence from the output
  // shows that the environment variable took precedence.
  install("error", "pretty");
  int evaluated = 0;
  // Counts how often a field argument is really evaluated and hands the value on unchanged.
  auto counted = [&evaluated](std::int64_t v) {
    ++evaluated;
    return v;
  };
  // Of the four logging calls only the two for kWsServer pass the filter, so `evaluated` must end
  // at 2, not 4.
  for (int i = 0; i < 2; ++i) {
    BW_DEBUG(kWsServer, "subscriber connected", integer("n", counted(i)));
    BW_ERROR(kServer, "never shown", integer("n", counted(i)));
  }
  // Keeps the text of the exception from the second install, to be checked once standard output is
  // restored. It stays empty if nothing is thrown, and the prefix check at the end then fails.
  std::string again;
  try {
    install("info", "json");
  } catch (const std::runtime_error& e) {
    again = e.what();
  }

  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  ::unsetenv(kFilterEnv);
  ::unsetenv("NO_COLOR");

  EXPECT_EQ(evaluated, 2);  // fields of disabled events are never evaluated
  std::string out = captured.drain();
  std::vector<std::string> lines;
  // Only text ended by a newline counts as a line, so an event written without one would be
  // missing from the count below.
  for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  for (int i = 0; i < 2; ++i) {
    // "YYYY-MM-DDTHH:MM:SS.ffffffZ DEBUG ..."
    ASSERT_GT(lines[i].size(), 28u);
    // The real clock is used here, so only the shape of the timestamp is checked: 10 characters of
    // date, `T`, 8 of time, a dot and 6 digits make 26, which puts `Z` at index 26 and the rest of
    // the line at 27.
    EXPECT_EQ(lines[i][26], 'Z') << lines[i];
    EXPECT_EQ(lines[i].substr(27),
              " DEBUG brinewick_server::ws_server: subscriber connected n=" + std::to_string(i));
  }
  // rfind with position 0 can match only at the very start, which makes this a prefix test and
  // leaves the rest of the message open.
  EXPECT_EQ(again.rfind("Unable to install global subscriber", 0), 0u) << again;
  EXPECT_TRUE(enabled(Level::Debug, kWsServer));  // the first installation stays
}

}  // namespace
