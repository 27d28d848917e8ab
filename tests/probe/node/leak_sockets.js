// Leaks three client sockets of a local server: openConnection makes each,
// dialAll calls it and never ends them. The server's side is accepted in the
// event loop. Exits once all three are connected.
'use strict';
const net = require('net');
const path = require('path');

function openConnection(socketPath, connected) {
  return net.connect(socketPath, connected);
}

function dialAll(socketPath, done) {
  let left = 3;
  const sockets = [];
  for (let i = 0; i < 3; i++) {
    sockets.push(openConnection(socketPath, () => {
      if (--left === 0) done(sockets);
    }));
  }
}

const socketPath = path.join(process.argv[2], 'server.sock');
const server = net.createServer(() => {});
server.listen(socketPath, () => {
  dialAll(socketPath, (sockets) => {
    process.stdout.write(`connected ${sockets.length}\n`);
    process.exit(0);
  });
});
