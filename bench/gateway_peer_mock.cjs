// The zero-delay upstream of bench/gateway_peers_bench.sh: an OpenAI-style
// chat-completions service on loopback (its answers:
// tests/support/chat_answers.cjs). Prints its port,
// and for each line "connections" on its input the connections it has
// accepted so far.
// With `--tls CERT KEY` it speaks HTTPS (HTTP/1.1), with `--h2 CERT KEY
// STREAMS WINDOW` HTTP/2 over TLS (HTTP/1.1 for clients that do not offer
// it), at most STREAMS streams at once and WINDOW bytes of each stream's
// initial window.
'use strict';
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const https = require('https');

const args = process.argv.slice(2);

const { answer } = require('../tests/support/chat_answers.cjs');

const handler = (req, res) => {
  const parts = [];
  req.on('data', (part) => parts.push(part));
  req.on('end', () => answer(Buffer.concat(parts).toString(), res));
};
const tls = (at) => ({ cert: fs.readFileSync(args[at + 1]), key: fs.readFileSync(args[at + 2]) });
let server;
if (args[0] === '--h2') {
  server = http2.createSecureServer({
    ...tls(0), allowHTTP1: true,
    settings: { maxConcurrentStreams: Number(args[3]), initialWindowSize: Number(args[4]) },
  }, handler);
} else {
  server = args[0] === '--tls' ? https.createServer(tls(0), handler) : http.createServer(handler);
  server.keepAliveTimeout = 120000;
  server.headersTimeout = 125000;
}
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
let accepted = 0;
server.on('connection', () => { accepted += 1; });
let input = '';
process.stdin.on('data', (data) => {
  input += data.toString();
  for (let end = input.indexOf('\n'); end !== -1; end = input.indexOf('\n')) {
    if (input.slice(0, end).trim() === 'connections') process.stdout.write(`${accepted}\n`);
    input = input.slice(end + 1);
  }
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
