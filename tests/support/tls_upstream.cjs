// A TLS upstream of the tests' own: an OpenAI-style chat service over
// HTTPS, HTTP/1.1 or HTTP/2 (`--h2`, with HTTP/1.1 for clients that do not
// offer it), and, with `--proxy`, an HTTPS proxy beside it that opens
// CONNECT tunnels. Prints "READY <port> <proxy port or 0>".
//
//   node tls_upstream.cjs --cert C.pem --key K.pem [--h2] [--max-streams N]
//        [--window BYTES] [--refuse-often] [--idle-close MS] [--proxy]
//
// - POST /v1/chat/completions: a chat answer (tests/support/chat_answers.cjs).
// - POST /v1/responses: a Responses answer that tells what the request
//   brought: its Expect header ("expect", null without) and its body's
//   length ("received").
// - "?refuse=N" (HTTP/2): the first N requests for that path and query are
//   refused unprocessed (RST_STREAM with REFUSED_STREAM); "?goaway=N": the
//   same with a GOAWAY that names the stream before theirs as the last one
//   processed (Node names the last it took when that is none, so only a
//   connection's later streams can be refused so), their connection then
//   closed; "?reset=N": the same with the stream closed cleanly
//   (RST_STREAM with NO_ERROR) before any answer, as a server that answers
//   a request before reading its body may close it.
// - --refuse-often (HTTP/2): two of every three chat requests, counted
//   over all of them, are refused unprocessed (REFUSED_STREAM).
// - --idle-close MS: a connection idle for MS is closed (HTTP/2: its
//   session, with a GOAWAY; HTTP/1.1: the keep-alive time).
// - GET /counts: {"connections", "requests", "refused"} so far (the
//   proxy's tunnels not counted among the connections).
'use strict';
const fs = require('fs');
const http2 = require('http2');
const https = require('https');
const net = require('net');

const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at === -1 ? undefined : args[at + 1];
};
const tls = { key: fs.readFileSync(option('--key')), cert: fs.readFileSync(option('--cert')) };

const { answer } = require('./chat_answers.cjs');

let accepted = 0;
let requests = 0;
let refused = 0;
const refusals = new Map();

function serve(req, res) {
  const url = new URL(req.url, 'https://upstream');
  if (url.pathname === '/counts') {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ connections: accepted, requests, refused }));
  }
  requests += 1;
  if (args.includes('--refuse-often') && req.stream && url.pathname === '/v1/chat/completions' &&
      requests % 3 !== 0) {
    refused += 1;
    return req.stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
  }
  const refuse = Number(url.searchParams.get('refuse') || 0);
  const goaway = Number(url.searchParams.get('goaway') || 0);
  const reset = Number(url.searchParams.get('reset') || 0);
  if ((refuse > 0 || goaway > 0 || reset > 0) && req.stream) {
    const key = url.pathname + url.search;
    const done = refusals.get(key) || 0;
    if (done < refuse + goaway + reset) {
      refusals.set(key, done + 1);
      refused += 1;
      if (refuse > 0) return req.stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
      if (reset > 0) return req.stream.close(http2.constants.NGHTTP2_NO_ERROR);
      const session = req.stream.session;
      session.goaway(http2.constants.NGHTTP2_NO_ERROR, Math.max(0, req.stream.id - 2));
      return session.close();
    }
  }
  const parts = [];
  req.on('data', (part) => parts.push(part));
  if (url.pathname === '/v1/responses') {
    return req.on('end', () => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        id: 'resp_1', object: 'response', status: 'completed', output: [],
        expect: req.headers.expect || null, received: Buffer.concat(parts).length,
      }));
    });
  }
  req.on('end', () => answer(Buffer.concat(parts).toString(), res));
}

let server;
if (args.includes('--h2')) {
  const settings = {};
  if (option('--max-streams')) settings.maxConcurrentStreams = Number(option('--max-streams'));
  if (option('--window')) settings.initialWindowSize = Number(option('--window'));
  server = http2.createSecureServer({ ...tls, allowHTTP1: true, settings }, serve);
  server.on('session', (session) => {
    session.on('error', () => {});
    if (option('--idle-close')) session.setTimeout(Number(option('--idle-close')), () => session.close());
  });
  server.on('stream', (stream) => stream.on('error', () => {}));
} else {
  server = https.createServer(tls, serve);
  server.keepAliveTimeout = option('--idle-close') ? Number(option('--idle-close')) : 120000;
  server.headersTimeout = 125000;
}
server.on('secureConnection', () => { accepted += 1; });

function ready(proxyPort) {
  process.stdout.write(`READY ${server.address().port} ${proxyPort}\n`);
}

server.listen(0, '127.0.0.1', () => {
  if (!args.includes('--proxy')) return ready(0);
  const proxy = https.createServer(tls, (req, res) => { res.writeHead(405); res.end(); });
  proxy.on('connect', (req, socket, head) => {
    const [host, port] = req.url.split(':');
    const upstream = net.connect(Number(port), host, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  proxy.listen(0, '127.0.0.1', () => ready(proxy.address().port));
});
