// Boost.JSON, compiled into the server once (it is header-only this way; the
// options messages of subscribers are the only JSON it reads).
#include <boost/json/src.hpp>
