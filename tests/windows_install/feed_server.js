// The update feed and its download for the update run: DIR/latest.json at the feed's path over
// plain http (the feed's address is built into the program), DIR/<name> at /downloads/<name> over
// https with KEY and CERT (the program downloads only over https), both on 127.0.0.1 at ports
// of the system's choosing, written to PORTFILE as "HTTP HTTPS"; each request's method and path
// is one line of DIR/requests.log. Ends by itself after LIMIT seconds.
// Usage: node feed_server.js DIR PORTFILE LIMIT KEY CERT
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const [dir, portFile, limit, key, cert] = process.argv.slice(2);
const feedPath = '/api/app/updates/windows/latest.json';
function handler(req, res) {
  const url = req.url.split('?')[0];
  fs.appendFileSync(path.join(dir, 'requests.log'), `${req.method} ${url.slice(0, 200)}\n`);
  let file = null;
  if (url === feedPath && !req.socket.encrypted) file = path.join(dir, 'latest.json');
  const m = /^\/downloads\/(vornu-[0-9A-Za-z.+-]+-setup\.exe)$/.exec(url);
  if (m && req.socket.encrypted) file = path.join(dir, m[1]);
  if (req.method !== 'GET' || !file || !fs.existsSync(file)) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":"not found"}');
    return;
  }
  const body = fs.readFileSync(file);
  res.writeHead(200, { 'Content-Type': file.endsWith('.json') ? 'application/json' : 'application/octet-stream',
                       'Content-Length': body.length });
  res.end(body);
}
const plain = http.createServer(handler);
const tls = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, handler);
plain.listen(0, '127.0.0.1', () => tls.listen(0, '127.0.0.1', () =>
  fs.writeFileSync(portFile, `${plain.address().port} ${tls.address().port}`)));
setTimeout(() => process.exit(0), Number(limit) * 1000).unref();
