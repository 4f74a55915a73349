// How a subscriber connection ends, for its parts (the reader, the writer
// and the connection that ties them): the reasons the dropout counter and the
// disconnect line name, and the close codes it sends.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/util/os_error.h"

namespace brinewick::ws::subscriber_close {

// Dropout reasons.
inline constexpr const char* kSendError = "send_error";
inline constexpr const char* kRecvError = "recv_error";
inline constexpr const char* kClientClosed = "client_closed";
inline constexpr const char* kUpstreamClosed = "upstream_closed";

// The close code of a connection ended for an options message it sent, or
// for sending more than its limits allow.
inline constexpr std::uint16_t kPolicyViolation = 1008;
// The close code of one whose options message found the server out of room.
inline constexpr std::uint16_t kTryAgainLater = 1013;

inline std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return util::os_error_text(ec.value());
  return ec.message();
}

}  // namespace brinewick::ws::subscriber_close
