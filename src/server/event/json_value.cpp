#include "event/json_value.h"

namespace brinewick {

// Structural equality; numbers compare within their own representation, so
// the unsigned 1 and the float 1.0 are different values.
bool JsonValue::operator==(const JsonValue& o) const { return v_ == o.v_; }

}  // namespace brinewick
