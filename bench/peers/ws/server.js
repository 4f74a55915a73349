'use strict';
// Broadcast peer on the Node `ws` package: every translator frame's JSON body
// goes out unchanged, as one text message, to every /subscribe client. No
// decoding, filtering or re-encoding: an upper bound for what the library can
// do with this workload.
//
//   node bench/peers/ws/server.js <translator socket path> <port>
const { WebSocketServer, WebSocket } = require('ws');
const { readFrames, parseArgs, logger } = require('../translator');

const log = logger('ws-peer');
const { socketPath, port } = parseArgs('ws/server.js');
// ws buffers without limit; a client further behind than this is skipped
// until it catches up, as the uWebSockets.js peer does.
const MAX_BACKPRESSURE = 1024 * 1024;
const SEND_OPTIONS = { binary: false, compress: false, fin: true };

const wss = new WebSocketServer({
  host: '127.0.0.1',
  port,
  path: '/subscribe',
  perMessageDeflate: false,
  clientTracking: true,
  maxPayload: 16 * 1024,
});
wss.on('listening', () => log(`listening on 127.0.0.1:${port}`));
wss.on('error', (err) => {
  log(`cannot listen on 127.0.0.1:${port}: ${err.message}`);
  process.exit(1);
});
wss.on('connection', (ws) => ws.on('error', () => {}));

readFrames(socketPath, (body) => {
  for (const client of wss.clients) {
    if (client.readyState === WebSocket.OPEN && client.bufferedAmount <= MAX_BACKPRESSURE) {
      client.send(body, SEND_OPTIONS);
    }
  }
}, log);

for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
