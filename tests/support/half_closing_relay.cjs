// A hop between clients and a server that ends its sending side toward the
// server as soon as a client's request (its head and the Content-Length
// bytes of its body) has passed, as a proxy that passes a half-close on
// does, and passes the server's answer back whole. One request a
// connection. Prints "READY <port>".
//
//   node half_closing_relay.cjs SERVER_PORT
'use strict';
const net = require('net');

const serverPort = Number(process.argv[2]);

const relay = net.createServer((client) => {
  const server = net.connect(serverPort, '127.0.0.1');
  let seen = Buffer.alloc(0);
  let ended = false;
  client.on('data', (bytes) => {
    if (ended) return;
    server.write(bytes);
    seen = Buffer.concat([seen, bytes]);
    const headEnd = seen.indexOf('\r\n\r\n');
    if (headEnd < 0) return;
    const length = /\r\ncontent-length:\s*(\d+)/i.exec(seen.subarray(0, headEnd).toString('latin1'));
    if (seen.length >= headEnd + 4 + (length ? Number(length[1]) : 0)) {
      ended = true;
      server.end();
    }
  });
  client.on('end', () => server.end());
  server.pipe(client);
  client.on('error', () => server.destroy());
  server.on('error', () => client.destroy());
  client.on('close', () => server.destroy());
});

relay.listen(0, '127.0.0.1', () => {
  process.stdout.write(`READY ${relay.address().port}\n`);
});
