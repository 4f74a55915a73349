'use strict';
// Reads the translator's Unix socket as brinewick-server does: the peer
// connects to the socket path (retrying while it is absent) and cuts the byte
// stream into frames of a 4-byte little-endian length followed by that many
// bytes of JSON. Each body is handed on as a Buffer view, without decoding.
const net = require('net');

const MAX_FRAME_BYTES = 4194304;
const RETRY_MS = 100;
const GIVE_UP_MS = 60000; // no translator for this long: the peer exits

function readFrames(socketPath, onBody, log) {
  let absentSince = Date.now();

  function connect() {
    const sock = net.createConnection({ path: socketPath });
    let pending = null; // bytes of an incomplete frame
    let attached = false;

    sock.on('connect', () => {
      attached = true;
      log(`translator attached at ${socketPath}`);
    });
    sock.on('data', (chunk) => {
      let buf = pending === null ? chunk : Buffer.concat([pending, chunk]);
      let at = 0;
      while (buf.length - at >= 4) {
        const n = buf.readUInt32LE(at);
        if (n > MAX_FRAME_BYTES) {
          log(`frame ${n} bytes exceeds MAX_FRAME_BYTES=${MAX_FRAME_BYTES}`);
          sock.destroy();
          return;
        }
        if (buf.length - at - 4 < n) break;
        onBody(buf.subarray(at + 4, at + 4 + n));
        at += 4 + n;
      }
      pending = at === buf.length ? null : Buffer.from(buf.subarray(at));
    });
    sock.on('error', () => {}); // 'close' follows and decides what to do
    sock.on('close', () => {
      if (attached) {
        log('translator disconnected');
        absentSince = Date.now();
      }
      if (Date.now() - absentSince > GIVE_UP_MS) {
        log(`no translator at ${socketPath} for ${GIVE_UP_MS / 1000} s; exiting`);
        process.exit(1);
      }
      setTimeout(connect, RETRY_MS);
    });
  }
  connect();
}

function parseArgs(name) {
  const [socketPath, portText] = process.argv.slice(2);
  const port = Number(portText);
  if (!socketPath || !Number.isInteger(port) || port <= 0 || port > 65535) {
    process.stderr.write(`usage: node ${name} <translator socket path> <port>\n`);
    process.exit(2);
  }
  return { socketPath, port };
}

function logger(name) {
  return (msg) => process.stderr.write(`${name}: ${msg}\n`);
}

module.exports = { readFrames, parseArgs, logger };
