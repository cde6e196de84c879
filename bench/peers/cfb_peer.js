// The benchmark workloads through SheetJS cfb, timed inside the process; prints one JSON line
// in lmolefio_bench's format. Usage: node cfb_peer.js [--check] WORKLOAD ARGS (see run.py).
'use strict';
const fs = require('fs');
const CFB = require('cfb');

const args = process.argv.slice(2);
const check = args[0] === '--check';
if (check) args.shift();
const [workload, file, ...rest] = args;

let crcTable = null;
function crc32(buf) {
  if (crcTable === null) {
    crcTable = new Int32Array(256);
    for (let i = 0; i < 256; ++i) {
      let c = i;
      for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[i] = c;
    }
  }
  let c = -1;
  for (let i = 0; i < buf.length; ++i) c = crcTable[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

// The same patterns as lmolefio_bench, so that both write the same bytes.
function pattern(n, index) {
  const b = Buffer.allocUnsafe(n);
  for (let j = 0; j < n; ++j) b[j] = (j * 131 + index * 7 + (j >>> 9)) & 0xff;
  return b;
}
function smallSize(i) {
  return 100 + (Number((BigInt(i) * 2654435761n) & 0xffffffffn) >>> 8) % 2901;
}

const now = () => Number(process.hrtime.bigint()) / 1e9;
const out = { impl: 'cfb', workload, seconds: 0, bytes: 0, items: 0, check: '00000000' };
let sum = 0;
let t0 = 0;

if (workload === 'r1' || workload === 'r2' || workload === 'r3') {
  t0 = now();
  const cfb = CFB.read(file, { type: 'file' });
  for (let i = 1; i < cfb.FileIndex.length; ++i) {
    const e = cfb.FileIndex[i];
    if (e.type === 2) {
      const n = e.content ? e.content.length : 0;
      if (workload !== 'r3') {
        out.bytes += n;
        ++out.items;
        if (check) sum = (sum + crc32(e.content || [])) >>> 0;
      } else {
        out.bytes += e.size;
      }
    }
    if (workload === 'r3' && (e.type === 1 || e.type === 2)) ++out.items;
  }
  out.seconds = now() - t0;
} else if (workload === 'r4') {
  t0 = now();
  const cfb = CFB.read(file, { type: 'file' });
  const e = CFB.find(cfb, '/_1/\x03META');
  if (!e) throw new Error('no META stream');
  const h = e.content[0] + 256 * e.content[1];
  const data = e.content.slice(h);
  fs.writeFileSync(rest[0], data);
  out.seconds = now() - t0;
  out.bytes = data.length;
  out.items = 1;
  if (check) sum = crc32(data);
} else if (workload === 'w1') {
  const total = Number(rest[0] || 256 * 1024 * 1024);
  // The content is one buffer (the library's API takes a whole stream), made before the clock.
  const run = pattern(65536, 0);
  const content = Buffer.allocUnsafe(total);
  for (let at = 0; at < total; at += 65536) run.copy(content, at, 0, Math.min(65536, total - at));
  t0 = now();
  const cfb = CFB.utils.cfb_new();
  CFB.utils.cfb_add(cfb, 'Data', content);
  CFB.writeFile(cfb, file);
  out.seconds = now() - t0;
  out.bytes = total;
  out.items = 1;
  if (check) sum = crc32(content);
} else if (workload === 'w2' || workload === 'w3') {
  const n = Number(rest[0] || 20000);
  const storages = workload === 'w3' ? 1 : Number(rest[1] || 20);
  const contents = [];
  for (let i = 0; i < n; ++i) contents.push(pattern(workload === 'w3' ? 64 : smallSize(i), i + 1));
  const pad = (v, w) => String(v).padStart(w, '0');
  t0 = now();
  const cfb = CFB.utils.cfb_new();
  for (let i = 0; i < n; ++i) {
    const path = workload === 'w3' ? `/Entries/e${pad(i, 6)}`
                                    : `/Storage${pad(i % storages, 2)}/s${pad(i, 6)}`;
    CFB.utils.cfb_add(cfb, path, contents[i], { unsafe: true });
  }
  CFB.writeFile(cfb, file);
  out.seconds = now() - t0;
  for (const c of contents) {
    out.bytes += c.length;
    if (check) sum = (sum + crc32(c)) >>> 0;
  }
  out.items = workload === 'w3' ? n : n + storages;
} else {
  process.stderr.write(`cfb_peer: unknown workload ${workload}\n`);
  process.exit(2);
}
out.check = sum.toString(16).padStart(8, '0');
console.log(JSON.stringify(out));
