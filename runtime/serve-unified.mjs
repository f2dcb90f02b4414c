// Connection service: the loopback endpoint through which the workspace page
// and companion tablets reach each other.
//
// Contract with the program that starts it:
// - it listens on 127.0.0.1 only, port 17423;
// - once listening, it writes the one line "unified-ready" to standard
//   output, and nothing before it; when it cannot listen it exits without
//   writing that line;
// - the program closes its end of standard output after that line, so a
//   later write error is ignored;
// - standard input is a pipe the program keeps open for its whole life and
//   never writes to; when it closes, the program is gone, and so is this
//   service, so no orphan keeps the port.
//
// BREVIMARK_CONNECTION_PORT overrides the port (tests only; the workspace
// page always uses 17423).

import http from 'node:http';
import process from 'node:process';

const HOST = '127.0.0.1';

function chosenPort() {
  const text = process.env.BREVIMARK_CONNECTION_PORT;
  if (text === undefined || text === '') return 17423;
  if (!/^[0-9]{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

process.stdout.on('error', () => {});

const port = chosenPort();
if (port === null) process.exit(2);

// The relay protocol is served elsewhere; this endpoint answers every plain
// request with 404 and refuses upgrades, so the port is held and healthy.
const server = http.createServer((request, response) => {
  response.writeHead(404, { 'content-length': '0', connection: 'close' });
  response.end();
});
server.on('upgrade', (request, socket) => socket.destroy());
server.on('clientError', (error, socket) => socket.destroy());
server.once('error', () => process.exit(1));

server.listen({ host: HOST, port, exclusive: true }, () => {
  process.stdout.write('unified-ready\n');
});

// The program holds our standard input open while it runs.
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
