'use strict';
// Broadcast peer on uWebSockets.js: every translator frame's JSON body goes
// out unchanged, as one text message, to every /subscribe client through the
// library's publish/subscribe. No decoding, filtering or re-encoding: an upper
// bound for what the library can do with this workload.
//
//   node bench/peers/uws/server.js <translator socket path> <port>
const uWS = require('uwebsockets');
const { readFrames, parseArgs, logger } = require('../translator');

const log = logger('uws-peer');
const { socketPath, port } = parseArgs('uws/server.js');
const TOPIC = 'events';
// A subscriber further behind than this is skipped (the library drops its
// messages) until it catches up: about what brinewick's default ring allows.
const MAX_BACKPRESSURE = 1024 * 1024;

const app = uWS.App();
app.ws('/subscribe', {
  compression: uWS.DISABLED,
  maxPayloadLength: 16 * 1024,
  maxBackpressure: MAX_BACKPRESSURE,
  closeOnBackpressureLimit: false,
  idleTimeout: 0,
  sendPingsAutomatically: false,
  open: (ws) => ws.subscribe(TOPIC),
  message: () => {},
});
app.any('/*', (res) => {
  res.writeStatus('404 Not Found').end();
});
app.listen('127.0.0.1', port, (token) => {
  if (!token) {
    log(`cannot listen on 127.0.0.1:${port}`);
    process.exit(1);
  }
  log(`listening on 127.0.0.1:${port}`);
});

readFrames(socketPath, (body) => app.publish(TOPIC, body, false, false), log);

for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
