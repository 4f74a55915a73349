// Former name of core/link_frame.h, kept while ws_server/address.cpp still
// includes it for os_error_text.
#pragma once

#include "core/link_frame.h"
