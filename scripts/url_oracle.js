// Reads JSON lines {"input": ..., "base": ...} and prints what the WHATWG URL parser of Node
// makes of each, one JSON line per case. Used to check core/url against a browser-grade parser.
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.trim() !== '');
for (const line of lines) {
  const c = JSON.parse(line);
  let out;
  try {
    const u = c.base === undefined ? new URL(c.input) : new URL(c.input, c.base);
    out = {
      href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
      origin: u.origin,
      pairs: [...u.searchParams].map(([k, v]) => [k, v]),
    };
  } catch (e) {
    out = { failure: true };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}
