// Linked into brinewick-server in AddressSanitizer builds only (see
// BRINEWICK_SANITIZE in the top-level CMakeLists.txt). The suppressions are
// compiled in because several tests run the server with a cleared
// environment, where LSAN_OPTIONS would not reach it.
//
// The server stops without draining: subscriber connections still running
// when SIGINT or SIGTERM arrives are dropped where they stand. A connection
// whose writer waits for the next event is parked in the broadcast channel;
// the parked wait, its coroutine frame and the connection own each other (the
// connection's receiver holds the wait), so that group, with the channel and
// the listener state it references, is still allocated when the process
// exits. Nothing of it is lost while the server runs: a connection that ends
// cancels its wait first, which the connect/disconnect cycle test checks
// through the server's memory.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:brinewick::ws::start_subscriber\n"
         "leak:brinewick::ws::(anonymous namespace)::Subscriber\n"
         "leak:brinewick::ws::serve_http_connection\n"
         "leak:brinewick::ws::accept_loop\n"
         "leak:brinewick::ws::run_ws_server\n"
         "leak:brinewick::broadcast::Sender<brinewick::PublishedEvent>::create\n";
}

// The server's standard error is part of what tests check: no summary of the
// suppressions used.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
