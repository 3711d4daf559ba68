// Opens COUNT connections to 127.0.0.1:PORT and leaves them idle: each sends
// nothing, or with `--request TEXT` that one request (a keep-alive client
// between requests). Prints "open N" once all are connected (N of them
// could be), then for each line "open" on its input how many are still
// open; closes them all at the end of its input
// (bench/gateway_idle_bench.cpp).
//
//   node idle_connections.cjs PORT COUNT [--request TEXT]
'use strict';
const net = require('net');

const [port, count] = process.argv.slice(2, 4).map(Number);
const at = process.argv.indexOf('--request');
const request = at === -1 ? null : process.argv[at + 1];

const sockets = [];
let settled = 0;
let open = 0;
const settle = () => {
  settled += 1;
  if (settled === count) process.stdout.write(`open ${open}\n`);
};
for (let i = 0; i < count; i += 1) {
  const socket = net.connect(port, '127.0.0.1');
  let counted = false;
  socket.on('connect', () => {
    open += 1;
    counted = true;
    if (request) socket.write(request);
    settle();
  });
  socket.on('data', () => {});
  socket.on('error', () => {});
  socket.on('close', () => {
    if (counted) open -= 1;
    else settle();
  });
  sockets.push(socket);
}

let input = '';
process.stdin.on('data', (data) => {
  input += data.toString();
  for (let end = input.indexOf('\n'); end !== -1; end = input.indexOf('\n')) {
    if (input.slice(0, end).trim() === 'open') process.stdout.write(`${open}\n`);
    input = input.slice(end + 1);
  }
});
process.stdin.on('end', () => {
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
process.stdin.resume();
