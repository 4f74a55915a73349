#include "server/event/json_value.h"

#include <utility>

#include "server/event/json_text.h"

namespace brinewick {

// Structural equality; numbers compare within their own representation, so
// the unsigned 1 and the float 1.0 are different values.
bool JsonValue::operator==(const JsonValue& o) const { return v_ == o.v_; }

RecordJson::RecordJson(const JsonValue& v) : text_() { event_detail::append_json_value(text_, v); }

RecordJson RecordJson::from_canonical(std::string text) {
  RecordJson r;
  r.text_ = std::move(text);
  return r;
}

JsonValue RecordJson::tree() const { return event_detail::parse_json_tree(text_); }

}  // namespace brinewick
